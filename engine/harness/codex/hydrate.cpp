/*
 * Fetches a thread's turns from a running child with one request and turns the reply into a single
 * protocol message. The coroutine waits for the handshake to leave its starting state, sends the
 * read with a shared waiter, sleeps until that waiter is done, then moves the outcome out under
 * its lock. Both waits share one deadline.
 */
#include "engine/harness/codex/hydrate.h"

#include "base/log/log.h"

namespace quorrin::codex {

namespace asio = boost::asio;
namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;

namespace {

protocol::ServerMsg thread_read_failed(std::string message) {
  return protocol::error_msg("hydrateFailed", std::move(message));
}

protocol::ServerMsg thread_hydrated(std::optional<std::string> thread, std::vector<boost::json::value> turns) {
  srv::Hydrated h;
  h.session_id = std::move(thread);
  h.records.items = std::move(turns);
  return h;
}

}  // namespace

asio::awaitable<protocol::ServerMsg> codex_hydrate(std::shared_ptr<const child::AgentChild> c,
                                                   std::shared_ptr<CodexHarness> h, bool before_given,
                                                   std::chrono::milliseconds limit) {
  // A null flag counts as alive. Only a flag that reads false gives the empty answer without a
  // thread id.
  if (c->alive && !c->alive->load()) co_return thread_hydrated(std::nullopt, {});
  if (before_given) co_return thread_hydrated(h->thread_id(), {});
  // If the handshake takes 15 of 20 seconds, the read has 5 left.
  const auto deadline = Clock::now() + limit;

  // The thread first: the handshake may still run.
  if (h->thread_state() == ThreadState::starting) co_await h->settled().wait_until(deadline);
  // Read afresh, because the wait above may have ended on the deadline with the state still
  // starting.
  switch (h->thread_state()) {
    case ThreadState::started:
    case ThreadState::resumed: break;
    case ThreadState::starting: co_return thread_read_failed("codex thread did not start in time");
    default: co_return thread_read_failed("codex thread never started");
  }
  auto thread = h->thread_id();
  if (!thread) co_return thread_read_failed("codex thread has no id");

  auto waiter = std::make_shared<ThreadReadWaiter>();
  auto id = h->thread_read_send(*thread, waiter);
  if (!id) co_return thread_read_failed("codex child is not reading");
  if (!co_await waiter->done.wait_until(deadline)) {
    h->thread_read_forget(*id);
    co_return thread_read_failed("codex thread read timed out");
  }
  std::optional<ThreadReadWaiter::Outcome> out;
  {
    std::lock_guard lk(waiter->mu);
    out = std::move(waiter->outcome);
  }
  // The wait can succeed with no outcome stored, so this check must precede every use of it.
  if (!out) co_return thread_read_failed("codex child went away");
  if (out->oversize) co_return thread_read_failed("codex history is too large to read");
  if (out->error) co_return thread_read_failed("codex app-server could not read the thread: " + *out->error);
  log::info("tillerd.codex_hydrate").kv("agent", h->agent_id()).kv("turns", out->turns.size());
  co_return thread_hydrated(std::move(thread), std::move(out->turns));
}

}  // namespace quorrin::codex
