// A shell kept open on a host over its ssh master, for the scripts the app
// runs on every connector cycle (the engine's launch on a ready host).
//
// A script run the usual way starts the distribution's wsl.exe, its ssh and
// a new session on the master each time: on a ready host those starts cost
// more than the script. Here the first run starts one session, `bash -c`
// with a loop that reads NUL-ended commands and evaluates them; a script
// is sent once, as a shell variable named by its hash, and every run is
// then a short command: the script evaluated in a subshell (so its `exit`
// ends only the run) with its stdin from /dev/null and its stderr dropped,
// then a line with this shell's random end marker and the run's status.
// A run is still one round trip on the master that reads the host's state
// as it is; only the process starts on this side are spared.
//
// The shell ends by itself after 15 idle minutes (its read times out), when
// the master goes (`ssh -O exit`, a dead connection: its ssh sees the end),
// or when `close` or the destructor ends it. A run finds a shell that ended
// (its output at end of file) before it writes, and starts a fresh one; a
// shell that ends during a run gives none, so the caller runs the script
// its usual way, whose own errors (the host unreachable, a changed host
// key refused by a new master) are what it reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plugin/transport/transport.h"

namespace quorrin::transport {

struct StandingRun {
  std::string out;   // what the script printed
  int32_t code = 0;  // its exit status
};

class StandingShells {
 public:
  StandingShells() = default;
  StandingShells(const StandingShells&) = delete;
  StandingShells& operator=(const StandingShells&) = delete;
  // Ends every shell but one whose run still waits.
  ~StandingShells();

  // Runs `script` in the open shell of `key` (a host id) reached through
  // `t`, starting the shell when there is none, or none for another
  // transport. None: no shell could run it (not an SSH transport, the
  // start refused, the shell ended before the end marker); the caller runs
  // the script its usual way. An error: the run took longer than `limit`
  // or printed more than the transport reads; the shell is ended then.
  std::optional<std::expected<StandingRun, std::string>> run(const std::string& key, const HostTransport& t,
                                                             const std::string& script,
                                                             std::chrono::milliseconds limit);
  // Ends the shell of `key`, if any.
  void close(std::string_view key);
  // The pid of the shell's local process for `key` (its wsl.exe or ssh), 0
  // when there is none.
  int pid_of(std::string_view key);

  struct Shell;

 private:
  // The shell of `key`; `take` also removes it from the map.
  std::shared_ptr<Shell> find(std::string_view key, bool take);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells_;
};

}  // namespace quorrin::transport
