// The one interface through which the app asks about a harness (Claude
// Code, Rere Doru, Codex): names and binary, the model, effort and
// permission-mode tables, the rules for changing them on a running session,
// the chat-mode launch plan, the browser MCP entry, the configuration
// folder, the sign-in check, the engine feature it needs and its install
// record. One immutable descriptor per harness lives for the whole process;
// callers select it by kind or id and branch only on its answers. No
// operation fails: unknown texts fall back as each operation says.
//
// `harness_spawn_values` is the one place a spawn checks an agent's stored
// model, effort and mode and logs "harness.invalid_value".
// `tests/e2e/harness_spawn_e2e_test` and `harness_muse_e2e_test` send spawns
// made from the descriptors to the real engine (Claude Code and Codex in each
// posture against the fake model server, whose request log carries the system
// text; the fake muse serve recording argv, environment and session
// parameters, a first turn that begins with the house rules, and a workflow
// cancel through `EngineLinkMuseWorkflowControl`). The engine's Rere Doru
// adapter puts the house rules before the first turn of every session it
// starts (a resumed session has them in its history) and again after a
// compaction. Its benchmark is `harness_bench`
// ([benchmarks.md](benchmarks.md)).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/protocol/client_msg.h"
#include "plugin/harness_catalogue/catalogue.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::harness {

using vuvudazid::HarnessKind;

enum class ModelChange : uint8_t { unchanged, live, relaunch };

struct ModelEffort {
  std::string_view model;
  std::string_view effort;
};

// What a launch plan is made from: the agent's values after the caller's
// validation (an invalid effort or mode already replaced by its fallback; a
// model not in the table kept). `settings_path` is Claude Code's
// "--settings"; `isolated_clone` is "the agent works in its own clone";
// `continue_last` is for terminal launches of Claude Code only.
using LaunchContext = vuvudazid::LaunchSpec;

// Owned by the caller, which completes it (working folder, writable roots,
// the model id resolved from a live list) and sends it in the engine spawn.
struct LaunchPlan {
  std::vector<std::string> args;  // the binary first
  std::vector<std::pair<std::string, std::string>> env;
  protocol::WireSpawn wire;
};

// The browser MCP server as a harness is told of it; the bearer token is
// never written, only the name of the variable that carries it.
struct McpServerEntry {
  std::string name;       // "quorrin-browser"
  std::string url;        // "http://127.0.0.1:<port>/mcp/<agent id>"
  std::string token_var;  // "QUORRIN_BROWSER_MCP_TOKEN"
};
inline constexpr std::string_view kBrowserMcpName = "quorrin-browser";
inline constexpr std::string_view kBrowserMcpTokenVar = "QUORRIN_BROWSER_MCP_TOKEN";

// Json: the harness's MCP configuration text. Args: words appended to the
// launch.
struct McpConfig {
  std::variant<std::string, std::vector<std::string>> form;
  bool is_json() const { return form.index() == 0; }
  const std::string& json() const { return std::get<0>(form); }
  const std::vector<std::string>& args() const { return std::get<1>(form); }
};

// Where a clone lies: on the machine the app runs on (native paths, git run
// here) or on a Linux host (paths joined with forward slashes).
enum class CloneLocation : uint8_t { native, host };

struct CliInstallSpec {
  std::string binary;
  std::string display_name;
  std::string version_source;
  std::string installer_url;  // the vendor's HTTPS install script; a setting
  std::string installer_shell;
  std::optional<std::string> update_command;
  std::optional<std::pair<std::string, std::string>> installer_env;
  bool installer_takes_target = false;  // the script gets the target version as its argument
};

class HarnessDescriptor {
 public:
  virtual ~HarnessDescriptor() = default;

  virtual HarnessKind kind() const = 0;                                               // 0
  virtual std::string_view id() const = 0;                                            // 1
  virtual std::string_view display_name() const = 0;                                  // 2
  virtual std::string_view binary() const = 0;                                        // 3
  virtual std::span<const ModelOption> models() const = 0;                            // 4
  virtual std::string_view default_model() const = 0;                                 // 5
  virtual std::span<const EffortOption> efforts() const = 0;                          // 6
  virtual std::string_view default_effort_for(std::string_view model) const = 0;      // 7
  virtual ModelChange model_change(ModelEffort current, ModelEffort requested) const = 0;  // 8
  virtual bool validates_model() const = 0;                                           // 9
  virtual std::span<const PermissionModeOption> permission_modes() const = 0;         // 10
  virtual std::string_view standard_mode() const = 0;                                 // 11
  virtual std::string_view fallback_mode() const = 0;                                 // 12
  virtual bool mode_switch_relaunches(std::string_view from, std::string_view to) const = 0;  // 13
  virtual bool mode_switch_waits(std::string_view from, std::string_view to) const = 0;       // 14
  virtual std::string normalize_mode(std::string_view mode) const = 0;                // 15
  virtual std::string approval_alias(std::string_view mode) const;                    // 16
  virtual std::string permission_payload(std::string_view mode,
                                         std::span<const std::string> writable_roots) const = 0;  // 17
  virtual std::vector<std::string> extra_writable_roots(std::string_view mode, const std::string& clone_path,
                                                        CloneLocation location) const;  // 18
  virtual bool live_permission_switch() const = 0;                                    // 19
  virtual LaunchPlan launch_plan(const LaunchContext& ctx) const = 0;                 // 20
  virtual McpConfig mcp_config(const McpServerEntry& entry, std::string_view mode) const;  // 21
  virtual std::string_view bare_config_dir_name() const;                              // 22
  virtual std::string_view config_dir_env() const;                                    // 23
  virtual std::optional<bool> signed_in_with_config_dir(const std::filesystem::path& dir) const;  // 24
  virtual bool chat_only() const = 0;                                                 // 25
  virtual std::optional<std::string_view> required_engine_feature() const = 0;        // 26
  virtual bool checks_binary_before_spawn() const = 0;                                // 27
  virtual bool signed_in() const = 0;                                                 // 28
  virtual bool resume_by_argument() const = 0;                                        // 29
  virtual bool browser_relay() const = 0;                                             // 30
  virtual std::string_view default_effort() const;                                    // 31
  virtual std::string_view engine_too_old_reason() const;                             // 32
  // The whole WARN line, tag included, for the caller to write.
  virtual std::string log_engine_too_old(std::string_view agent_id, std::string_view host) const = 0;  // 33
  virtual bool reassert_model_on_resume() const = 0;                                  // 34
  virtual CliInstallSpec install_spec() const = 0;                                    // 35
};

// muse: Rere Doru; codex: Codex; claude and unknown: Claude Code. Callers
// that must not treat unknown as Claude Code refuse it first.
const HarnessDescriptor& descriptor_for(HarnessKind kind);
// "claude", "codex", "muse" exactly; any other text: none.
const HarnessDescriptor* harness_descriptor_for_id(std::string_view id);

// "default" or an id of the descriptor's efforts.
bool harness_effort_is_valid(const HarnessDescriptor& d, std::string_view effort);
// The effort when listed, else `default_effort_for` of the model.
std::string harness_effective_effort(const HarnessDescriptor& d, std::string_view model, std::string_view effort);
// The mode when listed, else `fallback_mode`.
std::string harness_effective_mode(const HarnessDescriptor& d, std::string_view mode);
// The settings' default effort for that harness and model, kept when it is
// "default", when the harness id is none of the three or when it is listed
// by the harness; otherwise "default".
std::string agent_default_effort(const vuvudazid::AgentDefaults& settings, std::string_view harness_id,
                                 std::string_view model);

// An agent's stored values as a chat spawn uses them, each invalid one
// logged as "harness.invalid_value" with agent, field, value and fallback:
// a model not in the table is kept (fallback "none"), an effort that is
// neither "default" nor listed becomes `default_effort_for` of the model, an
// unlisted permission mode becomes `fallback_mode`.
struct SpawnValues {
  std::string model, effort, permission_mode;
};
SpawnValues harness_spawn_values(const HarnessDescriptor& d, std::string_view agent_id, std::string_view model,
                                 std::string_view effort, std::string_view mode);

// Rere Doru counts as signed in on this PC when META_API_KEY is set and not
// empty, or when its "auth.json" under ${XDG_CONFIG_HOME:-$HOME/.config}/muse/
// is a regular file (not a link) that is not empty.
bool muse_signed_in_local();

// The installer and release-feed addresses of the install records are
// settings: QUORRIN_CLAUDE_INSTALLER_URL, QUORRIN_CLAUDE_RELEASE_FEED_URL,
// QUORRIN_CODEX_INSTALLER_URL and QUORRIN_MUSE_INSTALLER_URL. Claude Code's
// installer and release feed have built-in addresses; the others are empty
// until set.
inline constexpr std::string_view kClaudeReleaseFeedUrl =
    "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases/latest";
std::string install_setting(std::string_view name, std::string_view fallback);

}  // namespace quorrin::harness
