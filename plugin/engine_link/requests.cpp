/*
 * Sends requests whose answers are matched to their waiter by a key, and asks the engine to
 * refresh its history without waiting for a reply. The refresh after a removal can run on the
 * caller's thread or on a detached one, and both ways log whether it was sent.
 */
#include "plugin/engine_link/requests.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kit/log.h"
#include "plugin/engine_link/connection.h"

namespace quorrin::engine_link {

std::expected<uint64_t, Failure> engine_link_children_probe(EngineClient& c, const std::string& path,
                                                              std::chrono::steady_clock::duration timeout) {
  // The path is both the waiter's key and the message's content, and no agent is named.
  return engine_link_request<uint64_t>(c, c.children_probe_waiters, path, std::nullopt,
                                       protocol::client::ChildrenByPath{path}, timeout, "requestTimeout");
}

std::expected<boost::json::value, std::string> engine_link_codex_config(EngineClient& c, std::string_view agent,
                                                                        protocol::CodexConfigOp op,
                                                                        std::chrono::steady_clock::duration wait) {
  // fetch_add returns the old value, so a counter at 7 gives "codex-cfg-7" and leaves 8;
  // concurrent calls get different keys.
  std::string id = "codex-cfg-" + std::to_string(c.codex_config_counter.fetch_add(1));
  auto a = engine_link_request<ControlAnswer>(c, c.pending_codex_config, id, agent,
                                              protocol::client::CodexConfig{id, std::move(op)}, wait,
                                              "codexConfigTimeout");
  if (!a) return std::unexpected(a.error().message);
  // The request got its answer here, but the engine refused; its own error text is passed on.
  if (!a->ok) return std::unexpected(a->error);
  return a->value;
}

std::string engine_link_history_request_id(EngineClient& c) {
  // The process id keeps ids from two running processes apart even when their counters are equal.
  return "history-" + std::to_string(::getpid()) + "-" + std::to_string(c.history_request_counter.fetch_add(1));
}

bool engine_link_has_history(const EngineClient& c) {
  auto f = engine_link_features(c);
  return std::find(f.begin(), f.end(), "history") != f.end();
}

bool engine_link_history_refresh(EngineClient& c) {
  if (!engine_link_current_connection(c) || !engine_link_has_history(c)) return false;
  // True means the send reported no failure, not that the engine has refreshed anything.
  return !engine_link_send(c, std::nullopt, protocol::client::HistoryRefresh{engine_link_history_request_id(c)});
}

namespace {
void history_refresh_log(const std::string& agent_id, const std::string& session_id, bool sent) {
  kit::info("agent_remove.history_refresh").kv("agent", agent_id).kv("session", session_id)
      .kv("outcome", sent ? "sent" : "notSent");
}
}  // namespace

bool history_refresh_after_remove(const ClientRef& c, const std::string& agent_id, const std::string& session_id) {
  // A null client counts as not sent and is still logged.
  bool sent = c && engine_link_history_refresh(*c);
  history_refresh_log(agent_id, session_id, sent);
  return sent;
}

bool history_refresh_after_remove_spawn(ClientRef c, std::string agent_id, std::string session_id) {
  try {
    // The thread may outlive this call, so it owns its client reference and copies of both ids.
    // The ids are copied, not moved, because the catch below still logs them if the thread cannot
    // start.
    std::thread([c = std::move(c), agent_id, session_id] {
      detail::set_thread_name("history-refresh");
      (void)history_refresh_after_remove(c, agent_id, session_id);
    }).detach();
    // Only says the thread started; whether the refresh was sent appears in the log.
    return true;
  } catch (const std::system_error&) {
    history_refresh_log(agent_id, session_id, false);
    return false;
  }
}

}  // namespace quorrin::engine_link
