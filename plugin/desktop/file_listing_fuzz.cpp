// Feeds arbitrary bytes to the parser of a host's listing script output.
// Whatever arrives, every entry is a plain relative path, no more than the
// cap are counted, a cut listing counted exactly the cap, and ranking them
// stays within its limit.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include "plugin/desktop/file_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::agents::desktop;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ChatFileListing l = chat_file_listing_parse(bytes);
  if (l.count > kListingCap || l.entries.size() > l.count) std::abort();
  if (l.truncated && l.count != kListingCap) std::abort();
  for (const auto& e : l.entries)
    if (!relpath_is_plain(e.path)) std::abort();
  std::string_view query = bytes.substr(0, std::min<size_t>(bytes.size(), 8));
  if (!chat_list_query_check(query)) {
    ChatFileListing ranked = chat_list_filter_rank(l, query, 50);
    if (ranked.entries.size() > 50) std::abort();
  }
  return 0;
}
