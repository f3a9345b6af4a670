// Feeds arbitrary bytes to the request head readers the way the servers
// use them: Beast's reading under the engine's limit and under a small
// one, whole and from every shorter prefix, and the engine's route of the
// bytes through the first blank line. A prefix never completes a head the
// whole input does not; a complete head ends in its blank line, its path
// is a piece of its target without the query, an upgrade is judged, and a
// head past the limit is never complete. A route's path holds no "?"; a
// head Beast reads has a route, with Beast's path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/http.h"
#include "base/net/ws_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::net;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t blank = bytes.find("\r\n\r\n");
  const std::optional<RequestRoute> route =
      http_head_route(bytes.substr(0, blank == std::string_view::npos ? bytes.size() : blank + 4));
  if (route && route->path.find('?') != std::string::npos) std::abort();
  if (route.has_value() != (bytes.substr(0, bytes.find("\r\n")).find(' ') != std::string_view::npos)) std::abort();
  for (size_t limit : {size_t(8192), size_t(16 + size % 256)}) {
  HeadParse whole = http_parse_request_head(bytes, limit);
  if (whole.status == HeadStatus::complete) {
    const RequestHead& h = *whole.head;
    if (h.byte_len() > bytes.size() || h.byte_len() > limit || h.byte_len() < 4) std::abort();
    std::string_view head = bytes.substr(0, h.byte_len());
    if (!head.ends_with("\n")) std::abort();
    if (h.path().find('?') != std::string_view::npos || !h.target().starts_with(h.path())) std::abort();
    if (blank + 4 != h.byte_len() || !route || route->path != h.path()) std::abort();
    (void)ws_upgrade_valid(h);
    for (const auto& [k, v] : h.fields()) (void)h.field(k);
    // The same head followed by more bytes is the same head.
    HeadParse cut = http_parse_request_head(head, limit);
    if (cut.status != HeadStatus::complete || cut.head->byte_len() != h.byte_len()) std::abort();
    // A body read at once or a byte at a time ends alike, never past its limit.
    if (h.body_follows()) {
      std::string_view rest = bytes.substr(h.byte_len());
      RequestBodyReader once(head, 512), bytewise(head, 512);
      size_t used = once.put(rest);
      if (used > rest.size()) std::abort();
      size_t at = 0;
      while (at < rest.size() && bytewise.status() == RequestBodyReader::Status::needMore) {
        // Bytes not taken come again with the next one.
        size_t end = at + 1;
        while (end <= rest.size()) {
          size_t n = bytewise.put(rest.substr(at, end - at));
          if (n > 0 || bytewise.status() != RequestBodyReader::Status::needMore) {
            at += n;
            break;
          }
          ++end;
        }
        if (end > rest.size()) break;
      }
      if (once.status() != bytewise.status()) std::abort();
      if (once.status() == RequestBodyReader::Status::done) {
        std::string a = once.take(), b = bytewise.take();
        if (a != b || a.size() > 512) std::abort();
      }
    }
  }
  for (size_t n = 0; n < bytes.size() && n < 256; ++n) {
    HeadParse p = http_parse_request_head(bytes.substr(0, n), limit);
    if (p.status == HeadStatus::complete && whole.status != HeadStatus::complete) std::abort();
  }
  }
  return 0;
}
