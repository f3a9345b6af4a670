// The platform's pseudo-terminal layer: open a master/slave pair of a
// size, start a program on the slave as the leader of a new session with
// the slave as its controlling terminal, resize, and wait for or kill the
// program. Every descriptor it makes is close-on-exec, so no other child
// of the app inherits a master (which would keep a reader from ever
// seeing the end of the output).
//
// The platform's pseudo-terminal layer (`platform/pty`): `posix_openpt` and
// the slave opened with `O_CLOEXEC` in the same call (marked afterwards, a
// program another thread starts in between would inherit an end and keep the
// terminal open), a fork that makes the program the leader of a new session
// with the slave as its controlling terminal, every other descriptor closed
// in it and its signal state reset; the exec error comes back through a
// close-on-exec pipe. Master and slave are close-on-exec and the parent
// closes the slave after the spawn, so the reader sees the end of the output
// when the program ends. `PtyChild::kill` signals the program's group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorrin::platform {

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

// A program for the slave side.
struct PtySpawn {
  std::string program;  // looked up on PATH when it has no "/"
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_remove{};
  std::optional<std::filesystem::path> cwd{};
  // A start the app has refused (the spawn gate's reason word): spawn fails
  // it with invalid input and makes no process.
  std::optional<std::string> refused{};
};

class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  pid_t pid() const { return pid_; }
  // Blocks until the program ends: its exit code (128 + the signal for a
  // program ended by one).
  std::expected<uint32_t, std::error_code> wait();
  // The exit code once the program has ended, none while it runs.
  std::expected<std::optional<uint32_t>, std::error_code> try_wait();
  // SIGKILL to the program's process group (it leads its own session);
  // nothing once it has been reaped.
  void kill();

 private:
  pid_t pid_;
  std::atomic<bool> reaped_{false};
};

class PtyPair {
 public:
  static std::expected<PtyPair, std::error_code> open(PtySize size);
  PtyPair(PtyPair&& o) noexcept : master_(std::exchange(o.master_, -1)), slave_(std::exchange(o.slave_, -1)) {}
  PtyPair& operator=(PtyPair&&) = delete;
  PtyPair(const PtyPair&) = delete;
  ~PtyPair();

  // Starts the program on the slave; the caller then releases the slave.
  std::expected<std::shared_ptr<PtyChild>, std::error_code> spawn(const PtySpawn& s);
  void close_slave();
  // The master's descriptor (the writer, the resize target); the pair
  // keeps owning it.
  int master_fd() const { return master_; }
  // A second descriptor onto the master for a reader; the caller owns it.
  std::expected<int, std::error_code> clone_reader() const;
  std::expected<void, std::error_code> resize(PtySize size) const;

 private:
  PtyPair(int m, int s) : master_(m), slave_(s) {}
  int master_ = -1;
  int slave_ = -1;
};

// Thread body: reads what a terminal (or a pipe) gives and throws it away
// until its end or an error, so that the program writing to it never
// blocks on a full buffer; closes `fd`.
void pty_output_drain(int fd);

}  // namespace quorrin::platform
