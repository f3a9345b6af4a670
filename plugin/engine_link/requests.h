// The waiting side of requests that an engine answers later among its other
// frames: the requester registers a slot (requesters of one key share it),
// sends, and waits with a time-out of its own; the dispatcher fills the slot.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "engine/protocol/client_msg.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/errors.h"
#include "plugin/engine_link/send.h"

namespace quorrin::engine_link {

template <class T>
std::expected<T, Failure> engine_link_request(EngineClient& c, Locked<SlotTable<T>>& table, const std::string& key,
                                                std::optional<std::string_view> agent, const protocol::ClientMsg& msg,
                                                std::chrono::steady_clock::duration timeout,
                                                std::string_view timeout_word) {
  std::shared_ptr<WaitSlot<T>> slot;
  bool first = false;
  table.with([&](auto& t) {
    auto& s = t[key];
    if (!s) {
      s = std::make_shared<WaitSlot<T>>();
      first = true;
    }
    slot = s;
  });
  auto withdraw = [&] {
    table.with([&](auto& t) {
      if (auto it = t.find(key); it != t.end() && it->second == slot) t.erase(it);
    });
  };
  if (first) {
    if (auto err = engine_link_send(c, agent, msg)) {
      withdraw();
      return std::unexpected(*err);
    }
  }
  if (auto v = slot->wait_for(timeout)) return std::move(*v);
  withdraw();
  return std::unexpected(link_error(std::string(timeout_word)));
}

// The number of agent children the engine finds in a path.
std::expected<uint64_t, Failure> engine_link_children_probe(EngineClient& c, const std::string& path,
                                                              std::chrono::steady_clock::duration timeout);
inline constexpr std::chrono::seconds kCodexConfigWait{15};
// A Codex agent's configuration through its engine: the reply's value, or
// the engine's error text, "codexConfigTimeout" or the send error.
std::expected<boost::json::value, std::string> engine_link_codex_config(
    EngineClient& c, std::string_view agent, protocol::CodexConfigOp op,
    std::chrono::steady_clock::duration wait = kCodexConfigWait);

// "history-", this process's id, "-" and the client's next request number.
std::string engine_link_history_request_id(EngineClient& c);
// Whether the engine offers its history index.
bool engine_link_has_history(const EngineClient& c);
// Asks the engine to index its transcripts again; true when that was sent.
// Nothing is sent to an engine without a connection or without history.
bool engine_link_history_refresh(EngineClient& c);
// After an agent's removal, on a thread of its own ("history-refresh"): the
// refresh asked of its host's engine (none: no link), and the line
// "agent_remove.history_refresh agent=… session=… outcome=sent|notSent".
// The body answers whether it was sent; the spawn whether the thread started
// (when it did not, the line says "notSent").
bool history_refresh_after_remove(const ClientRef& c, const std::string& agent_id, const std::string& session_id);
bool history_refresh_after_remove_spawn(ClientRef c, std::string agent_id, std::string session_id);

}  // namespace quorrin::engine_link
