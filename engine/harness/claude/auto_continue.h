// Turn state and auto-continue of a Claude Code child. When the CLI ends a
// turn on a usage limit, the state arms a timer for shortly after the
// announced reset; the timer then sends "continue" (or the user's messages
// deferred meanwhile) unless the child is gone, a turn runs, or the
// setting (explicit per child, else the Claude settings files) says off.
// It gives up after five continues in a row. Every change is announced to
// the app as an event of type "vuvudazid_auto_continue".
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/cell.h"
#include "engine/child/harness.h"
#include "engine/harness/claude/state.h"
#include "engine/protocol/server_msg.h"

namespace boost::asio {
class io_context;
}

namespace quorrin::claude {

// Where the adapter's engine messages for the agent go (its hub). Never waits.
using child::Publish;

enum class AutoResumeSetting : uint8_t { off = 0, on = 1, unset = 2 };

struct ArmedTimer {
  uint64_t fire_at_ms = 0;
  uint64_t resets_at_ms = 0;
  uint64_t generation = 0;
};

struct DeferredMessage {
  std::string uuid;
  std::string line;  // the complete stdin line
  std::string text;  // shown to the user
  std::optional<std::string> message_id;
  uint64_t at_ms = 0;
};

inline constexpr size_t kDeferredMax = 50;
inline constexpr uint32_t kConsecutiveMax = 5;
inline constexpr uint64_t kDefaultAutoContinueDelayMs = 60000;

struct AutoContinueState {
  std::optional<uint64_t> resets_at_ms;
  std::optional<ArmedTimer> armed_timer;
  std::vector<DeferredMessage> deferred;
  uint64_t delay_after_reset_ms = kDefaultAutoContinueDelayMs;
  uint64_t min_delay_ms = kDefaultAutoContinueDelayMs;
  uint64_t arm_seq = 0;
  uint32_t consecutive = 0;
  bool limit_error_seen = false;
  bool result_waiting = false;
  bool resumes = true;
  AutoResumeSetting setting = AutoResumeSetting::unset;
};

struct Observation {
  enum class Kind : uint8_t { nothing, armed, gave_up } kind = Kind::nothing;
  ArmedTimer timer;
};

// From the child's environment overrides: QUORRIN_TILLERD_AUTO_CONTINUE_DELAY_MS
// and QUORRIN_TILLERD_AUTO_RESUME.
AutoContinueState auto_continue_new(const child::EnvMap& env);
std::optional<uint64_t> parse_delay_ms(std::string_view text);

Observation auto_continue_observe(AutoContinueState& s, const boost::json::value& record, uint64_t now_ms);
// "resetsAt" (seconds, > 0, finite) in milliseconds.
std::optional<uint64_t> rate_limit_resets_at_ms(const boost::json::value& info);

// The armed value (with "autoResume") or the bare idle value.
boost::json::value auto_continue_status_event(const AutoContinueState& s);
boost::json::value auto_continue_idle_value(const std::vector<std::string>& sent,
                                            const std::vector<std::string>& dropped);
bool auto_continue_pending(const AutoContinueState& s);

// The fixed places the settings lookup reads; tests point them elsewhere.
struct AutoContinueTimings {
  std::filesystem::path managed_settings = "/etc/claude-code/managed-settings.json";
  // Longest sleep of the timer between looks at the child.
  std::chrono::milliseconds check_slice{20000};
};

// "autoContinueAtUsageLimit" from the managed, project-local, project and
// user settings files, first boolean wins; true when none decides.
bool claude_settings_auto_continue(const std::filesystem::path& managed_settings, const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& claude_config_dir);

// What the timer and the setting resolution need of one child.
struct AutoContinueContext {
  std::string agent_id;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> claude_config_dir;
  AutoContinueTimings timings;
  child::SharedCell<AutoContinueState> auto_continue;
  child::SharedFlag alive;
  child::SharedFlag releasing;
  child::SharedCell<RemoteControl> remote_control;
  child::SharedCell<std::optional<uint64_t>> turn_clock;
  std::shared_ptr<child::StdinQueue> stdin_queue;
  Publish publish;
};

// One user line with its turn bookkeeping: locks remote_control, then
// turn_clock; on success starts the turn clock (if not running) and marks
// the turn live. Fails with ChildBusy (queue full) or "child stdin is closed".
std::expected<void, child::ChildError> claude_stdin_send(child::Cell<RemoteControl>& remote_control,
                                                  child::Cell<std::optional<uint64_t>>& turn_clock,
                                                  child::StdinQueue& stdin_queue, std::string line);

// Takes the auto_continue lock itself: the caller must not hold it.
bool auto_continue_enabled(const AutoContinueContext& ctx);

// After the stdout task has handled and forwarded the record.
void auto_continue_on_observation(boost::asio::io_context& io, const AutoContinueContext& ctx, const Observation& obs);

// The explicit per-child setting (none: unset); publishes the armed status.
void auto_continue_set_setting(const AutoContinueContext& ctx, std::optional<bool> enabled);

// A user message meeting the state: while a timer is armed it is deferred
// (or refused when 50 wait already); otherwise the state counts the user's
// turn (a new generation, no continues yet) and the caller sends the line.
enum class DeferOutcome : uint8_t { not_armed, deferred, full };
struct DeferResult {
  DeferOutcome outcome = DeferOutcome::not_armed;
  size_t count = 0;
  std::optional<boost::json::value> status;
};
DeferResult auto_continue_defer_or_count(child::Cell<AutoContinueState>& cell, DeferredMessage msg);

}  // namespace quorrin::claude
