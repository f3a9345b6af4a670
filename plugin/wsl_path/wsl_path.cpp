#include "plugin/wsl_path/wsl_path.h"

#include <vector>

#include "base/text/ascii.h"
#include "base/text/space.h"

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

namespace quorrin::wsl_path {

std::expected<std::string, std::string> wsl_path_resolve(const WslPathContext& ctx, std::string_view user_path) {
  const std::unexpected<std::string> not_found("fileNotFound");
  std::string_view p = text::trim_unicode_space(user_path);
  if (p.empty() || p.size() > 1024 || p.find('\0') != std::string_view::npos ||
      p.find('\\') != std::string_view::npos)
    return not_found;
  std::string full;
  if (p == "~" || p.starts_with("~/")) {
    std::optional<std::string> home = ctx.home ? ctx.home() : std::nullopt;
    if (!home) return not_found;
    full = *home + (p.size() > 1 ? "/" + std::string(p.substr(2)) : "");
  } else if (p.front() == '/') {
    full = std::string(p);
  } else {
    full = ctx.folder + "/" + std::string(p);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t s = rest.find('/');
    std::string_view seg = rest.substr(0, s);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? std::string("/") : out;
}

std::string wsl_linux_to_windows(std::string_view distro, std::string_view linux_path) {
  std::string_view p = linux_path;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.starts_with("/mnt/") && p.size() >= 6 && is_letter(p[5]) && (p.size() == 6 || p[6] == '/')) {
    std::string out(1, static_cast<char>(p[5] >= 'a' ? p[5] - 'a' + 'A' : p[5]));
    out += ":\\";
    std::string_view rest = p.substr(6);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (char c : rest) out += c == '/' ? '\\' : c;
    return out;
  }
  std::string out = "\\\\wsl.localhost\\" + std::string(distro);
  for (char c : p) out += c == '/' ? '\\' : c;
  return out;
}

std::expected<std::string, std::string> wsl_path_to_windows(const WslPathContext& ctx, std::string_view user_path) {
  auto lin = wsl_path_resolve(ctx, user_path);
  if (!lin) return lin;
  return wsl_linux_to_windows(ctx.distro, *lin);
}

}  // namespace quorrin::wsl_path
