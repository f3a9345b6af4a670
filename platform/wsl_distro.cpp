// This build's distributions are the wsl.exe stand-in's folders: a
// distribution is made when its folder is, and its programs run in this
// machine's own file system, so a path inside it is opened as it is.
#include "platform/wsl_distro.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/standins/wsl_root.h"

namespace quorrin::platform {

std::optional<uint64_t> wsl_distro_created_at_ms(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path dir = standins::wsl_standin_root() / std::string(name);
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_TYPE, &sx) != 0) return std::nullopt;
  if (!S_ISDIR(sx.stx_mode) || !(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
}

std::optional<std::filesystem::path> wsl_distro_path_for_app(std::string_view, std::string_view linux_path) {
  if (linux_path.empty() || linux_path.front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(linux_path));
}

}  // namespace quorrin::platform
