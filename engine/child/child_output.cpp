#include "engine/child/child_output.h"

#include <cstdlib>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "base/fs/fs.h"
#include "base/json/raw_head.h"
#include "base/json/tape.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "engine/child/child_state.h"
#include "engine/child/line_reader.h"
#include "engine/fleet/text.h"
#include "engine/runtime/wake_batch.h"

namespace quorrin::child {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// A reader's pipe, touched only on the reader's strand; `cancel` closes it
// there, which ends a pending read and every later one.
struct ReaderIo {
  asio::posix::stream_descriptor pipe;
  bool cancelled = false;
  ReaderIo(const Strand& s, int fd) : pipe(s, fd) {}
};

template <class Body>
std::shared_ptr<TaskHandle> start_reader(asio::io_context& io, fleet::Fd fd, Body body) {
  Strand strand = asio::make_strand(io);
  auto rio = std::make_shared<ReaderIo>(strand, fd.release());
  auto handle = std::make_shared<TaskHandle>();
  std::weak_ptr<ReaderIo> weak = rio;
  handle->cancel = [weak, strand] {
    asio::post(strand, [weak] {
      if (auto p = weak.lock()) {
        p->cancelled = true;
        boost::system::error_code ignored;
        p->pipe.close(ignored);
      }
    });
  };
  runtime::OnceFlag done = handle->done;
  asio::co_spawn(strand, body(std::move(rio)), [done](std::exception_ptr) { done.raise(); });
  return handle;
}

// The tape every record of this thread is parsed into before it becomes a
// value: its buffers are kept from one record to the next instead of
// allocated for each, and by the thread, not by each child, so an idle
// agent holds none. Asked for again after every suspension, like the read
// buffer (a coroutine may resume on another thread).
[[gnu::noinline]] json::Tape& thread_tape() {
  thread_local json::Tape tape;
  return tape;
}

// A tape grown by a large record lets its room go.
void tape_done(json::Tape& tape) {
  constexpr size_t kKeepBytes = 256 * 1024;
  if (tape.chars.capacity() > kKeepBytes || tape.toks.capacity() * sizeof(json::Tok) > kKeepBytes) tape = json::Tape{};
}

// Records are parsed strictly (as every tape is) and looked over for keys
// given twice, so that a record's line can go out as its text. The line
// reader has made every line valid UTF-8 already.
const json::ParseOptions kRecordParse{.note_duplicate_keys = true, .utf8_checked = true};

asio::awaitable<void> stdout_body(std::shared_ptr<ReaderIo> rio, StdoutContext ctx,
                                  std::unique_ptr<StdoutHandler> handler) {
  LineReader reader(rio->pipe, ctx.record_cap);
  const std::span<const std::string_view> head_keys = handler->head_keys();
  uint64_t unparsed_total = 0;
  std::vector<LineResult> batch;
  bool ended = false;
  while (!ended) {
    batch.clear();
    co_await reader.next_batch(batch);
    // Everything this read brought is published before any subscriber is woken.
    runtime::WakeBatch hold;
    handler->on_read(ctx);
    for (LineResult& r : batch) {
      if (r.kind == LineKind::Line) {
        std::string_view t = fleet::trim_unicode_space(r.text);
        if (t.empty()) continue;
        // A record passed on by its head is read in one pass over its
        // text; one that pass declines, or one read whole, goes through the
        // tape.
        bool whole = head_keys.empty();
        if (!whole) {
          if (auto head = json::read_raw_head(t, head_keys, kRecordParse.max_depth)) {
            if (handler->head_only(head->head())) {
              if (ctx.last_output_ms) ctx.last_output_ms->store(time::unix_ms_now());
              std::string text = t.size() == r.text.size() ? std::move(r.text) : std::string(t);
              handler->on_record(ctx, json::raw_head_sourced(std::move(*head), std::move(text)));
              continue;
            }
            whole = true;
          }
        }
        json::Tape& tape = thread_tape();
        bool is_object =
            json::parse_tape_into(tape, t, kRecordParse).has_value() && tape.toks[0].k == json::Tk::object;
        if (!is_object) {
          ++unparsed_total;
          log::debug("tillerd.child_unparsed_line")
              .kv("agent", ctx.agent_id)
              .kv("len", r.text.size())
              .kv("total", unparsed_total);
          ctx.events.send(UnparsedLine{r.text.size()});
          continue;
        }
        if (ctx.last_output_ms) ctx.last_output_ms->store(time::unix_ms_now());
        // The line itself, when trimming left it whole, becomes the text.
        std::string text = t.size() == r.text.size() ? std::move(r.text) : std::string(t);
        json::Sourced record = whole ? json::tape_sourced(tape, std::move(text))
                                     : json::tape_sourced_head(tape, std::move(text), head_keys);
        if (record.partial() && !handler->head_only(record.head()))
          record = json::tape_sourced(tape, std::string(record.text()));
        tape_done(tape);
        handler->on_record(ctx, std::move(record));
      } else if (r.kind == LineKind::Oversize) {
        handler->on_oversize(ctx, r.len);
      } else {
        if (r.kind == LineKind::ReadError && !rio->cancelled)
          log::warn("tillerd.child_stdout_read").kv("agent", ctx.agent_id).kv("err", fs::error_kind_text(r.error));
        log::debug("tillerd.child_stdout_eof").kv("agent", ctx.agent_id).kv("unparsed_total", unparsed_total);
        ended = true;
        break;
      }
    }
  }
  handler->on_end(ctx);
}

bool log_child_stderr_text() {
  const char* v = std::getenv("TILLERD_LOG_CHILD_STDERR");
  return v && std::string_view(v) == "1";
}

asio::awaitable<void> stderr_body(std::shared_ptr<ReaderIo> rio, std::string agent_id, EventSender events,
                                  uint64_t cap, std::optional<std::string> label, bool log_text) {
  const std::string event = label ? "tillerd." + *label : std::string();
  LineReader reader(rio->pipe, cap);
  uint64_t forwarded = 0;
  while (true) {
    // Most children write nothing to stderr for hours: the wait for it is
    // made here, so an idle reader keeps no frames of the reader's own
    // calls. A failed wait is seen by the read that follows.
    if (!reader.has_pending()) {
      auto [ec] = co_await rio->pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    LineResult r = co_await reader.next_line();
    if (r.kind == LineKind::End || r.kind == LineKind::ReadError) co_return;
    std::string text;
    bool truncated = false;
    if (r.kind == LineKind::Line) {
      text = std::move(r.text);
    } else {
      text = text::utf8_lossy(std::string_view(r.text).substr(0, std::min(r.text.size(), kStderrHeadBytes)));
      truncated = true;
    }
    if (fleet::trim_unicode_space(text).empty()) continue;

    auto logged = [&](log::Line&& line) {
      line.kv("agent", agent_id);
      if (log_text) {
        line.kv("text", log::quoted(text));
      } else {
        line.kv("len", text.size());
      }
    };
    if (label) {
      logged(log::info(event));
      continue;
    }
    logged(log::debug("tillerd.child_stderr"));
    if (forwarded >= kStderrForwardLines) continue;
    ++forwarded;
    std::string_view shown = fleet::trim_unicode_space_end(text);
    if (shown.size() > kStderrForwardBytes) {
      shown = fleet::utf8_cut(shown, kStderrForwardBytes);
      truncated = true;
    }
    events.send(StderrLine{std::string(shown), truncated});
    if (forwarded == kStderrForwardLines)
      log::info("tillerd.child_stderr_capped").kv("agent", agent_id).kv("lines", kStderrForwardLines);
  }
}

}  // namespace

void StdoutHandler::on_oversize(const StdoutContext& ctx, uint64_t len) {
  log::warn("tillerd.child_oversize_record")
      .kv("agent", ctx.agent_id)
      .kv("stream", "stdout")
      .kv("len", len)
      .kv("cap", ctx.record_cap);
  ctx.events.send(ChildErrorEvent{
      "oversizeRecord", "an output record of more than " + std::to_string(ctx.record_cap) + " bytes was dropped"});
}

void ForwardRecords::on_record(const StdoutContext& ctx, json::Sourced record) {
  ctx.events.send(StdoutRecord{protocol::make_payload(std::move(record))});
}

std::shared_ptr<TaskHandle> child_stdout_start(asio::io_context& io, fleet::Fd pipe, StdoutContext ctx,
                                               std::unique_ptr<StdoutHandler> handler) {
  if (!handler) handler = std::make_unique<ForwardRecords>();
  return start_reader(io, std::move(pipe), [ctx = std::move(ctx), h = std::move(handler)](
                                               std::shared_ptr<ReaderIo> rio) mutable {
    return stdout_body(std::move(rio), std::move(ctx), std::move(h));
  });
}

std::shared_ptr<TaskHandle> child_stderr_start(asio::io_context& io, fleet::Fd pipe, std::string agent_id,
                                               EventSender events, uint64_t stderr_cap,
                                               std::optional<std::string> label) {
  // Read once, as the task starts.
  bool log_text = log_child_stderr_text();
  return start_reader(io, std::move(pipe),
                      [agent_id = std::move(agent_id), events = std::move(events), stderr_cap,
                       label = std::move(label), log_text](std::shared_ptr<ReaderIo> rio) mutable {
                        return stderr_body(std::move(rio), std::move(agent_id), std::move(events), stderr_cap,
                                           std::move(label), log_text);
                      });
}

}  // namespace quorrin::child
