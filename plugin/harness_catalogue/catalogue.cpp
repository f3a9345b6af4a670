/*
 * Holds the picker tables as constexpr arrays and answers lookups on them by comparing harness and
 * model ids as exact text. The span getters, the default model and the mode normaliser share one
 * pattern: "muse" and "codex" are tested first and anything else falls through to the Claude Code
 * answer. Nothing here fails; unknown input ends in a fallback value.
 */
#include "plugin/harness_catalogue/catalogue.h"

#include <algorithm>
#include <array>

namespace quorrin::harness {

namespace {

constexpr std::string_view kImprovement = "Your content may be used for product improvement";

// The row count is part of the type: an extra row does not compile, but a row removed without
// lowering the count leaves an empty option at the end.
constexpr std::array<ModelOption, 3> kClaudeModels{{
    {"fable", "Fable", "Most capable", std::nullopt},
    {"opus", "Opus", "Strong, cheaper", std::nullopt},
    {"sonnet", "Sonnet", "Fastest, cheapest", std::nullopt},
}};
// The last two rows share a label, so only the "Full" badge tells them apart on screen; code has
// to go by the id.
constexpr std::array<ModelOption, 3> kMuseModels{{
    {"muse-spark-1.3", "Muse Spark 1.3", kImprovement, std::nullopt},
    {"muse-wonder-1.0", "Muse Wonder 1.0", kImprovement, std::nullopt},
    {"muse-wonder-full-1.0", "Muse Wonder 1.0", kImprovement, "Full"},
}};
constexpr std::array<ModelOption, 4> kCodexModels{{
    {"sol", "Sol", "Latest workhorse for coding and everyday work", std::nullopt},
    {"luna", "Luna", "Fast and affordable for easier tasks", std::nullopt},
    {"astra", "Astra", "Frontier intelligence for the most demanding work", std::nullopt},
    {"terra", "Terra", "Balanced model for straightforward work", std::nullopt},
}};

constexpr std::array<EffortOption, 5> kClaudeEfforts{{
    {"low", "Low", "Fastest, least thorough"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slowest, most thorough"},
}};
constexpr std::array<EffortOption, 6> kMuseEfforts{{
    {"minimal", "Minimal", "Fastest, least thorough"},
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slowest, most thorough"},
}};
constexpr std::array<EffortOption, 6> kCodexEfforts{{
    {"low", "Low", "Fast"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "More thorough"},
    {"xhigh", "Extra high", "Slower, very thorough"},
    {"max", "Max", "Slower, exhaustive"},
    {"ultra", "Ultra", "Slowest, exhaustive"},
}};

// The three trailing flags are positional: relaunch, unsandboxed, hidden. The bypass row has no
// shortcut key and is hidden, yet it stays in the table and so in the span handed out.
constexpr std::array<PermissionModeOption, 4> kClaudeModes{{
    {"1", "Default", "auto", "Auto", "Claude handles permission decisions", false, false, false},
    {"2", std::nullopt, "default", "Manual", "Always ask before making changes", false, false, false},
    {"3", std::nullopt, "acceptEdits", "Accept edits", "Automatically accept all file edits", false, false, false},
    {std::nullopt, std::nullopt, "bypassPermissions", "Bypass permissions", "", true, true, true},
}};
// The first and last rows set relaunch, so moving between "askMe" and "auto" is the only change
// here that needs no new process.
constexpr std::array<PermissionModeOption, 4> kMuseModes{{
    {"1", std::nullopt, "readOnly", "Read only", "Reads files only", true, false, false},
    {"2", std::nullopt, "askMe", "Ask me",
     "Edits vuvudazid files; asks before protected writes, new network targets and other restricted actions", false,
     false, false},
    {"3", std::nullopt, "auto", "Auto", "Same access as Ask me; an AI reviewer decides eligible requests", false, false,
     false},
    {"4", std::nullopt, "unrestricted", "Unrestricted", "No sandbox and no approval prompts", true, true, false},
}};
constexpr std::array<PermissionModeOption, 4> kCodexModes{{
    {"1", std::nullopt, "ask", "Ask for approval",
     "Read and edit vuvudazid files and run commands, with approval required for internet access or edits outside the "
     "vuvudazid",
     false, false, false},
    {"2", std::nullopt, "autoReview", "Approve for me", "Only ask for actions detected as potentially unsafe", false,
     false, false},
    {"3", std::nullopt, "fullAccess", "Full Access",
     "Use with caution: Codex can edit files outside this vuvudazid and access the internet without approval", false,
     true, false},
    {"4", std::nullopt, "autonomous", "Autonomous", "Edits this clone and uses the network without asking. Sandboxed.",
     false, false, false},
}};

// Hidden rows count as listed too, and the id must match in full, case included.
bool listed(std::span<const PermissionModeOption> modes, std::string_view mode) {
  return std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == mode; });
}

}  // namespace

// The spans point into arrays of static storage, so callers may keep them for the life of the
// program.
std::span<const ModelOption> catalogue_models(std::string_view harness_id) {
  if (harness_id == "muse") return kMuseModels;
  if (harness_id == "codex") return kCodexModels;
  return kClaudeModels;
}

std::span<const EffortOption> catalogue_efforts(std::string_view harness_id) {
  if (harness_id == "muse") return kMuseEfforts;
  if (harness_id == "codex") return kCodexEfforts;
  return kClaudeEfforts;
}

std::span<const PermissionModeOption> catalogue_permission_modes(std::string_view harness_id) {
  if (harness_id == "muse") return kMuseModes;
  if (harness_id == "codex") return kCodexModes;
  return kClaudeModes;
}

// Each answer has to be an id from the same harness's model table; nothing ties the two together,
// so renaming a row means changing it here as well. The default need not be the first row: "opus"
// is the second.
std::string_view catalogue_default_model(std::string_view harness_id) {
  if (harness_id == "muse") return "muse-spark-1.3";
  if (harness_id == "codex") return "sol";
  return "opus";
}

// A kept mode is returned as the caller's own view, so the result lives no longer than the text
// passed in; only the fallbacks are literals. For "muse", "unrestricted" comes back unchanged
// while "acceptEdits" becomes "askMe".
std::string_view catalogue_normalize_mode(std::string_view harness_id, std::string_view mode) {
  auto modes = catalogue_permission_modes(harness_id);
  if (harness_id == "muse") return listed(modes, mode) ? mode : "askMe";
  if (harness_id == "codex") return listed(modes, mode) ? mode : "ask";
  // A stored bypass never survives a reload: it has to be chosen again.
  // "plan" is no picker entry but a mode Claude Code itself may be left in.
  if (mode == "default" || mode == "acceptEdits" || mode == "plan") return mode;
  // "auto" itself also arrives here, as do the empty text and the modes of other harnesses.
  return "auto";
}

// Only the bare lower-case alias matches; "Opus" or a longer model name containing it gives other.
ClaudeModelAlias claude_model_alias_parse(std::string_view model) {
  if (model == "opus") return ClaudeModelAlias::opus;
  if (model == "sonnet") return ClaudeModelAlias::sonnet;
  if (model == "fable") return ClaudeModelAlias::fable;
  return ClaudeModelAlias::other;
}

// "fable" shares "high" with unknown text, so a new alias gets "high" until it is named here.
std::string_view claude_default_effort_for(std::string_view model) {
  auto a = claude_model_alias_parse(model);
  return a == ClaudeModelAlias::opus || a == ClaudeModelAlias::sonnet ? "medium" : "high";
}

}  // namespace quorrin::harness
