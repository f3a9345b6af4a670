#include "plugin/tillerd_io/file_checks.h"

#include <vector>

#include "base/text/utf8.h"
#include "engine/protocol/handshake.h"

namespace quorrin::tillerd_io {

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path's components after its prefix, "." and empty ones left out.
std::vector<std::string_view> components(std::string_view p) {
  auto skip_component = [&] {
    while (!p.empty() && !is_sep(p.front())) p.remove_prefix(1);
    while (!p.empty() && is_sep(p.front())) p.remove_prefix(1);
  };
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    p.remove_prefix(2);
    bool verbatim = !p.empty() && (p[0] == '?' || p[0] == '.') && (p.size() == 1 || is_sep(p[1]));
    if (verbatim) {
      // \\?\C:\…, \\?\UNC\server\share\…, \\.\device\…
      p.remove_prefix(p.size() == 1 ? 1 : 2);
      if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
        p.remove_prefix(2);
      } else if (p.substr(0, 3) == "UNC" && (p.size() == 3 || is_sep(p[3]))) {
        skip_component();
        skip_component();
        skip_component();
      } else {
        skip_component();
      }
    } else {
      // \\server\share\…
      skip_component();
      skip_component();
    }
  } else if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    p.remove_prefix(2);
  }
  std::vector<std::string_view> out;
  while (!p.empty()) {
    size_t n = 0;
    while (n < p.size() && !is_sep(p[n])) ++n;
    std::string_view c = p.substr(0, n);
    if (!c.empty() && c != ".") out.push_back(c);
    p.remove_prefix(n);
    while (!p.empty() && is_sep(p.front())) p.remove_prefix(1);
  }
  return out;
}

// A control character: U+0000 to U+001F and U+007F to U+009F (the latter
// two bytes in UTF-8: C2 80 to C2 9F).
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> file_fnv_fingerprint(std::string_view path) {
  return protocol::file_build_id(std::string(path));
}

std::optional<std::string> safe_file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string_view name = parts.back();
  if (!text::utf8_valid(name)) return std::nullopt;
  if (name.empty() || name.front() == '.' || name.size() > 128) return std::nullopt;
  if (has_control(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace quorrin::tillerd_io
