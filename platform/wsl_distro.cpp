// This build's distributions are the wsl.exe stand-in's folders: a
// distribution is made when its folder is, and its programs run in this
// machine's own file system, so a path inside it is opened as it is; only
// its /etc records live in its folder, its /mnt/<letter> drives in the
// stand-in root's drive folders, and, under a test's switch, an installed
// one's /home and /root in its folder.
#include "platform/wsl_distro.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/standins/wsl_root.h"

namespace quorrin::platform {

namespace {

// A drive folder with the rest below it, separators given as `sep`.
std::optional<std::filesystem::path> drive_path(char letter, std::string_view rest, char sep) {
  auto drive = standins::wsl_standin_drive(letter);
  if (!drive) return std::nullopt;
  std::string tail;
  for (char c : rest) tail += c == sep ? '/' : c;
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  return tail.empty() ? *drive : *drive / tail;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::filesystem::path> wsl_distro_path_for_app(std::string_view name, std::string_view linux_path) {
  if (linux_path.empty() || linux_path.front() != '/') return std::nullopt;
  // /mnt/<letter> is the Windows drive, whatever else runs in place.
  if (linux_path.starts_with("/mnt/") && linux_path.size() >= 6 && ascii_letter(linux_path[5]) &&
      (linux_path.size() == 6 || linux_path[6] == '/'))
    return drive_path(linux_path[5], linux_path.substr(6), '/');
  // An installed distribution whose homes are its own (wsl_root.h): its
  // /home and /root are its folder's.
  if (standins::wsl_standin_homes_inside() && !name.empty() && name != "." && name != ".." &&
      name.find('/') == std::string_view::npos) {
    const std::filesystem::path dir = standins::wsl_standin_root() / std::string(name);
    std::error_code ec;
    if (std::filesystem::exists(dir / ".standin-image", ec))
      for (std::string_view top : {std::string_view("/home"), std::string_view("/root")})
        if (linux_path == top || (linux_path.starts_with(top) && linux_path[top.size()] == '/'))
          return dir / std::string(linux_path.substr(1));
  }
  return std::filesystem::path(std::string(linux_path));
}

std::optional<std::filesystem::path> windows_path_for_app(std::string_view windows_path) {
  const std::string_view w = windows_path;
  if (w.size() >= 3 && ascii_letter(w[0]) && w[1] == ':' && w[2] == '\\') return drive_path(w[0], w.substr(3), '\\');
  constexpr std::string_view kShare = "\\\\wsl.localhost\\";
  if (!w.starts_with(kShare)) return std::nullopt;
  std::string_view rest = w.substr(kShare.size());
  const auto cut = rest.find('\\');
  const std::string_view name = rest.substr(0, cut);
  if (name.empty()) return std::nullopt;
  std::string linux_path = "/";
  if (cut != std::string_view::npos)
    for (char c : rest.substr(cut + 1)) linux_path += c == '\\' ? '/' : c;
  return wsl_distro_path_for_app(name, linux_path);
}

std::optional<std::string> wsl_distro_root_file(std::string_view name, std::string_view linux_path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  // Only the distribution's /etc lives in its folder; everything else its
  // programs see is this machine's own.
  if (!linux_path.starts_with("/etc/") || linux_path.find("/../") != std::string_view::npos ||
      linux_path.ends_with("/.."))
    return std::nullopt;
  const std::filesystem::path file = standins::wsl_standin_root() / std::string(name) / std::string(linux_path.substr(1));
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return body;
}

}  // namespace quorrin::platform
