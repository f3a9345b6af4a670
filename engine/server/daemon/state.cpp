/*
 * Keeps the engine's shared state consistent between threads by putting each mutable piece behind
 * its own short lock. Start-up builds one ServerState; connections then register in its map, fill
 * their entry from the hello, and leave by unregistering. Callbacks that a change sets off, the
 * store wakes and the eviction of a head waiter, are collected under the lock and called after it
 * is released. Lookups and snapshots hand out copies, so callers work without holding a lock.
 */
#include "engine/server/daemon/state.h"

#include <cstdlib>

#include "base/log/log.h"
#include "engine/protocol/handshake.h"
#include "engine/server/network/connection.h"
#include "engine/server/network/fanout.h"

namespace quorrin::server {

// ---- Timings

namespace {

// A positive whole number of milliseconds from a test variable.
std::optional<std::chrono::milliseconds> test_ms(const char* name) {
  // The whole text must be a number above zero: "250" gives 250 ms, while "250ms", "0" and "-5"
  // are refused just like an unset variable.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (!end || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

// A missing or refused variable leaves the default from ServeTimings in place, here 30 s for the
// stall and 60 s for the reaper.
ServeTimings ServeTimings::from_env() {
  ServeTimings t;
  if (auto ms = test_ms("QUORRIN_TEST_OUT_QUEUE_STALL_MS")) t.out_queue_stall = *ms;
  if (auto ms = test_ms("QUORRIN_TEST_REAPER_TICK_MS")) t.reaper_tick = *ms;
  return t;
}

// ---- Store subscribers

void StoreSubscribers::publish_locked(std::vector<std::function<void()>>& wakes) {
  ++version_;
  // Runs after the change to ids_ and the version step, so the first add gives version 1 and
  // removing that id gives version 2 and zero_version_ 2. A remove on an already empty set moves
  // both numbers as well.
  if (ids_.empty()) zero_version_ = version_;
  for (auto& [id, w] : watchers_) wakes.push_back(w);
}

// Wakes are copied under mu_ and called without it. The mutex is not recursive, so a wake that
// asks for count() or version() would otherwise block on its own thread.
bool StoreSubscribers::add(uint64_t conn) {
  std::vector<std::function<void()>> wakes;
  bool fresh;
  {
    std::lock_guard lk(mu_);
    fresh = ids_.insert(conn).second;
    publish_locked(wakes);
  }
  for (auto& w : wakes) w();
  return fresh;
}

void StoreSubscribers::remove(uint64_t conn) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    ids_.erase(conn);
    publish_locked(wakes);
  }
  for (auto& w : wakes) w();
}

uint64_t StoreSubscribers::count() const {
  std::lock_guard lk(mu_);
  return ids_.size();
}

uint64_t StoreSubscribers::version() const {
  std::lock_guard lk(mu_);
  return version_;
}

uint64_t StoreSubscribers::zero_version() const {
  std::lock_guard lk(mu_);
  return zero_version_;
}

uint64_t StoreSubscribers::watch(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  uint64_t id = next_watch_++;
  watchers_.emplace_back(id, std::move(wake));
  return id;
}

// Stops later publications from seeing the watcher. A wake already copied by a publication in
// progress can still run after this returns, so what it captures has to allow for that.
void StoreSubscribers::unwatch(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(watchers_, [&](const auto& w) { return w.first == id; });
}

// ---- ServerState

ServerState::ServerState(ServerInputs in)
    : io(*in.io),
      pool(*in.pool),
      start(std::chrono::steady_clock::now()),
      token(std::move(in.token)),
      launcher(std::move(in.launcher)),
      role(std::move(in.role)),
      timings(in.timings),
      registry(std::make_shared<registry::Registry>(*in.io, *in.pool)),
      followers(std::make_shared<Followers>()),
      retiring(registry->retiring),
      retire_now_requested(registry->retire_now),
      head_waiters(in.head_waiters),
      limits_(in.limits) {}

// With a bound of 2 and entries 1 and 2 waiting, a third add drops entry 1 and enters itself as 3,
// so the count stays at 2. The dropped entry is moved out first and its evict runs after the lock,
// so evict may call remove() itself.
uint64_t HeadWaiters::add(std::function<void()> evict) {
  std::optional<Entry> oldest;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (waiting_.size() >= bound_) {
      oldest = std::move(waiting_.front());
      waiting_.pop_front();
    }
    id = next_++;
    waiting_.push_back(Entry{id, std::move(evict)});
  }
  if (oldest) oldest->evict();
  return id;
}

// An entry that add() has already evicted is no longer in the queue; the search then ends without
// a change.
void HeadWaiters::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  // Most heads come at once, so the entry is nearly always among the newest.
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    if (it->id == id) {
      // erase() needs a forward iterator, and base() of a reverse iterator points one element past
      // it; stepping on once first makes base() name the matched entry.
      waiting_.erase(std::next(it).base());
      return;
    }
  }
}

size_t HeadWaiters::count() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

// Both in.io and in.pool must be set, because the constructor dereferences them. The state keeps
// references, so the two must outlive the last handle.
ServerHandle engine_state_new(ServerInputs in) { return std::make_shared<ServerState>(std::move(in)); }

SpawnLimits ServerState::limits() const {
  sync::MutexLock lk(limits_mu_);
  return limits_;
}


std::optional<ExitReason> ServerState::exit_reason() const {
  sync::MutexLock lk(exit_mu_);
  return exit_reason_;
}

// The first reason wins: a later call returns false and leaves the recorded one alone. Test and
// write share one lock, so of two racing callers exactly one gets true.
bool ServerState::record_exit_reason(ExitReason r) {
  sync::MutexLock lk(exit_mu_);
  if (exit_reason_) return false;
  exit_reason_ = r;
  return true;
}

void ServerState::note_conn_opened() {
  sync::MutexLock lk(disconnect_mu_);
  last_disconnect_at_.reset();
}

// `remaining` is the count after this close. With two connections open, the first close passes 1
// and changes nothing; the second passes 0 and stamps the time, which the next open clears again.
void ServerState::note_conn_closed(uint64_t remaining) {
  if (remaining != 0) return;
  sync::MutexLock lk(disconnect_mu_);
  last_disconnect_at_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> ServerState::last_disconnect_at() const {
  sync::MutexLock lk(disconnect_mu_);
  return last_disconnect_at_;
}

// ---- Connections registry

ConnRegistration conn_register(const ServerHandle& state, const ConnHandle& conn) {
  // Label and capabilities stay empty until conn_record_hello fills them. The returned
  // registration holds the state weakly, so keeping one does not prolong the state's life.
  ConnEntry e{{}, std::nullopt, conn, unix_ms_now()};
  {
    sync::MutexLock lk(state->conns_mu);
    state->conns.insert_or_assign(conn->id, std::move(e));
  }
  return {state, conn->id};
}

void conn_unregister(const ConnRegistration& reg) {
  auto state = reg.state.lock();
  if (!state) return;
  ConnEntry gone;  // released after the lock
  sync::MutexLock lk(state->conns_mu);
  auto it = state->conns.find(reg.connection_id);
  if (it == state->conns.end()) return;
  // Moving the entry out first means that erase destroys an emptied one. `gone` is declared before
  // the lock and so destroyed after it, which keeps a last Connection release out of conns_mu.
  gone = std::move(it->second);
  state->conns.erase(it);
}

void conn_set_run_id(Connection& conn, const std::optional<std::string>& run_id) {
  if (run_id) conn.run_id.set(*run_id);
}

std::string capability_log_text(std::string_view cap) {
  std::string q = log::quoted(cap);
  std::string out;
  out.reserve(q.size());
  // Skips the first and last character, the quotes that log::quoted put round the text. So it's
  // becomes it\'s.
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\'') out += '\\';
    out += q[i];
  }
  return out;
}

void conn_record_hello(ServerState& state, Connection& conn, protocol::ClientRecord rec) {
  std::optional<std::string> cut_label = std::move(rec.label);
  std::vector<std::string> caps = std::move(rec.capabilities);

  std::string caps_text;
  for (const auto& c : caps) {
    if (!caps_text.empty()) caps_text += ',';
    caps_text += capability_log_text(c);
  }
  const std::string* run = conn.run_id.get();
  log::info("tillerd.client_hello")
      .kv("conn", conn.id)
      .kv("label", cut_label ? log::quoted(*cut_label) : std::string("-"))
      .kv("capabilities", caps_text.empty() ? std::string("-") : caps_text)
      .kv("run", run ? std::string(protocol::first_chars(*run, 8)) : std::string("-"));

  // The log line and this flag do not depend on the map entry; a connection that is already
  // unregistered still gets both, and just the label and capabilities are dropped.
  conn.browser_relay.store(rec.browser_relay);

  sync::MutexLock lk(state.conns_mu);
  auto it = state.conns.find(conn.id);
  if (it == state.conns.end()) return;
  it->second.label = std::move(cut_label);
  it->second.capabilities = std::move(caps);
}

std::optional<ConnLookup> conn_lookup(ServerState& state, uint64_t connection_id) {
  sync::MutexLock lk(state.conns_mu);
  auto it = state.conns.find(connection_id);
  if (it == state.conns.end()) return std::nullopt;
  // The copied handle keeps the connection alive for the caller even if it is unregistered right
  // after.
  return ConnLookup{it->second.handle, it->second.label};
}

std::vector<ConnSummary> conn_snapshot(ServerState& state) {
  std::vector<ConnSummary> out;
  sync::MutexLock lk(state.conns_mu);
  for (const auto& [id, e] : state.conns) {
    // A connection that is closing stays in the map until conn_unregister, so it has to be
    // filtered out here.
    if (e.handle->closed.raised()) continue;
    ConnSummary s;
    const std::string* run = e.handle->run_id.get();
    s.id = run ? *run : "conn:" + std::to_string(id);
    s.label = e.label;
    s.connection_id = id;
    for (const auto& c : e.capabilities) s.browser_relay = s.browser_relay || c == "browserRelay";
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Registry counts

uint64_t registry_live_count(ServerState& state) { return state.registry->live_count(); }
uint64_t registry_busy_count(ServerState& state) { return state.registry->busy_count(); }
bool agents_busy(ServerState& state) { return registry_busy_count(state) != 0; }
std::optional<stdfs::path> registry_agent_cwd(ServerState& state, std::string_view agent_id) {
  registry::AgentRef a = state.registry->get_agent(agent_id);
  if (!a) return std::nullopt;
  return a->child->cwd_path;
}

}  // namespace quorrin::server
