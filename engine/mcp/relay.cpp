/*
 * Holds the shared state that carries a browser tool call to a connection and its answer back.
 * register_call hands out an id and a CallReply; the connection's answer comes in through deliver,
 * which wakes the waiter, and call_finish ends a call that is still pending. Tokens, driver notes,
 * call locks and settings each sit under their own mutex, while the permits and the call counter
 * are atomic. Where two mutexes are held together, pending_mu_ is taken before timeouts_mu_.
 * browser_relay_pick_driver stands apart and works only on the snapshot it is given.
 */
#include "engine/mcp/relay.h"

#include "base/crypto/crypto.h"

namespace quorrin::mcp {

namespace bj = boost::json;
namespace asio = boost::asio;

// ---- CallReply

bool CallReply::deliver(bj::value v) {
  {
    std::lock_guard lk(mu_);
    // The first of deliver and close settles the reply; a later value is dropped and reported as
    // false.
    if (closed_) return false;
    closed_ = true;
    value_ = std::move(v);
  }
  // Raised after the value is stored and the mutex released, so a woken waiter finds the answer
  // and does not block on mu_.
  done.raise();
  return true;
}

void CallReply::close() {
  {
    std::lock_guard lk(mu_);
    // value_ is left alone, so closing after a delivery does not lose an answer not yet taken.
    closed_ = true;
  }
  done.raise();
}

std::optional<bj::value> CallReply::take() {
  std::lock_guard lk(mu_);
  // The exchange leaves value_ empty, so a second take gives nothing; a plain move would leave the
  // optional engaged with a moved-from value.
  return std::exchange(value_, std::nullopt);
}

// ---- AsyncLock

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire(std::shared_ptr<AsyncLock> lock) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(lock->mu_);
    if (!lock->held_) {
      lock->held_ = true;
      co_return Guard(lock);
    }
    w = std::make_shared<Waiter>();
    lock->waiters_.push_back(w);
  }
  // A waiter whose task is dropped while it waits gives its turn on.
  struct Leave {
    std::shared_ptr<AsyncLock> lock;
    std::shared_ptr<Waiter> w;
    bool done = false;
    // If the turn has not come yet, the abandoned mark makes release skip this waiter. If it was
    // already handed over, nobody else would pass it on, so it is released here, outside the block
    // because release locks mu_ itself.
    ~Leave() {
      if (done) return;
      bool handed;
      {
        std::lock_guard lk(lock->mu_);
        w->abandoned = true;
        handed = w->handed.raised();
      }
      if (handed) lock->release();
    }
  } leave{lock, w};
  co_await w->handed.wait();
  // From here the Guard owns the turn, and Leave must not give it away a second time.
  leave.done = true;
  co_return Guard(lock);
}

void AsyncLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    while (!waiters_.empty() && waiters_.front()->abandoned) waiters_.pop_front();
    // held_ is cleared only when nobody waits. Otherwise it stays true, so a newcomer cannot slip
    // in ahead of the waiter that is next in line.
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    // Raised under mu_, so ~Leave sees its waiter either still queued or already handed the turn,
    // with nothing in between.
    next->handed.raise();  // still held: the turn passes to this waiter
  }
}

// ---- BrowserRelay

BrowserRelay::BrowserRelay() = default;

bool BrowserRelay::permit_try_take() {
  size_t n = permits_.load();
  while (n > 0) {
    // A failed exchange, which the weak form may also report without cause, reloads n. The loop
    // then tests for zero again, so the count cannot wrap below it.
    if (permits_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void BrowserRelay::permit_release() { permits_.fetch_add(1); }

std::optional<stdfs::path> BrowserRelay::token_register(const std::string& agent_id, RelayTokenEntry e) {
  std::lock_guard lk(tokens_mu_);
  std::optional<stdfs::path> old;
  // The path is read before the entry is overwritten and handed to the caller; the file itself is
  // not touched here.
  if (auto it = tokens_.find(agent_id); it != tokens_.end()) old = it->second.config_path;
  tokens_[agent_id] = std::move(e);
  return old;
}

bool BrowserRelay::token_revoke(const std::string& agent_id, uint32_t child_pid, std::optional<stdfs::path>& file) {
  {
    std::lock_guard lk(tokens_mu_);
    auto it = tokens_.find(agent_id);
    // A child that ends after its successor registered must not remove the newer token. An entry
    // without a process id matches no number and stays as well.
    if (it == tokens_.end() || it->second.child_pid != child_pid) return false;
    file = it->second.config_path;
    tokens_.erase(it);
  }
  std::lock_guard lk(drivers_mu_);
  drivers_.erase(agent_id);
  return true;
}

std::optional<std::string> BrowserRelay::token_for_agent(const std::string& agent_id,
                                                         std::optional<uint32_t> child_pid) const {
  std::lock_guard lk(tokens_mu_);
  auto it = tokens_.find(agent_id);
  if (it == tokens_.end()) return std::nullopt;
  const RelayTokenEntry& e = it->second;
  // An entry without a process id answers any caller; one with an id answers only that process.
  if (e.child_pid && e.child_pid != child_pid) return std::nullopt;
  return e.token;
}

std::shared_ptr<AsyncLock> BrowserRelay::call_lock(const std::string& agent_id) {
  std::lock_guard lk(locks_mu_);
  auto& l = locks_[agent_id];
  // The empty entry is filled under the same mutex, so callers for one agent share a single lock.
  if (!l) l = std::make_shared<AsyncLock>();
  return l;
}

BrowserRelay::Registered BrowserRelay::register_call(const std::string& agent_id, const std::string& tool,
                                                     uint64_t driver) {
  uint64_t n = counter_.fetch_add(1);
  std::string hex = crypto::uuid_v4();
  std::erase(hex, '-');
  // With n = 7 this gives an id such as "bc-7-1f0c9a2e".
  std::string id = "bc-" + std::to_string(n) + "-" + hex.substr(0, 8);
  auto reply = std::make_shared<CallReply>();
  std::optional<PendingCall> replaced;
  {
    std::lock_guard lk(pending_mu_);
    auto [it, fresh] = pending_.try_emplace(id);
    if (!fresh) replaced = std::move(it->second);
    it->second = PendingCall{agent_id, tool, driver, reply};
  }
  if (replaced) replaced->reply->close();
  return {id, reply};
}

void BrowserRelay::call_finish(const std::string& call_id, bool timed_out) {
  std::optional<PendingCall> gone;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return;
    gone = std::move(it->second);
    pending_.erase(it);
    if (timed_out) {
      // Listed while pending_mu_ is still held, so a deliver that no longer finds the call pending
      // already finds it among the time-outs.
      std::lock_guard tl(timeouts_mu_);
      timeouts_.push_back(TimedOutCall{call_id, gone->agent_id, gone->tool});
      while (timeouts_.size() > kTimedOutKept) timeouts_.pop_front();
    }
  }
  gone->reply->close();
}

BrowserRelay::DeliverResult BrowserRelay::deliver(uint64_t conn_id, const std::string& call_id, bj::value response) {
  std::shared_ptr<CallReply> reply;
  {
    std::lock_guard lk(pending_mu_);
    auto it = pending_.find(call_id);
    if (it != pending_.end()) {
      // The call stays pending, so the right connection can still answer it.
      if (it->second.driver != conn_id) return NotDriver{it->second.agent_id, it->second.tool};
      reply = std::move(it->second.reply);
      // Erased before the reply is raised, so a second answer to the same id ends up as Late.
      pending_.erase(it);
    }
  }
  if (reply) {
    reply->deliver(std::move(response));  // a waiter already gone drops it
    return Delivered{};
  }
  std::lock_guard tl(timeouts_mu_);
  for (const auto& t : timeouts_)
    if (t.call_id == call_id) return Late{t.agent_id, t.tool};
  return Late{};
}

bool BrowserRelay::timed_out_contains(const std::string& call_id) const {
  std::lock_guard tl(timeouts_mu_);
  for (const auto& t : timeouts_)
    if (t.call_id == call_id) return true;
  return false;
}

size_t BrowserRelay::pending_count() const {
  std::lock_guard lk(pending_mu_);
  return pending_.size();
}

bool BrowserRelay::driver_note(const std::string& agent_id, DriverNote note) {
  std::lock_guard lk(drivers_mu_);
  auto it = drivers_.find(agent_id);
  if (it != drivers_.end() && it->second == note) return false;
  drivers_[agent_id] = note;
  return true;
}

// The settings are returned as copies, so a later change affects the next read and not a value
// already fetched.
std::chrono::milliseconds BrowserRelay::call_timeout() const {
  std::lock_guard lk(settings_mu_);
  return call_timeout_;
}
void BrowserRelay::set_call_timeout(std::chrono::milliseconds t) {
  std::lock_guard lk(settings_mu_);
  call_timeout_ = t;
}
std::chrono::milliseconds BrowserRelay::request_deadline() const {
  std::lock_guard lk(settings_mu_);
  return request_deadline_;
}
void BrowserRelay::set_request_deadline(std::chrono::milliseconds t) {
  std::lock_guard lk(settings_mu_);
  request_deadline_ = t;
}
void BrowserRelay::set_listener(McpListener l) {
  std::lock_guard lk(settings_mu_);
  listener_ = std::move(l);
}
McpListener BrowserRelay::listener() const {
  std::lock_guard lk(settings_mu_);
  return listener_;
}
std::optional<stdfs::path> BrowserRelay::config_dir() const {
  std::lock_guard lk(settings_mu_);
  return config_dir_;
}
void BrowserRelay::set_config_dir(stdfs::path p) {
  std::lock_guard lk(settings_mu_);
  config_dir_ = std::move(p);
}
std::optional<stdfs::path> BrowserRelay::exe_path() const {
  std::lock_guard lk(settings_mu_);
  return exe_path_;
}
void BrowserRelay::set_exe_path(stdfs::path p) {
  std::lock_guard lk(settings_mu_);
  exe_path_ = std::move(p);
}

std::variant<uint64_t, std::string> browser_relay_pick_driver(const std::optional<std::string>& preferred,
                                                              const std::optional<std::string>& fallback,
                                                              const std::vector<BrowserConnRecord>& snapshot) {
  // The fallback counts only when no preference is given, not when the preferred browser is
  // missing from the snapshot.
  const std::optional<std::string>& wanted = preferred ? preferred : fallback;
  if (!wanted) return std::string("no browser attached");
  const BrowserConnRecord* best = nullptr;
  const BrowserConnRecord* incapable = nullptr;
  for (const auto& r : snapshot) {
    if (r.label != *wanted) continue;
    if (r.can_browse) {
      if (!best || r.conn_id > best->conn_id) best = &r;
    } else if (!incapable || r.conn_id > incapable->conn_id) {
      incapable = &r;
    }
  }
  if (best) return best->conn_id;
  // An incapable window is reported only when no capable one has the wanted label.
  if (incapable)
    return "browser unavailable: " + incapable->name.value_or("another window") + " cannot run browser tools (update it)";
  return std::string("browser detached");
}

}  // namespace quorrin::mcp
