// For tests: a real tillerd process. Starts the binary with arguments and
// environment changes, sends its standard output and error to a file, waits
// (bounded) until it answers /health or until it exits, signals it, and
// kills and reaps it when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/ws_client.h"

namespace quorrin::test_support {

struct EngineOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of the test's own environment
  std::vector<std::string> unset;          // removed from it
};

class EngineProcess {
 public:
  static std::expected<EngineProcess, std::string> start(const std::string& binary, const EngineOptions& opts,
                                                         const std::filesystem::path& output_file);
  EngineProcess(EngineProcess&& o) noexcept;
  EngineProcess& operator=(EngineProcess&&) = delete;
  ~EngineProcess();

  pid_t pid() const { return pid_; }
  // Polls GET /health until it answers 200; false at the time-out or when
  // the process exited first.
  bool wait_healthy(const Endpoint& ep, std::chrono::milliseconds timeout = 10s);
  // For an engine started with "--port 0": the port its listen line names
  // (in its output, or in `engine_log` once it logs to a file), once it
  // answers /health there. The error holds the engine's output.
  std::expected<Endpoint, std::string> wait_serving(const std::filesystem::path& engine_log = {},
                                                    std::chrono::milliseconds timeout = 10s);
  // The exit status (or -signal) once the process ended; none at the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  void signal(int sig);
  std::string output() const;
  // Waits until the output holds `needle` (as far as written); bounded.
  bool wait_output(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;

 private:
  EngineProcess(pid_t pid, std::filesystem::path out) : pid_(pid), out_(std::move(out)) {}
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago. Engines are started on port 0
// and say which they bound; this is for the few that cannot be: sshd, and an
// engine a test must start again on the same port.
uint16_t free_loopback_port();

// The port of a "tillerd.listen port=N" line in `output`, if one is there
// (0 for an engine asked for port 0).
std::optional<uint16_t> listen_port_in(std::string_view output);
// The loopback port process `pid` listens on, if one.
std::optional<uint16_t> listening_port_of(pid_t pid);

}  // namespace quorrin::test_support
