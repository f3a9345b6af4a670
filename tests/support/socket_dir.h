// For tests: the app's folder of ssh sockets in a sandbox distribution goes
// with the sandbox, also when the app had to put it in the machine's /tmp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "plugin/transport/host_wsl.h"

namespace quorrin::test_support {

// Removes /tmp/quorrin-<uid>/<tag of `home`>, the app's socket folder for a
// distribution whose HOME is `home` when its runtime and temporary folders
// were too long for a socket's address (transport::host_wsl_socket_dir):
// named for that home, it is the sandbox's own. The uid is the one the
// distribution's user has inside it (an installed distribution's account is
// another id there, the folder still this process's own outside), so each
// "quorrin-<n>" of this process's is looked in; it stays itself, shared with
// other runs of this user. A link or another user's folder is left alone.
// `tmp`: the system's temporary folder the app falls back to.
inline void ssh_socket_dir_remove(const std::filesystem::path& home, const std::filesystem::path& tmp = "/tmp") {
  const std::string tag = transport::host_wsl_socket_tag(home.string());
  auto mine = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  };
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("quorrin-") || name.size() == 8 ||
        name.find_first_not_of("0123456789", 8) != std::string::npos || !mine(e.path()))
      continue;
    if (const auto dir = e.path() / tag; mine(dir)) std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace quorrin::test_support
