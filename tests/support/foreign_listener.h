// For tests of what the app gives a program of another local user: a
// listener run as a second user (created with useradd when the test runs as
// root) on a loopback port. It answers GET /health with 200 as an engine
// would, closes every other request, and records every byte it was sent in a
// file the test reads. Without root there is no second user: `skip_reason`
// says so and the test skips.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/host_accounts.h"

extern char** environ;

namespace quorrin::test_support {

class ForeignListener {
 public:
  static constexpr const char* kUser = "quorrin-t-peer";

  // Why no second user can be had here, or none when one can.
  static std::optional<std::string> skip_reason() {
    if (::geteuid() != 0) return std::string("needs root to run a listener as a second local user");
    if (!user()) {
      std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin ";
      cmd.append(kUser).append(" >/dev/null 2>&1");
      (void)host_account_change(cmd);  // another test may have made it meanwhile
      if (!user()) return std::string("useradd could not create the test user ").append(kUser);
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) return std::string("setpriv (util-linux) is missing");
    return std::nullopt;
  }

  // Listens on 127.0.0.1:`port` as the test user; `record` is written by
  // this (root) process's descriptor, so the user needs no folder of its own.
  ForeignListener(uint16_t port, std::filesystem::path record) : record_(std::move(record)) {
    const passwd* pw = user();
    if (!pw) throw std::runtime_error("no test user");
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, record_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string reuid = std::string("--reuid=").append(uid), regid = std::string("--regid=").append(gid);
    std::string p = std::to_string(port);
    std::string script = kScript;
    const char* argv[] = {"setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "perl", "-e", script.c_str(),
                          p.c_str(), nullptr};
    int rc = ::posix_spawn(&pid_, "/usr/bin/setpriv", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("setpriv did not start");
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      if (recorded().starts_with("listening\n")) return;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(std::string("the listener ended: ").append(recorded()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(std::string("the listener did not listen: ").append(recorded()));
  }
  ~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Everything recorded so far: "listening", then per connection "conn",
  // the bytes it got and "--end--".
  std::string recorded() const {
    std::ifstream f(record_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // How many connections it has seen end.
  size_t ended() const {
    std::string t = recorded();
    size_t n = 0;
    for (size_t at = t.find("--end--"); at != std::string::npos; at = t.find("--end--", at + 1)) ++n;
    return n;
  }
  // The bytes all connections sent, without the recorder's own lines.
  std::string received() const {
    std::string t = recorded(), out;
    for (size_t at = t.find("conn\n"); at != std::string::npos; at = t.find("conn\n", at)) {
      at += 5;
      size_t end = t.find("\n--end--\n", at);
      out += t.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) break;
      at = end;
    }
    return out;
  }

 private:
  static const passwd* user() { return ::getpwnam(kUser); }

  // Reads each connection for up to 1.5 s or to its end.
  static constexpr const char* kScript = R"PERL(
use strict; use IO::Socket::INET; use IO::Select;
$| = 1;
my $l = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1)
  or die "listen: $!";
print "listening\n";
while (my $c = $l->accept) {
  print "conn\n";
  my $sel = IO::Select->new($c); my $got = ''; my $until = time + 2;
  while (time < $until && $sel->can_read(0.2)) {
    my $n = sysread($c, my $buf, 65536); last unless $n; $got .= $buf; print $buf;
    if ($got =~ m{^GET /health } && $got =~ /\r\n\r\n/) {
      my $body = '{"ok":true,"flavor":"dev"}';
      print $c "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " . length($body) .
        "\r\nConnection: close\r\n\r\n$body";
      last;
    }
  }
  print "\n--end--\n";
  close $c;
}
)PERL";

  std::filesystem::path record_;
  pid_t pid_ = -1;
};

}  // namespace quorrin::test_support
