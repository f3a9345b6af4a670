// The Claude Code command line and environment of one agent launch, in a
// tmux pane (terminal mode) or under the engine (chat mode), and the model,
// effort and UI mode a new agent takes from the agent defaults. Pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

struct LaunchSpec {
  std::string agent_id;
  std::string project_id;
  std::string model;
  std::string effort;
  std::string permission_mode;
  std::optional<std::filesystem::path> settings_path;
  std::optional<std::string> remote_host;
  std::optional<std::string> resume_session_id;
  uint16_t port_base = 0;
  bool isolated_clone = false;
  bool continue_last = false;
  bool chat_mode = false;
  std::optional<bool> chrome;
};

// The system-prompt add-on text of a launch; the harness catalogue builds it.
using PromptAddons = std::function<std::string(const LaunchSpec&)>;

// Empty unless the kind is claude. The add-on text follows
// "--append-system-prompt".
std::vector<std::string> launch_claude_args(HarnessKind kind, const LaunchSpec& spec, const PromptAddons& addons);
// Empty unless the kind is claude and the launch is in chat mode.
std::vector<std::pair<std::string, std::string>> launch_claude_env(HarnessKind kind, const LaunchSpec& spec);

struct ClaudeChoice {
  std::string model;
  std::string effort;
  UiMode ui_mode = UiMode::gui;
};
ClaudeChoice launch_claude_model_alias(const AgentDefaults& d);

// A harness's own default model ("opus", "sol", "muse-spark-1.3"), from the
// harness catalogue.
std::string harness_default_model(std::string_view harness_id);
std::string launch_default_model(const AgentDefaults& d, std::string_view harness_id);
std::string launch_default_effort(const AgentDefaults& d, std::string_view harness_id, std::string_view model);

// Milliseconds from start to end ("0" when the end is earlier), "-" when
// either is unknown.
std::string vuvudazid_spawn_timeline_ms(std::optional<std::chrono::steady_clock::time_point> start,
                                        std::optional<std::chrono::steady_clock::time_point> end);

}  // namespace quorrin::vuvudazid
