// What the engine link's end-to-end tests share: a unix-socket stream as a
// host's relay gives it, and connector timings short enough for tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/test_services.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::engine_link {
namespace testing {

inline std::expected<int, std::string> unix_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return fd;
}

// The spawn of an agent whose CLI is the fake harness playing `scenario`,
// with `extra` after its own arguments, in the engine's work folder.
inline protocol::client::Spawn fake_spawn(test_support::EngineE2e& e, std::string_view scenario,
                                          std::vector<std::string> extra = {}) {
  protocol::client::Spawn s;
  s.argv = e.fake_argv(scenario);
  s.argv.insert(s.argv.end(), extra.begin(), extra.end());
  s.cwd = e.work().string();
  return s;
}

inline ConnectorTimings quick_timings() {
  using namespace std::chrono_literals;
  ConnectorTimings t;
  t.backoff_base = 50ms;
  t.backoff_max = 400ms;
  t.io.tick = 200ms;
  return t;
}

}  // namespace testing

// The names the link's end-to-end suites are written in.
using namespace std::chrono_literals;
using test_support::EngineBuilder;
using test_support::EngineE2e;
using test_support::EngineE2eOptions;
using test_support::EngineOptions;
using test_support::EngineProcess;
using test_support::TempDir;
using testing::RecordingServices;
using testing::fake_spawn;
using testing::unix_connect;

}  // namespace quorrin::engine_link
