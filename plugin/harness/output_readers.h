// Small readers of what child processes and probe scripts print: a probe
// script's output on this PC's Linux side, a pipe's lines handed over a
// channel, a terminal drained so its writer never blocks (the platform's
// `pty_output_drain`, which the mosh preflight also runs), and a process's
// exit signalled. A pipe read to its end with a time-out is the bounded
// runner's (`kit::subprocess_run`), which caps what each pipe may give.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/pty.h"
#include "plugin/transport/transport.h"

namespace quorrin::harness {

// A channel of text lines from one reader thread to one receiver. The
// reader marks it ended when it stops; the receiver marks itself gone.
struct LineChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;
  bool overflow = false;  // the reader stopped at its byte cap
  bool receiver_gone = false;
};

// Thread body: reads `fd` (none: -1) line by line through an 8 KiB buffer,
// a line feed (and a carriage return before it) dropped, and sends each
// line; stops at the end, a read error, a line that is not UTF-8, a gone
// receiver, or once more than `cap` bytes were read. Closes `fd`.
void pipe_lines_forward(int fd, std::shared_ptr<LineChannel> ch, size_t cap = SIZE_MAX);

using platform::pty_output_drain;

struct ExitSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::optional<uint32_t> code;  // none when the wait itself failed
};
// Thread body: waits for the program on a pseudo-terminal to end (the
// program a sign-in runs), then signals once with its exit code. Another
// thread may kill the program meanwhile through the same handle.
void login_exit_notify(std::shared_ptr<platform::PtyChild> child, std::shared_ptr<ExitSignal> signal);

// The script's standard output (CR LF made LF), run with a 20-second limit;
// none when the run fails.
std::optional<std::string> login_probe_run_script(const transport::HostTransport& target, std::string_view script);

}  // namespace quorrin::harness
