/*
 * Turns stored slots into independent JSON values: an empty slot gives nothing, and a filled one
 * gives a copy that leaves the slot unchanged. Workflow notifications and task records pass
 * through observed_copy, while user values, workflow progress and the leading task value go out
 * without a time. There is no lock here, so the slots must not change during a call.
 */
#include "engine/store/replay.h"

#include <limits>

namespace quorrin::store {

boost::json::value observed_copy(const ObservedNotification& n) {
  boost::json::value out = n.value;
  if (out.is_object()) out.get_object().insert_or_assign("quorrin_observed_at_ms", n.observed_at);
  return out;
}

std::optional<boost::json::value> replay_user(const std::optional<UserSlot>& slot, std::string_view text) {
  if (!slot) return std::nullopt;
  // A slot without recorded text has nothing to compare and is replayed.
  if (slot->text && *slot->text == text) return std::nullopt;
  return slot->value;
}

std::optional<WorkflowReplay> replay_workflow(const std::optional<WorkflowSlot>& slot) {
  if (!slot) return std::nullopt;
  return WorkflowReplay{observed_copy(slot->notification), slot->progress};
}

std::optional<boost::json::value> replay_muse_workflow(bool is_muse, const std::optional<ObservedNotification>& slot) {
  if (!is_muse || !slot) return std::nullopt;
  return observed_copy(*slot);
}

std::vector<boost::json::value> replay_tasks(const TasksSlot& slot) {
  std::vector<boost::json::value> out;
  if (slot.records.empty()) return out;
  out.reserve(slot.records.size() + 1);
  if (slot.leading) out.push_back(*slot.leading);
  for (const auto& [key, n] : slot.records) out.push_back(observed_copy(n));
  return out;
}

boost::json::value muse_context_usage(std::string_view session_id, uint64_t input_tokens, uint64_t output_tokens) {
  // Saturates instead of wrapping. The test subtracts because the sum itself could overflow: with
  // an output of 2 the limit is the maximum minus 2, and a larger input gives the maximum.
  uint64_t used = input_tokens > std::numeric_limits<uint64_t>::max() - output_tokens
                      ? std::numeric_limits<uint64_t>::max()
                      : input_tokens + output_tokens;
  boost::json::object params;
  params.emplace("sessionId", session_id);
  params.emplace("usedTokens", used);
  boost::json::object o;
  o.emplace("jsonrpc", "2.0");
  o.emplace("method", "session/contextUsage");
  o.emplace("params", std::move(params));
  return o;
}

}  // namespace quorrin::store
