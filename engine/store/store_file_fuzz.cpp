// Feeds arbitrary bytes to the reader of `store.json`. A file it reads is
// written back and read again, which must give the same text: what the
// engine rewrites it keeps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/store/doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::store;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = store_file_parse(bytes);
  if (!parsed) return 0;
  StoreClock clock;
  if (parsed->hlc_high) clock.last = hlc_parse(*parsed->hlc_high);
  if (clock.last) clock.node = hlc_node("fuzz");
  std::string text = store_file_text(parsed->doc, clock);
  auto again = store_file_parse(text);
  if (!again || store_file_text(again->doc, clock) != text) std::abort();
  (void)store_holds_data(again->doc);
  return 0;
}
