#include "engine/child/exit_watcher.h"

#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "engine/runtime/runtime.h"

namespace quorrin::child {

namespace asio = boost::asio;

DecodedStatus decode_wait_status(int status) {
  int low = status & 0x7f;
  if (low == 0) return {static_cast<int32_t>((status >> 8) & 0xff), std::nullopt};
  if (low >= 1 && low <= 126) return {std::nullopt, static_cast<int32_t>(low)};
  return {};
}

namespace {

std::string number_or_dash(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string("-"); }

asio::awaitable<void> child_exit_watcher(ExitWatch w) {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  auto tok = asio::as_tuple(asio::use_awaitable);

  // The process descriptor turns readable when the child exits: the
  // wake-up is this child's own, no SIGCHLD fan-out needed.
  std::optional<asio::posix::stream_descriptor> listener;
  fleet::Fd pidfd = w.process.take_pidfd();
  if (w.listener && pidfd) {
    listener.emplace(ex, pidfd.release());
  } else {
    std::error_code why = w.listener ? w.process.pidfd_error() : std::make_error_code(std::errc::not_supported);
    log::warn("tillerd.child_exit_listener_unavailable").kv("err", fs::error_kind_text(why)).kv("fallback_ms", 100);
  }

  asio::steady_timer timer(ex);  // the fallback's polls
  std::optional<int> status;
  std::error_code wait_error;
  while (true) {
    bool done = false;
    {
      auto exited = w.exited->lock();
      auto r = w.process.try_wait();
      if (!r) {
        wait_error = r.error();
        done = true;
      } else if (*r) {
        status = **r;
        done = true;
      }
      if (done) *exited = true;
    }
    if (done) break;
    if (listener) {
      // Re-checked at least every second, whatever the descriptor says. The
      // second ends the wait through its cancellation slot: a race of two
      // operations would keep two more coroutine frames per child.
      runtime::DeadlineCancel recheck(ex, 1s);
      co_await listener->async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::bind_cancellation_slot(recheck.slot(), runtime::use_tuple));
    } else {
      timer.expires_after(100ms);
      co_await timer.async_wait(tok);
    }
  }
  listener.reset();

  // One deadline for both readers: the report is late by at most the drain time.
  const auto deadline = std::chrono::steady_clock::now() + w.drain_timeout;
  for (auto& [stream, reader] : w.readers) {
    if (!reader) continue;
    if (co_await reader->done.wait_until(deadline)) continue;
    reader->cancel();
    co_await reader->done.wait();
    log::debug("tillerd.child_drain_timeout").kv("agent", w.agent_id).kv("stream", stream);
  }
  if (w.stdin_shared) child_stdin_close_request(*w.stdin_shared);
  w.alive->store(false);

  DecodedStatus d;
  if (wait_error) {
    log::warn("tillerd.child_wait").kv("agent", w.agent_id).kv("err", fs::error_kind_text(wait_error));
  } else {
    d = decode_wait_status(*status);
  }
  bool expected = w.releasing->load();
  log::info("tillerd.child_exit")
      .kv("agent", w.agent_id)
      .kv("code", number_or_dash(d.code))
      .kv("signal", number_or_dash(d.signal))
      .kv("expected", expected);
  w.pending_permissions->with([](auto& list) { list.clear(); });
  w.events.send(ChildExit{d.code, d.signal, expected});
  w.exit_watch.raise();
  // What the adapter still tells (a journal repair's outcome) reaches the
  // subscribers before the hub closes.
  if (auto hold = w.exit_hold ? w.exit_hold() : std::nullopt) {
    if (!co_await hold->wait_until(std::chrono::steady_clock::now() + kExitHoldLimit))
      log::warn("tillerd.child_exit_hold_timeout").kv("agent", w.agent_id);
  }
  w.events.send(ChildEventsEnd{});
}

}  // namespace

void child_exit_watcher_start(asio::io_context& io, ExitWatch w) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, child_exit_watcher(std::move(w)), asio::detached);
}

}  // namespace quorrin::child
