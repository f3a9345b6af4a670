/*
 * Turns a launch specification into the command line and environment of a child process, and picks
 * the default model and effort for a harness. Arguments and environment go together: a chat child
 * gets an effort flag when one was chosen and otherwise relies on the variable set by
 * launch_claude_env. Saved per-harness and per-model choices come before the built-in defaults.
 */
#include "plugin/vuvudazid/launch.h"

#include "plugin/harness_catalogue/catalogue.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::vuvudazid {

namespace {

// The "--model" alias of a model text.
std::optional<std::string_view> claude_alias(std::string_view model) {
  if (harness::claude_model_alias_parse(model) == harness::ClaudeModelAlias::other) return std::nullopt;
  return model;
}

// Default and Unknown both count as no choice, so an unreadable effort text is never passed on.
bool explicit_effort(Effort e) { return e != Effort::Default && e != Effort::Unknown; }

// The mode Claude Code starts in. A terminal continues the thread in the
// thread's own mode (bypass included); a chat child always starts in auto
// and is given its mode over its control channel (bypass as its flag).
std::string_view start_mode(const LaunchSpec& spec) {
  if (spec.chat_mode) return "auto";
  switch (vuvudazid_parse_permission_mode(spec.permission_mode)) {
    case ClaudePermissionMode::default_: return "default";
    case ClaudePermissionMode::acceptEdits: return "acceptEdits";
    case ClaudePermissionMode::plan: return "plan";
    case ClaudePermissionMode::bypassPermissions: return "bypassPermissions";
    case ClaudePermissionMode::auto_:
    case ClaudePermissionMode::unknown: break;
  }
  return "auto";
}

}  // namespace

std::vector<std::string> launch_claude_args(HarnessKind kind, const LaunchSpec& spec, const PromptAddons& addons) {
  if (kind != HarnessKind::claude) return {};
  std::vector<std::string> args = {"claude", "--permission-mode", std::string(start_mode(spec))};
  bool resumed_or_continued = false;
  if (!spec.chat_mode) {
    if (spec.resume_session_id) {
      // Goes right after the program name, ahead of the permission mode. An explicit session wins
      // over continue_last.
      args.insert(args.begin() + 1, {"--resume", *spec.resume_session_id});
      resumed_or_continued = true;
    } else if (spec.continue_last) {
      args.insert(args.begin() + 1, "--continue");
      resumed_or_continued = true;
    }
  }
  auto alias = claude_alias(spec.model);
  // A resumed thread gets no model flag. The session id is tested as well because in chat mode
  // resumed_or_continued stays false even when a session is resumed below.
  if (!resumed_or_continued && !spec.resume_session_id && alias) {
    args.emplace_back("--model");
    args.emplace_back(*alias);
  }
  Effort e = vuvudazid_parse_effort(spec.effort);
  if (explicit_effort(e)) {
    args.emplace_back("--effort");
    args.push_back(spec.effort);
  } else if (!spec.chat_mode) {
    args.emplace_back("--effort");
    args.emplace_back(harness::claude_default_effort_for(spec.model));
  }
  // Arguments are passed on as UTF-8 text, so a path that is not valid UTF-8 leaves the flag out
  // instead of failing the launch.
  if (spec.settings_path && valid_utf8(spec.settings_path->native())) {
    args.emplace_back("--settings");
    args.push_back(spec.settings_path->string());
  }
  args.emplace_back("--append-system-prompt");
  args.push_back(addons ? addons(spec) : std::string());
  if (spec.chat_mode) {
    for (const char* a : {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                          "--include-partial-messages", "--permission-prompt-tool", "stdio", "--prompt-suggestions"})
      args.emplace_back(a);
    // Chat mode resumes by id alone; continue_last has no effect there.
    if (spec.resume_session_id) {
      args.emplace_back("--resume");
      args.push_back(*spec.resume_session_id);
    }
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> launch_claude_env(HarnessKind kind, const LaunchSpec& spec) {
  if (kind != HarnessKind::claude || !spec.chat_mode) return {};
  bool expl = explicit_effort(vuvudazid_parse_effort(spec.effort));
  // An explicit effort already went out as a flag, so the variable is set to empty; without one it
  // says "auto".
  return {{"CLAUDE_CODE_EFFORT_LEVEL", expl ? "" : "auto"}, {"DISABLE_AUTOUPDATER", "1"}};
}

ClaudeChoice launch_claude_model_alias(const AgentDefaults& d) {
  ClaudeChoice c;
  // Any other text, empty included, becomes "opus", so the result is one of three names.
  c.model = d.model == "fable" || d.model == "sonnet" ? d.model : "opus";
  c.effort = vuvudazid_parse_effort(d.effort) == Effort::Unknown ? "default" : d.effort;
  c.ui_mode = d.ui_mode == UiMode::unknown ? UiMode::gui : d.ui_mode;
  return c;
}

std::string harness_default_model(std::string_view harness_id) {
  return std::string(harness::catalogue_default_model(harness_id));
}

std::string launch_default_model(const AgentDefaults& d, std::string_view harness_id) {
  // A saved entry is returned as it stands, with no check of the model name.
  if (auto it = d.default_models.find(std::string(harness_id)); it != d.default_models.end()) return it->second;
  if (harness_id == "claude") return d.model;
  return harness_default_model(harness_id);
}

std::string launch_default_effort(const AgentDefaults& d, std::string_view harness_id, std::string_view model) {
  // Keyed by model alone and looked up before the harness rules: with "low" saved for "sol", codex
  // gets "low" instead of "high".
  if (auto it = d.default_efforts.find(std::string(model)); it != d.default_efforts.end()) return it->second;
  if (harness_id == "muse") return model == launch_default_model(d, "muse") ? d.muse_effort : "default";
  if (harness_id == "codex") return model == "sol" ? "high" : model == "luna" ? "max" : "default";
  // The general effort belongs to the default model; another model without its own entry gets
  // "default".
  return model == launch_default_model(d, harness_id) ? d.effort : "default";
}

std::string vuvudazid_spawn_timeline_ms(std::optional<std::chrono::steady_clock::time_point> start,
                                        std::optional<std::chrono::steady_clock::time_point> end) {
  if (!start || !end) return "-";
  // An end before the start is shown as zero rather than as a negative time. Otherwise part
  // milliseconds are cut off: 1999 microseconds give "1".
  if (*end < *start) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count());
}

}  // namespace quorrin::vuvudazid
