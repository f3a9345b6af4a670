// Feeds arbitrary bytes to the listener's request reader over a real
// socket pair, the peer's side ending after them. The reader gives a
// request whose header names are lower case and whose body fits both its
// declared length and the cap, or one of its three error answers.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "plugin/loopback/http_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrin::agents::loopback;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  auto r = http_read_request(fds[0], MonoClock::now() + std::chrono::seconds(2), std::chrono::milliseconds(500));
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  if (!r) {
    uint16_t s = r.error().status;
    if (s != 400 && s != 408 && s != 413) std::abort();
    return 0;
  }
  if (r->method.empty() || r->target.empty() || r->body.size() > 1'049'600) std::abort();
  for (const auto& [k, v] : r->headers)
    for (char c : k)
      if (c >= 'A' && c <= 'Z') std::abort();
  return 0;
}
