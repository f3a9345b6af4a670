/*
 * Follows a spawn from its request to the engine's answer and reports the launch mode that came of
 * it. engine_link_spawn_send leaves an entry in `pending_launches`; engine_link_launch_mode_settle
 * takes it out and stores the outcome in `bypass_launch`; engine_link_launch_mode polls until the
 * first is gone, then reads the second. Apart from that, launch guards count launches in flight
 * per agent in a shared table, and chat_spawn_result turns a spawn's context into the page's
 * record.
 */
#include "plugin/engine_link/launch.h"

#include <thread>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "plugin/engine_link/send.h"

namespace quorrin::engine_link {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string_view launch_mode_word(LaunchMode m) {
  switch (m) {
    case LaunchMode::NotServed:
      return "notServed";
    case LaunchMode::Normal:
      return "normal";
    case LaunchMode::Bypass:
      return "bypass";
    case LaunchMode::Unknown:
      return "unknown";
  }
  return "unknown";
}

// A later request replaces an entry still there. An entry holding nullopt also counts as pending:
// the spawn is on its way, though no mode was asked for.
void engine_link_pending_launch_record(EngineClient& c, std::string_view agent, std::optional<bool> bypass) {
  c.pending_launches.with([&](auto& m) { m[std::string(agent)] = bypass; });
}

void engine_link_pending_launch_drop(EngineClient& c, std::string_view agent) {
  c.pending_launches.with([&](auto& m) { m.erase(std::string(agent)); });
}

bool engine_link_pending_launch(const EngineClient& c, std::string_view agent) {
  return c.pending_launches.with([&](const auto& m) { return m.contains(std::string(agent)); });
}

std::optional<Failure> engine_link_spawn_send(EngineClient& c, std::string_view agent,
                                                const protocol::client::Spawn& spawn, std::optional<bool> bypass) {
  // Recorded before the send, because the answer may be handled on another thread before
  // engine_link_send returns; recorded afterwards, the entry could outlive its answer.
  engine_link_pending_launch_record(c, agent, bypass);
  auto err = engine_link_send(c, agent, spawn);
  if (err) engine_link_pending_launch_drop(c, agent);
  return err;
}

void engine_link_launch_mode_settle(EngineClient& c, std::string_view agent, bool reused,
                                    std::optional<bool> bypass_launch) {
  std::optional<bool> pending = c.pending_launches.with([&](auto& m) -> std::optional<bool> {
    auto it = m.find(std::string(agent));
    if (it == m.end()) return std::nullopt;
    auto v = it->second;
    m.erase(it);
    return v;
  });
  // The test is whether `bypass_launch` is present, not its value. Pending true with a fresh child
  // and no word from the engine stores true; with a reused child it stores nullopt; a present
  // false stores false in both cases.
  std::optional<bool> mode = bypass_launch || reused ? bypass_launch : pending;
  c.bypass_launch.with([&](auto& m) { m[std::string(agent)] = mode; });
}

LaunchMode engine_link_launch_mode(EngineClient& c, std::string_view agent, Clock::duration wait) {
  if (engine_link_find_peer_owner(c, agent)) return LaunchMode::NotServed;
  auto deadline = Clock::now() + wait;
  while (engine_link_pending_launch(c, agent)) {
    // Checked before the sleep, so a wait of zero gives Unknown at once for a pending spawn.
    if (Clock::now() >= deadline) return LaunchMode::Unknown;
    std::this_thread::sleep_for(25ms);
  }
  if (!engine_link_has_agent(c, agent)) return LaunchMode::NotServed;
  auto mode = c.bypass_launch.with([&](const auto& m) -> std::optional<bool> {
    auto it = m.find(std::string(agent));
    return it == m.end() ? std::nullopt : it->second;
  });
  if (!mode) return LaunchMode::Unknown;
  return *mode ? LaunchMode::Bypass : LaunchMode::Normal;
}

// ---- Launch guard

LaunchGuard launch_guard_acquire(std::shared_ptr<LaunchGuards> table, std::string agent) {
  {
    std::lock_guard g(table->mu);
    ++table->counts[agent];
  }
  return LaunchGuard(std::move(table), std::move(agent));
}

void agent_launch_guard_release(LaunchGuard& guard) {
  // Emptying `table_` makes a second release, or that of a moved-from guard, stop at the null
  // test. The local pointer is declared before the lock, so the table and its mutex outlive the
  // unlock.
  auto table = std::move(guard.table_);
  guard.table_.reset();
  if (!table) return;
  std::lock_guard g(table->mu);
  auto it = table->counts.find(guard.agent_);
  if (it == table->counts.end()) return;
  if (it->second > 1) --it->second;
  else table->counts.erase(it);
}

LaunchGuard& LaunchGuard::operator=(LaunchGuard&& o) noexcept {
  if (this != &o) {
    // The launch held so far must be released while `table_` and `agent_` still name it; the
    // self-assignment test above keeps a guard from releasing its own launch here.
    agent_launch_guard_release(*this);
    table_ = std::move(o.table_);
    agent_ = std::move(o.agent_);
  }
  return *this;
}

LaunchGuard::~LaunchGuard() { agent_launch_guard_release(*this); }

uint64_t launch_guard_count(const LaunchGuards& t, std::string_view agent) {
  std::lock_guard g(t.mu);
  auto it = t.counts.find(std::string(agent));
  return it == t.counts.end() ? 0 : it->second;
}

// ---- Spawn result

ChatSpawnResult chat_spawn_result(const SpawnContext& ctx, std::optional<std::string> model,
                                std::optional<std::string> effort, bool settling) {
  ChatSpawnResult r;
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry; a lone 0xFF comes out
  // as U+FFFD.
  r.cwd = text::utf8_lossy(ctx.cwd.native());
  r.resuming = ctx.resume_session_id.has_value();
  r.bare = ctx.bare;
  if (auto it = ctx.launch_env.find("CLAUDE_CONFIG_DIR"); it != ctx.launch_env.end()) {
    r.bare_config_dir = it->second;
  } else if (auto h = ctx.launch_env.find("CODEX_HOME"); h != ctx.launch_env.end()) {
    r.bare_config_dir = h->second;
  }
  // An effort only means something for a chosen model.
  if (model) r.effort = std::move(effort);
  r.model = std::move(model);
  r.settling = settling;
  return r;
}

boost::json::object chat_spawn_result_to_json(const ChatSpawnResult& r) { return json::written_value(r).as_object(); }

}  // namespace quorrin::engine_link
