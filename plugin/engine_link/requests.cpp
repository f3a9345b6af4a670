#include "plugin/engine_link/requests.h"

namespace quorrin::engine_link {

std::expected<uint64_t, LinkError> engine_link_children_probe(EngineClient& c, const std::string& path,
                                                              std::chrono::steady_clock::duration timeout) {
  return engine_link_request<uint64_t>(c, c.children_probe_waiters, path, std::nullopt,
                                       protocol::client::ChildrenByPath{path}, timeout, "requestTimeout");
}

std::expected<protocol::ServerMsg, LinkError> engine_link_history_query(EngineClient& c, std::string query,
                                                                        uint32_t limit,
                                                                        std::chrono::steady_clock::duration timeout) {
  std::string id = "history-" + std::to_string(c.history_request_counter.fetch_add(1) + 1);
  return engine_link_request<protocol::ServerMsg>(c, c.history_reply_slots, id, std::nullopt,
                                                  protocol::client::HistoryQuery{id, std::move(query), {}, limit},
                                                  timeout, "requestTimeout");
}

}  // namespace quorrin::engine_link
