// The host side of a command run and the text handling of its output: the
// POSIX scripts a run's host executes (prepare, wrapper, capture, observe,
// fetch, go, clean-up), how one is turned into a host command for the
// agent's transport, the bounded start step, the parse of an observation
// and of a fetch, and the rendering of captured terminal output as text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "plugin/transport/transport.h"

namespace quorrin::command_run {

inline constexpr uint64_t kHeadBytes = 15000;
inline constexpr uint64_t kChunkBytes = 65536;
inline constexpr uint64_t kFetchTail = 15000;
inline constexpr uint64_t kFetchWhole = 262016;
inline constexpr size_t kFetchCap = 262144;
inline constexpr size_t kStepCap = 65536;
inline constexpr size_t kOutputChars = 30000;
inline constexpr size_t kHalfChars = 15000;

extern const std::string_view kCaptureScript;
extern const std::string_view kObserveScript;
extern const std::string_view kPrepareScript;
extern const std::string_view kWrapperScript;
extern const std::string_view kGoScript;
extern const std::string_view kCleanupScript;
extern const std::string_view kFetchScript;
// What steps mode puts after every step: stop at the first failing one.
extern const std::string_view kStepSeparator;

// The cancel flag and the one deadline every step of a start counts against.
struct StartContext {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::chrono::steady_clock::time_point deadline;
};

// `sh -c <script> qr-run <args…>` on the transport's host: over ssh or
// into the distribution every word is quoted as one; on this PC's own side
// through the spawn gate.
platform::Command command_run_script_command(const transport::HostTransport& t, std::string_view script,
                                             const std::vector<std::string>& args);

// "runCancelled" when the flag is set; "runStartFailed" (after the
// start-timeout warning naming the step) once the deadline passed; else the
// time left.
std::expected<std::chrono::nanoseconds, std::string> command_run_warn_start_timeout(const StartContext& ctx,
                                                                                    std::string_view step);

// One host command of the start, bounded by the time left and 64 KiB per
// stream, stopped by the cancel flag: its standard output, or a refusal
// word or "<step> failed (status N)".
std::expected<std::string, std::string> command_run_start_step(const StartContext& ctx, const platform::Command& cmd,
                                                               std::optional<std::string_view> stdin_bytes,
                                                               std::string_view step);

// "exec sh -c '<capture script>' qr-run '<dir>' 15000 65536": what tmux pipes
// the pane's output into.
std::string command_run_pipe_command(std::string_view run_dir);

// A run directory the prepare script named: absolute, and only letters,
// digits and "._/-+", so it is one plain word in every later command.
bool run_dir_valid(std::string_view path);

struct PaneObservation {
  uint64_t size = 0;
  std::optional<int32_t> exit;
  std::optional<uint64_t> done;
  std::optional<bool> pane_dead;
  std::optional<bool> alternate_on;
  uint64_t cursor_x = 0;
  uint64_t cursor_y = 0;
  bool operator==(const PaneObservation&) const = default;
};
PaneObservation observation_parse(std::string_view out);

// The observation of a run's pane and directory on its host ("observe
// timed out", "hostUnreachable", "observe failed (status N)").
std::expected<PaneObservation, std::string> command_run_observe_pane(const transport::HostTransport& t,
                                                                    std::string_view socket, std::string_view run_dir,
                                                                    std::string_view pane_id);

struct FetchedOutput {
  uint64_t total = 0;
  std::string head;
  std::string tail;
  bool split = false;
};
// The fetch script's answer: a header line "total=… head=… tail=…", then
// the bytes. "fetchFailed" for a missing or unreadable header.
std::expected<FetchedOutput, std::string> fetch_parse(std::string_view out);

// Terminal output as plain text: escapes dropped, each line rendered with
// its backspaces and carriage returns, trailing blanks and empty last lines
// dropped.
std::string command_run_strip_escapes(std::string_view bytes);

struct RenderedOutput {
  std::string text;
  bool truncated = false;
};
// The UI's output of a run: at most 30,000 characters whole, else head and
// tail around a marker.
RenderedOutput render_output(const FetchedOutput& f);

// Whether the pane's last non-blank line, on the cursor's row, asks for
// input.
bool prompt_on_cursor_row(std::string_view pane_text, uint64_t cursor_row);

// Characters (scalar values) of UTF-8 text.
size_t utf8_chars(std::string_view s);

}  // namespace quorrin::command_run
