// Launch bookkeeping of chat-mode agents: the launch mode the app asked for
// while a spawn is on its way and the one the engine confirmed, the launch
// guard that marks an agent as being launched, and the record a chat-mode
// spawn returns to the page.
//
// The launch guard's table is shared (`LaunchGuards` behind a `shared_ptr` in
// `AppState`), so a guard keeps it alive and is released once, explicitly or
// when dropped.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/fields.h"
#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/errors.h"

namespace quorrin::engine_link {

// ---- Launch modes

// How an agent's child was launched, as far as this link can tell.
// NotServed: no client of this link serves it (or a peer engine holds it);
// Unknown: still pending at the deadline, no record, or the engine did not say.
enum class LaunchMode : uint8_t { NotServed, Normal, Bypass, Unknown };
std::string_view launch_mode_word(LaunchMode m);

// The spawn request's side: the mode asked for is recorded just before the
// send and dropped again when the send fails.
void engine_link_pending_launch_record(EngineClient& c, std::string_view agent, std::optional<bool> bypass);
void engine_link_pending_launch_drop(EngineClient& c, std::string_view agent);
bool engine_link_pending_launch(const EngineClient& c, std::string_view agent);
// Sends a spawn for the agent with the launch mode it asks for in between.
std::optional<Failure> engine_link_spawn_send(EngineClient& c, std::string_view agent,
                                                const protocol::client::Spawn& spawn, std::optional<bool> bypass);

// On "spawned": the pending entry is consumed; the engine's word wins, and
// a reused child the engine says nothing about is unreported.
void engine_link_launch_mode_settle(EngineClient& c, std::string_view agent, bool reused,
                                    std::optional<bool> bypass_launch);

inline constexpr std::chrono::seconds kLaunchModeWait{10};
// Waits (looking every 25 ms) while the agent's spawn is pending, then reads
// the confirmed mode. Runs on a worker thread, never an I/O thread.
LaunchMode engine_link_launch_mode(EngineClient& c, std::string_view agent,
                                   std::chrono::steady_clock::duration wait = kLaunchModeWait);

// ---- Launch guard

// Agent id to the number of launches in flight; an agent with an entry is
// being launched (the clone-root scan of the cleanup reads it so).
struct LaunchGuards {
  mutable std::mutex mu;
  std::unordered_map<std::string, uint64_t> counts;
};

// One launch in flight of one agent, held for the time of the work and
// released exactly once: by agent_launch_guard_release or when dropped.
class LaunchGuard {
 public:
  LaunchGuard(LaunchGuard&& o) noexcept : table_(std::move(o.table_)), agent_(std::move(o.agent_)) {}
  LaunchGuard& operator=(LaunchGuard&& o) noexcept;
  LaunchGuard(const LaunchGuard&) = delete;
  LaunchGuard& operator=(const LaunchGuard&) = delete;
  ~LaunchGuard();
  const std::string& agent_id() const { return agent_; }

 private:
  friend LaunchGuard launch_guard_acquire(std::shared_ptr<LaunchGuards> table, std::string agent);
  friend void agent_launch_guard_release(LaunchGuard& g);
  LaunchGuard(std::shared_ptr<LaunchGuards> t, std::string a) : table_(std::move(t)), agent_(std::move(a)) {}
  std::shared_ptr<LaunchGuards> table_;  // none once released
  std::string agent_;
};

LaunchGuard launch_guard_acquire(std::shared_ptr<LaunchGuards> table, std::string agent);
// Lowers the agent's count, removing the entry at the last one; a second
// release of the same guard does nothing.
void agent_launch_guard_release(LaunchGuard& g);
uint64_t launch_guard_count(const LaunchGuards& t, std::string_view agent);

// ---- The chat-mode spawn's answer to the page

struct SpawnContext {
  std::filesystem::path cwd;
  std::optional<std::string> resume_session_id;  // the harness conversation to resume
  bool bare = false;
  std::map<std::string, std::string> launch_env;
};

struct ChatSpawnResult {
  std::string cwd;
  bool resuming = false;
  bool bare = false;
  std::optional<std::string> bare_config_dir;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool held_by_peer = false;
  bool settling = false;
  std::optional<std::string> peer_title;
  bool operator==(const ChatSpawnResult&) const = default;
};
constexpr auto json_record(std::type_identity<ChatSpawnResult>) {
  using namespace json;
  using R = ChatSpawnResult;
  return record<R>("spawn result", field("cwd", &R::cwd), field("resuming", &R::resuming), field("bare", &R::bare),
                   field("bareConfigDir", &R::bare_config_dir, optional, omit_absent),
                   field("model", &R::model, optional, omit_absent), field("effort", &R::effort, optional, omit_absent),
                   field("heldByPeer", &R::held_by_peer), field("settling", &R::settling),
                   field("peerTitle", &R::peer_title, optional, null_absent));
}

ChatSpawnResult chat_spawn_result(const SpawnContext& ctx, std::optional<std::string> model,
                                std::optional<std::string> effort, bool settling);
boost::json::object chat_spawn_result_to_json(const ChatSpawnResult& r);

}  // namespace quorrin::engine_link
