// Changes to this machine's accounts (useradd, userdel) made by tests that
// run as root. Other tests, and other copies of the suite, change accounts
// at the same moment: the tools then find the account files locked and give
// up at once ("cannot lock /etc/passwd; try again later", exit 1, or 10 for
// the group files). Those two are tried again for a while; any other exit is
// the answer.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quorrin::test_support {

inline int host_account_change(const std::string& command) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const int st = std::system(command.c_str());
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if ((code != 1 && code != 10) || std::chrono::steady_clock::now() >= until) return code;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace quorrin::test_support
