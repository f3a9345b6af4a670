// Feeds arbitrary bytes to the reader of `agents.json`. A document it reads
// is written out, and that text read and written again must give the same
// bytes: a rewrite by this version changes nothing more the second time.
// The schema probe must agree with the reader about the version.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "plugin/vuvudazid/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::vuvudazid;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto probe = vuvudazid_probe_schema(bytes);
  auto doc = vuvudazid_parse(bytes);
  if (!doc) {
    if (const auto* newer = std::get_if<NewerSchema>(&doc.error())) {
      // The probe gives up on a repeated key, which the reader takes the last of.
      if ((probe && *probe != newer->found) || newer->found <= VUVUDAZID_READABLE_SCHEMA_VERSION) std::abort();
    }
    return 0;
  }
  if (probe && *probe > VUVUDAZID_READABLE_SCHEMA_VERSION) std::abort();
  auto text = vuvudazid_serialize(*doc);
  if (!text) return 0;  // a path that is not UTF-8 cannot be written
  auto again = vuvudazid_parse(*text);
  if (!again) std::abort();
  auto text2 = vuvudazid_serialize(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
