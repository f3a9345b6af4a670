// The local sshd of the tests: it passes for up only when its own daemon
// listens, never when another program holds the port it was to take (as
// another run may, between the kernel handing the port out and the daemon
// binding it).
#include "tests/support/ssh_sandbox.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/testing/temp_dir.h"

namespace quorrin::test_support {
namespace {

TEST(LocalSshd, AnotherListenerOnItsPortIsNotTakenForIt) {
  // Another program's listener on a port of the kernel's.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  TempDir dir{"quorrin-sshd-taken"};
  LocalSshdOptions o;
  o.port = ntohs(a.sin_port);
  EXPECT_THROW(LocalSshd(dir.path(), o), std::runtime_error);
  ::close(fd);
}

}  // namespace
}  // namespace quorrin::test_support
