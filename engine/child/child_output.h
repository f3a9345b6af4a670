// The readers of a child's stdout and stderr, one task each.
//
// stdout: every line is framed (line_reader.h) with the record cap, trimmed,
// and parsed as one JSON value. A JSON object is a record: the activity
// stamp is set and the record, with its trimmed line as its own text, goes
// to the child's StdoutHandler (the harness adapter; by default it is passed
// on as a StdoutRecord event).
// Anything else is counted and reported as UnparsedLine with its length as
// read. An oversize record goes to the handler too (by default: a WARN line
// and an "oversizeRecord" error event).
//
// stderr: lines are framed with the stderr cap. Without a label from the
// adapter, the child's first 200 non-blank lines are passed on as StderrLine
// events (at most 2000 bytes of text each); with one, its lines become INFO
// log lines under the label, with their length, or their text when the
// engine runs with TILLERD_LOG_CHILD_STDERR=1.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>

#include "base/json/sourced.h"
#include "engine/child/child_events.h"
#include "engine/runtime/once_flag.h"
#include "engine/fleet/spawn.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::child {

// A started reader task: raised `done` when it has finished; `cancel` asks
// it to stop at once (callable from any thread; the rest of the stream is
// then lost).
struct TaskHandle {
  runtime::OnceFlag done;
  std::function<void()> cancel;
};

struct StdoutContext {
  std::string agent_id;
  uint64_t record_cap = 0;
  EventSender events;
  std::shared_ptr<std::atomic<uint64_t>> last_output_ms;
};

// What a harness adapter does with the child's stdout. Runs on the stdout
// task; must not block.
class StdoutHandler {
 public:
  virtual ~StdoutHandler() = default;
  // A JSON object record, members in arrival order, with the line it was
  // read from (which goes out in its place while the record is unchanged:
  // change it through Sourced::edit).
  virtual void on_record(const StdoutContext& ctx, json::Sourced record) = 0;
  // The root members the handler reads of the records it passes on as they
  // are; when not empty, a record's value is made of these alone (its head)
  // and the rest only when someone asks (see json::tape_sourced_head).
  // Empty: every record is read whole.
  virtual std::span<const std::string_view> head_keys() const { return {}; }
  // Whether a record is read as its head alone, judged on its head (the
  // head_keys members it has). A record the handler will read whole anyway
  // is made whole at once from what it was read into.
  virtual bool head_only(const boost::json::value& head) const {
    (void)head;
    return true;
  }
  // One read of the pipe is about to be handed over, record by record.
  virtual void on_read(const StdoutContext& ctx) { (void)ctx; }
  // A record over the cap was dropped after `len` bytes.
  virtual void on_oversize(const StdoutContext& ctx, uint64_t len);
  // The output ended (end of file, a read error, or the reader was stopped).
  virtual void on_end(const StdoutContext& ctx) { (void)ctx; }
};

// The default handler: passes every record on as a StdoutRecord event.
class ForwardRecords : public StdoutHandler {
 public:
  void on_record(const StdoutContext& ctx, json::Sourced record) override;
};

std::shared_ptr<TaskHandle> child_stdout_start(boost::asio::io_context& io, fleet::Fd pipe, StdoutContext ctx,
                                               std::unique_ptr<StdoutHandler> handler);

// `label`: the adapter's stderr label (Harness::stderr_label), or none.
std::shared_ptr<TaskHandle> child_stderr_start(boost::asio::io_context& io, fleet::Fd pipe, std::string agent_id,
                                               EventSender events, uint64_t stderr_cap,
                                               std::optional<std::string> label);

// How many stderr lines of an unlabelled child are passed on, and how long each may be.
inline constexpr uint64_t kStderrForwardLines = 200;
inline constexpr size_t kStderrForwardBytes = 2000;
inline constexpr size_t kStderrHeadBytes = 2004;

}  // namespace quorrin::child
