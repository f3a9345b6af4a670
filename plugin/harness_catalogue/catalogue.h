// The built-in model, effort and permission-mode tables of the three
// harnesses, in picker order, and the few pure facts about them that the
// document layer needs too (a harness's default model, Claude Code's model
// aliases and terminal default effort, the canonical form of a stored mode).
// Constant data: no allocation, no state, any thread. The harness
// descriptors hand these tables out; nothing else keeps a copy.
//
// Two libraries. `quorrin_harness_catalogue` (`catalogue`) is constant data
// with no dependency: the model, effort and permission-mode tables in picker
// order, each harness's default model, the canonical form of a stored mode
// and Claude Code's model aliases. The document layer links it, so
// `vuvudazid/launch` (`harness_default_model`, the aliases and terminal
// default effort of `launch_claude_args`) and the mode decay of
// `vuvudazid/rules` read the one copy. `quorrin_harness` holds everything
// else and builds on the document, the protocol's spawn wires, the agents
// records, the transports and the engine link.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorrin::harness {

struct ModelOption {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::optional<std::string_view> badge;
};

struct EffortOption {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};

struct PermissionModeOption {
  std::optional<std::string_view> key;  // the picker's shortcut, "1" to "4"
  std::optional<std::string_view> badge;
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool relaunch = false;     // entered or left only by a new harness process
  bool unsandboxed = false;  // no sandbox and no approval prompts
  bool hidden = false;       // not offered in the picker
};

// Tables by harness id ("claude", "muse", "codex"); any other id gets
// Claude Code's, as the unknown kind does.
std::span<const ModelOption> catalogue_models(std::string_view harness_id);
std::span<const EffortOption> catalogue_efforts(std::string_view harness_id);
std::span<const PermissionModeOption> catalogue_permission_modes(std::string_view harness_id);
std::string_view catalogue_default_model(std::string_view harness_id);

// The canonical form of a stored permission mode: Claude Code keeps its
// listed modes but turns "bypassPermissions" (and any unknown text) into
// "auto"; Codex keeps its listed modes, else "ask"; Rere Doru keeps its
// listed modes, else "askMe".
std::string_view catalogue_normalize_mode(std::string_view harness_id, std::string_view mode);

// Claude Code's "--model" aliases.
enum class ClaudeModelAlias : unsigned char { opus, sonnet, fable, other };
ClaudeModelAlias claude_model_alias_parse(std::string_view model);
// "medium" for opus and sonnet, "high" for every other model text.
std::string_view claude_default_effort_for(std::string_view model);

}  // namespace quorrin::harness
