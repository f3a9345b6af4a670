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
// named for that home, it is the sandbox's own. A link or another user's
// folder is left alone.
inline void ssh_socket_dir_remove(const std::filesystem::path& home) {
  const std::filesystem::path dir = std::filesystem::path("/tmp") / ("quorrin-" + std::to_string(::getuid())) /
                                    transport::host_wsl_socket_tag(home.string());
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace quorrin::test_support
