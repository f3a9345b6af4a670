// The replay snapshots of agent notifications: the last notification of a
// kind that a harness sent, kept per agent with the engine time it was
// observed, and the copies a new subscriber is sent before live events.
// The agent registry owns the slots and holds the agent's lock while these
// copy them; the copies are independent of the slots.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::store {

struct ObservedNotification {
  boost::json::value value;
  uint64_t observed_at = 0;  // ms since the Unix epoch
};

struct UserSlot {
  boost::json::value value;
  std::optional<std::string> text;  // recorded beside the value
};

struct WorkflowSlot {
  ObservedNotification notification;
  std::optional<boost::json::value> progress;
};

struct TasksSlot {
  std::optional<boost::json::value> leading;
  std::map<std::string, ObservedNotification> records;  // ascending key order
};

// A copy carrying "quorrin_observed_at_ms" when it is an object (an
// existing member keeps its place and takes the new value).
boost::json::value observed_copy(const ObservedNotification& n);

// Nothing when empty, or when the recorded text equals `text`.
std::optional<boost::json::value> replay_user(const std::optional<UserSlot>& slot, std::string_view text);

struct WorkflowReplay {
  boost::json::value notification;
  std::optional<boost::json::value> progress;
};
std::optional<WorkflowReplay> replay_workflow(const std::optional<WorkflowSlot>& slot);
std::optional<boost::json::value> replay_muse_workflow(bool is_muse, const std::optional<ObservedNotification>& slot);
// The leading value (unstamped) then every record in key order; nothing at
// all when there are no records.
std::vector<boost::json::value> replay_tasks(const TasksSlot& slot);

// The context-usage notification made up for a Rere Doru session.
boost::json::value muse_context_usage(std::string_view session_id, uint64_t input_tokens, uint64_t output_tokens);

}  // namespace quorrin::store
