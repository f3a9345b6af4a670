// Feeds arbitrary text to the one-pass head reader and to the tape: what the
// reader takes, the tape must take as an object with no key given twice,
// the same head members in the same order and the same partial mark. And a
// text the tape takes with no key given twice is the writer's compact form
// exactly when writing its value gives the text back.
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/raw_head.h"
#include "base/json/tape.h"
#include "base/json/write.h"

namespace {

using namespace quorrin::json;

constexpr std::string_view kKeys[] = {"type", "id", "n", "o", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the depth limit, so its edge is reached by short inputs too.
  const uint32_t max_depth = 1 + data[0] % 8;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto whole = parse_tape(text, ParseOptions{.max_depth = max_depth, .note_duplicate_keys = true});
      whole && whole->duplicate_keys == false) {
    if (is_compact_form(text) != (to_text(tape_value(*whole, 0)) == text)) std::abort();
  }
  auto head = read_raw_head(text, kKeys, max_depth);
  if (!head) return 0;
  auto tape = parse_tape(text, ParseOptions{.max_depth = max_depth, .note_duplicate_keys = true});
  if (!tape || tape->toks[0].k != Tk::object || tape->duplicate_keys != false) std::abort();
  Sourced by_tape = tape_sourced_head(*tape, std::string(text), kKeys);
  Sourced by_raw = raw_head_sourced(std::move(*head), std::string(text));
  if (boost::json::serialize(by_tape.head()) != boost::json::serialize(by_raw.head())) std::abort();
  if (by_tape.partial() != by_raw.partial() || by_tape.text() != by_raw.text()) std::abort();
  return 0;
}
