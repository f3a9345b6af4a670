#include "plugin/wsl_path/wsl_path.h"

#include <vector>

#include "base/text/ascii.h"

namespace quorrin::wsl_path {

using namespace quorrin::text;

namespace {

bool sep(char c) { return c == '\\' || c == '/'; }
std::unexpected<std::string> unmappable() { return std::unexpected<std::string>("unmappablePath"); }

}  // namespace

std::expected<std::string, std::string> wsl_path_from_windows(std::string_view distro, std::string_view p) {
  // Where this PC is itself Linux its paths are the distribution's own: the
  // stand-in for wsl.exe runs commands in place, so they pass unchanged.
  if (!p.empty() && p[0] == '/' && (p.size() == 1 || p[1] != '/')) return std::string(p);
  if (p.size() < 2) return unmappable();
  if ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/')) {
    std::string_view rest = p.substr(2);
    size_t h = 0;
    while (h < rest.size() && !sep(rest[h])) ++h;
    std::string_view host = rest.substr(0, h);
    if (!ascii_iequals(host, "wsl$") && !ascii_iequals(host, "wsl.localhost")) return unmappable();
    if (h == rest.size()) return unmappable();
    size_t s0 = h + 1, s1 = s0;
    while (s1 < rest.size() && !sep(rest[s1])) ++s1;
    std::string_view share = rest.substr(s0, s1 - s0);
    if (share.empty() || share != distro) return unmappable();
    std::string out;
    size_t i = s1;
    while (i < rest.size()) {
      while (i < rest.size() && sep(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !sep(rest[j])) ++j;
      if (j > i) {
        out += '/';
        out += rest.substr(i, j - i);
      }
      i = j;
    }
    return out.empty() ? std::string("/") : out;
  }
  char d = p[0];
  bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  if (p.size() >= 3 && letter && p[1] == ':' && sep(p[2])) {
    std::string out = "/mnt/";
    out += ascii_lower(d);
    out += '/';
    for (char c : p.substr(3)) out += c == '\\' ? '/' : c;
    return out;
  }
  return unmappable();
}

}  // namespace quorrin::wsl_path
