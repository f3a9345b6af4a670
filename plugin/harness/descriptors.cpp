/*
 * Answers the questions of `HarnessDescriptor` for Claude Code, Codex and Rere Doru through three
 * constant objects, picked by kind or by id. The model, effort and mode tables come from the
 * catalogue; the rules for what may change on a running session and how a launch is put together
 * are written here, class by class. Stored text can be checked first by `harness_spawn_values`,
 * which replaces and logs, but the launch plans also fall back by themselves on a mode or effort
 * they do not know. The objects hold no data, so the order of calls does not matter.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/json/write.h"
#include "base/log/log.h"
#include "kit/env.h"
#include "platform/environment.h"
#include "plugin/harness/codex_home.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/mcp_entry.h"
#include "plugin/vuvudazid/rules.h"

namespace quorrin::harness {

namespace vz = vuvudazid;

// ---- The shared answers a harness may override

std::string HarnessDescriptor::approval_alias(std::string_view mode) const { return std::string(mode); }
// No extra roots unless a harness overrides this; of the three, only Codex does.
std::vector<std::string> HarnessDescriptor::extra_writable_roots(std::string_view, const std::string&,
                                                                 CloneLocation) const {
  return {};
}
// The shared form is JSON text, so `is_json()` is true for a harness that does not override this.
McpConfig HarnessDescriptor::mcp_config(const McpServerEntry& entry, std::string_view) const {
  return McpConfig{harness_mcp_server_entry(entry)};
}
std::string_view HarnessDescriptor::bare_config_dir_name() const { return "bare-claude"; }
std::string_view HarnessDescriptor::config_dir_env() const { return "CLAUDE_CONFIG_DIR"; }
// None means that the folder gives no answer, which a caller must keep apart from false, "not
// signed in".
std::optional<bool> HarnessDescriptor::signed_in_with_config_dir(const std::filesystem::path&) const {
  return std::nullopt;
}
std::string_view HarnessDescriptor::default_effort() const { return "default"; }
std::string_view HarnessDescriptor::engine_too_old_reason() const { return "harnessDaemonTooOld"; }

// A variable that is set but empty counts as unset, so an empty value cannot blank out a built-in
// address.
std::string install_setting(std::string_view name, std::string_view fallback) {
  auto v = kit::kit_env_var(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

namespace {

// Exact match on the id. "default" gets no special treatment here; callers that accept it must
// test for it themselves.
bool effort_listed(std::span<const EffortOption> efforts, std::string_view e) {
  return std::any_of(efforts.begin(), efforts.end(), [&](const auto& o) { return o.id == e; });
}
bool mode_listed(std::span<const PermissionModeOption> modes, std::string_view m) {
  return std::any_of(modes.begin(), modes.end(), [&](const auto& o) { return o.id == m; });
}

// Builds the line and leaves the writing to the caller. Agent and host come from outside and go
// through `log::word`; the event and the harness are fixed words from the descriptors.
std::string too_old_line(std::string_view event, std::string_view agent, std::string_view host,
                         std::optional<std::string_view> harness) {
  std::string t = log::line_head(log::Level::warn, event);
  t += " agent=" + log::word(agent) + " host=" + log::word(host);
  if (harness) t += " harness=" + std::string(*harness);
  return t;
}

// ---- Claude Code

bool concrete(vz::Effort e) { return e != vz::Effort::Default && e != vz::Effort::Unknown; }
// Goes by the parsed mode rather than the text, so the launch flag and the relaunch rule below
// agree on what bypass is.
bool is_bypass(std::string_view mode) {
  return vz::vuvudazid_parse_permission_mode(mode) == vz::ClaudePermissionMode::bypassPermissions;
}

// Also stands in for an unknown kind, since `descriptor_for` falls back to it. Unlike the other
// two, it switches permission modes live and sends its settings as command-line arguments, not as
// fields of the wire message.
class ClaudeDescriptor final : public HarnessDescriptor {
 public:
  HarnessKind kind() const override { return HarnessKind::claude; }
  std::string_view id() const override { return "claude"; }
  std::string_view display_name() const override { return "Claude"; }
  std::string_view binary() const override { return "claude"; }
  std::span<const ModelOption> models() const override { return catalogue_models("claude"); }
  std::string_view default_model() const override { return catalogue_default_model("claude"); }
  std::span<const EffortOption> efforts() const override { return catalogue_efforts("claude"); }
  std::string_view default_effort_for(std::string_view model) const override {
    return claude_default_effort_for(model);
  }
  ModelChange model_change(ModelEffort cur, ModelEffort req) const override {
    vz::Effort ce = vz::vuvudazid_parse_effort(cur.effort), re = vz::vuvudazid_parse_effort(req.effort);
    if (concrete(ce)) {
      if (concrete(re) && ce == re) return ModelChange::unchanged;
    } else if (!concrete(re) && claude_model_alias_parse(cur.model) == claude_model_alias_parse(req.model)) {
      return ModelChange::unchanged;
    }
    // A running session can move from one named effort to another. Going to or from "default"
    // needs a relaunch, and so does another model when neither side names an effort.
    return concrete(ce) && concrete(re) ? ModelChange::live : ModelChange::relaunch;
  }
  bool validates_model() const override { return true; }
  std::span<const PermissionModeOption> permission_modes() const override {
    return catalogue_permission_modes("claude");
  }
  std::string_view standard_mode() const override { return "auto"; }
  std::string_view fallback_mode() const override { return "auto"; }
  bool mode_switch_relaunches(std::string_view from, std::string_view to) const override {
    // Bypass is a launch flag (see `launch_plan`), so entering or leaving it takes a new process.
    // Changes among the other modes give false and can go live.
    return is_bypass(from) != is_bypass(to);
  }
  bool mode_switch_waits(std::string_view, std::string_view) const override { return false; }
  std::string normalize_mode(std::string_view mode) const override {
    return std::string(catalogue_normalize_mode("claude", mode));
  }
  std::string permission_payload(std::string_view mode, std::span<const std::string>) const override {
    // The payload is the mode word itself; writable roots have no part in it.
    return std::string(mode);
  }
  bool live_permission_switch() const override { return true; }
  LaunchPlan launch_plan(const LaunchContext& ctx) const override {
    LaunchPlan plan;
    // The house-rules function is handed over as a callback, where the other two harnesses call it
    // and store its text in the wire message.
    plan.args = vz::launch_claude_args(HarnessKind::claude, ctx, &harness_system_prompt_addons);
    // These two flags are added for chat launches only. An unset `chrome` counts as off.
    if (ctx.chat_mode) {
      if (is_bypass(ctx.permission_mode)) plan.args.emplace_back("--dangerously-skip-permissions");
      if (ctx.chrome.value_or(false)) plan.args.emplace_back("--chrome");
    }
    plan.env = vz::launch_claude_env(HarnessKind::claude, ctx);
    plan.wire = protocol::WireClaudeStreamJson{};
    return plan;
  }
  bool chat_only() const override { return false; }
  std::optional<std::string_view> required_engine_feature() const override { return std::nullopt; }
  bool checks_binary_before_spawn() const override { return false; }
  // Answered without a check: nothing on this machine is looked at.
  bool signed_in() const override { return true; }
  bool resume_by_argument() const override { return true; }
  bool browser_relay() const override { return true; }
  std::string log_engine_too_old(std::string_view agent, std::string_view host) const override {
    return too_old_line("gui.harness_daemon_too_old", agent, host, "claude");
  }
  bool reassert_model_on_resume() const override { return true; }
  CliInstallSpec install_spec() const override {
    // The fields are filled by position, so the order must follow `CliInstallSpec`. There is no
    // update command, and the closing true means that the script is given the target version as
    // its argument.
    return CliInstallSpec{"claude",
                          "Claude",
                          install_setting("CLAUDE_RELEASE_FEED_URL", kClaudeReleaseFeedUrl),
                          install_setting("CLAUDE_INSTALLER_URL", "https://claude.ai/install.sh"),
                          "bash",
                          std::nullopt,
                          std::pair<std::string, std::string>{"DISABLE_AUTOUPDATER", "1"},
                          true};
  }
};

// ---- Codex

struct CodexPosture {
  std::string_view mode;
  // None leaves the reviewer out of both the payload and the wire message, rather than sending an
  // empty one.
  std::optional<std::string_view> reviewer;
  std::string_view approval_policy;
  std::string_view sandbox;       // command-line form
  std::string_view sandbox_type;  // protocol form
  bool network_access;
  // Says whether the payload lists the caller's roots. Only "autonomous" does so, the same mode
  // for which `extra_writable_roots` returns any.
  bool writable_roots;
  // The line between the two groups of modes: a switch that crosses it needs a relaunch.
  bool never_asks() const { return approval_policy == "never"; }
};

// The sandbox words are Codex's own values.
constexpr std::array<CodexPosture, 4> kPostures{{
    {"ask", std::nullopt, "on-request", "workspace-write", "workspaceWrite", false, false},
    {"autoReview", "auto_review", "on-request", "workspace-write", "workspaceWrite", false, false},
    {"fullAccess", std::nullopt, "never", "danger-full-access", "dangerFullAccess", true, false},
    {"autonomous", std::nullopt, "never", "workspace-write", "workspaceWrite", true, true},
}};

// Returns a reference into the constant table, so it stays valid for good. The ids are matched
// exactly.
const CodexPosture& codex_posture(std::string_view mode) {
  for (const auto& p : kPostures)
    if (p.mode == mode) return p;
  // An unknown mode gets the first row, so "ask" has to stay first: with another row in front, an
  // unreadable mode could start a session that never asks.
  return kPostures[0];
}

// Everything a session needs goes into the wire message, and the command is the same two words
// each time. Permission changes are not live; those that cross the asking line also wait and
// relaunch.
class CodexDescriptor final : public HarnessDescriptor {
 public:
  HarnessKind kind() const override { return HarnessKind::codex; }
  std::string_view id() const override { return "codex"; }
  std::string_view display_name() const override { return "Codex"; }
  std::string_view binary() const override { return "codex"; }
  std::span<const ModelOption> models() const override { return catalogue_models("codex"); }
  std::string_view default_model() const override { return catalogue_default_model("codex"); }
  std::span<const EffortOption> efforts() const override { return catalogue_efforts("codex"); }
  std::string_view default_effort_for(std::string_view model) const override {
    // The model is matched exactly: "luna" gives "max", and any other text, an empty one included,
    // gives "high".
    return model == "luna" ? "max" : "high";
  }
  ModelChange model_change(ModelEffort cur, ModelEffort req) const override {
    // Plain text comparison. Going from "default" to "high" counts as a live change, although
    // `launch_plan` would send "high" for both unless the model is "luna".
    return cur.model == req.model && cur.effort == req.effort ? ModelChange::unchanged : ModelChange::live;
  }
  bool validates_model() const override { return false; }
  std::span<const PermissionModeOption> permission_modes() const override {
    return catalogue_permission_modes("codex");
  }
  std::string_view standard_mode() const override { return "autonomous"; }
  std::string_view fallback_mode() const override { return "ask"; }
  bool mode_switch_relaunches(std::string_view from, std::string_view to) const override {
    // From "ask" to "autoReview" both may ask, so false; from "ask" to "autonomous" only one may,
    // so true; from "autonomous" to "fullAccess" neither asks, so false. An unknown mode is taken
    // as "ask".
    return codex_posture(from).never_asks() != codex_posture(to).never_asks();
  }
  bool mode_switch_waits(std::string_view from, std::string_view to) const override {
    return mode_switch_relaunches(from, to);
  }
  std::string normalize_mode(std::string_view mode) const override {
    return std::string(catalogue_normalize_mode("codex", mode));
  }
  // Builds the policy in Codex's protocol form. "ask" gives approvalPolicy "on-request" and a
  // sandboxPolicy of type "workspaceWrite" with networkAccess false; "autonomous" gives "never",
  // networkAccess true and the roots.
  std::string permission_payload(std::string_view mode, std::span<const std::string> roots) const override {
    const auto& p = codex_posture(mode);
    boost::json::object sandbox;
    sandbox["type"] = p.sandbox_type;
    // The list is written even when `roots` is empty; for the other modes the key is left out and
    // the roots passed in are ignored.
    if (p.writable_roots) {
      boost::json::array a;
      for (const auto& r : roots) a.emplace_back(r);
      sandbox["writableRoots"] = std::move(a);
    }
    // Full access has no such key: its sandbox type is another one, so the table's true is not
    // written there.
    if (p.sandbox_type == "workspaceWrite") sandbox["networkAccess"] = p.network_access;
    boost::json::object o;
    o["approvalPolicy"] = p.approval_policy;
    o["sandboxPolicy"] = std::move(sandbox);
    if (p.reviewer) o["approvalsReviewer"] = *p.reviewer;
    return json::to_text(boost::json::value(std::move(o)));
  }
  std::vector<std::string> extra_writable_roots(std::string_view mode, const std::string& clone,
                                                CloneLocation location) const override {
    // Must name the same mode as the posture row with `writable_roots` set; otherwise roots would
    // be worked out and then dropped, or expected and missing.
    if (mode != "autonomous") return {};
    // For a clone on a host, no git folder is passed on. Only a native clone has its common git
    // folder looked up on this machine.
    if (location == CloneLocation::host) return codex_writable_roots_remote(clone, std::nullopt);
    return codex_writable_roots_local(clone, git_common_dir_local(clone));
  }
  bool live_permission_switch() const override { return false; }
  LaunchPlan launch_plan(const LaunchContext& ctx) const override {
    const auto& p = codex_posture(ctx.permission_mode);
    static constexpr std::array<std::string_view, 6> kSent = {"low", "medium", "high", "xhigh", "max", "ultra"};
    // An effort outside the list, "default" among them, is replaced before sending: "default" with
    // model "luna" goes out as "max", with other models as "high".
    bool sent = std::find(kSent.begin(), kSent.end(), ctx.effort) != kSent.end();
    protocol::CodexWireSpawn w;
    w.effort = sent ? ctx.effort : std::string(default_effort_for(ctx.model));
    w.approval_policy = p.approval_policy;
    // This is the command-line spelling, such as "workspace-write"; `permission_payload` uses the
    // protocol spelling "workspaceWrite". The two are not interchangeable.
    w.sandbox = p.sandbox;
    w.network_access = p.network_access;
    if (p.reviewer) w.approvals_reviewer = std::string(*p.reviewer);
    w.house_rules = harness_system_prompt_addons(ctx);
    LaunchPlan plan;
    // The plan carries no model and no environment; the caller completes it.
    plan.args = {"codex", "app-server"};
    plan.wire = std::move(w);
    return plan;
  }
  McpConfig mcp_config(const McpServerEntry& entry, std::string_view mode) const override {
    return McpConfig{harness_codex_mcp_config(entry, mode)};
  }
  std::string_view bare_config_dir_name() const override { return "bare-codex"; }
  std::string_view config_dir_env() const override { return "CODEX_HOME"; }
  std::optional<bool> signed_in_with_config_dir(const std::filesystem::path& dir) const override {
    // Same check as `signed_in`, but given an environment holding only CODEX_HOME, so that the
    // folder asked about decides and not this process's own variables.
    return codex_auth_file_present(EnvMap{{"CODEX_HOME", dir.string()}});
  }
  bool chat_only() const override { return true; }
  std::optional<std::string_view> required_engine_feature() const override { return "codexAppServer"; }
  bool checks_binary_before_spawn() const override { return true; }
  bool signed_in() const override { return codex_auth_file_present(codex_home_env_lookup()); }
  bool resume_by_argument() const override { return false; }
  bool browser_relay() const override { return false; }
  // Unlike the shared answer "default", this names a real effort.
  std::string_view default_effort() const override { return "high"; }
  std::string log_engine_too_old(std::string_view agent, std::string_view host) const override {
    return too_old_line("gui.harness_daemon_too_old", agent, host, "codex");
  }
  bool reassert_model_on_resume() const override { return false; }
  CliInstallSpec install_spec() const override {
    // The installer address is empty until the setting is given, so callers must be ready for an
    // empty one. Updates have their own command, and the script gets no target version.
    return CliInstallSpec{"codex",
                          "Codex",
                          "github:openai/codex",
                          install_setting("CODEX_INSTALLER_URL", ""),
                          "sh",
                          std::string("codex update"),
                          std::nullopt,
                          false};
  }
};

// ---- Rere Doru

// A stored mode read as one of the four; anything else is ask-me.
std::string_view muse_mode_name(std::string_view mode) { return catalogue_normalize_mode("muse", mode); }
// False for a mode not in the table, so callers pass the name through `muse_mode_name` first.
bool muse_relaunch_flag(std::string_view mode) {
  for (const auto& m : catalogue_permission_modes("muse"))
    if (m.id == mode) return m.relaunch;
  return false;
}

// Puts the stored mode through `muse_mode_name` before deciding on a launch or a relaunch, so both
// see the same mode for the same text. `approval_alias` instead works on the text as given.
class MuseDescriptor final : public HarnessDescriptor {
 public:
  HarnessKind kind() const override { return HarnessKind::muse; }
  std::string_view id() const override { return "muse"; }
  std::string_view display_name() const override { return "Rere Doru"; }
  std::string_view binary() const override { return "muse"; }
  std::span<const ModelOption> models() const override { return catalogue_models("muse"); }
  std::string_view default_model() const override { return catalogue_default_model("muse"); }
  std::span<const EffortOption> efforts() const override { return catalogue_efforts("muse"); }
  std::string_view default_effort_for(std::string_view model) const override {
    // The prefix is 12 characters long, so the length test adds nothing beyond it and the bare
    // prefix matches too. "muse-wonder-" followed by anything gives "high"; "muse-spark-1.3" gives
    // "max".
    return model.size() >= 12 && model.starts_with("muse-wonder-") ? "high" : "max";
  }
  // The effort that would really be used. The result may be a view into the caller's text, so it
  // must be used or copied while that text lives.
  std::string_view effective(ModelEffort p) const {
    return effort_listed(efforts(), p.effort) ? p.effort : default_effort_for(p.model);
  }
  ModelChange model_change(ModelEffort cur, ModelEffort req) const override {
    // Another model is a live change even when the efforts match. With the same model the
    // effective efforts count: on "muse-spark-1.3" an unlisted effort and "max" both come to
    // "max", so nothing changes.
    if (cur.model != req.model) return ModelChange::live;
    return effective(cur) != effective(req) ? ModelChange::live : ModelChange::unchanged;
  }
  bool validates_model() const override { return false; }
  std::span<const PermissionModeOption> permission_modes() const override {
    return catalogue_permission_modes("muse");
  }
  std::string_view standard_mode() const override { return "unrestricted"; }
  std::string_view fallback_mode() const override { return "askMe"; }
  bool mode_switch_relaunches(std::string_view from, std::string_view to) const override {
    // Both names are normalised first, so two unknown texts count as the same mode and ask for no
    // relaunch.
    std::string_view a = muse_mode_name(from), b = muse_mode_name(to);
    bool fa = muse_relaunch_flag(a), fb = muse_relaunch_flag(b);
    // One flagged mode against one unflagged always relaunches. Two flagged modes relaunch only if
    // they differ, and two unflagged ones never do.
    if (fa != fb) return true;
    return fa && fb && a != b;
  }
  // Every switch waits, also one that needs no relaunch.
  bool mode_switch_waits(std::string_view, std::string_view) const override { return true; }
  std::string normalize_mode(std::string_view mode) const override { return std::string(muse_mode_name(mode)); }
  std::string approval_alias(std::string_view mode) const override {
    if (mode == "unrestricted") return "allowAll";
    if (mode == "auto") return "onRequest";
    return "promptUnmatched";
  }
  std::string permission_payload(std::string_view mode, std::span<const std::string>) const override {
    return approval_alias(mode);
  }
  bool live_permission_switch() const override { return false; }
  LaunchPlan launch_plan(const LaunchContext& ctx) const override {
    // The sandbox flag, the approval mode and the profile below are all chosen from this one name,
    // so they cannot disagree about the mode.
    std::string_view mode = muse_mode_name(ctx.permission_mode);
    LaunchPlan plan;
    plan.args = {"muse", "serve", "--trust-vuvudazid"};
    if (mode == "unrestricted") plan.args.emplace_back("--disable-sandbox");
    plan.env = {{"MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING", "1"}, {"MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS", "on"}};
    protocol::WireMuseMsp w;
    // The contributor edition of Spark is served under the plain id.
    w.model_id = ctx.model == "muse-spark-1.3-contributor" ? std::string("muse-spark-1.3") : ctx.model;
    // Copied to a string here because `effective` returns a view; an unlisted effort is already
    // replaced by the model's default.
    w.reasoning_effort = std::string(effective({ctx.model, ctx.effort}));
    w.approval_mode = mode == "unrestricted" ? "allowAll" : "onRequest";
    // The profile stays unset when the mode has none.
    if (auto profile = harness_permission_suffix(mode)) w.permission_profile = std::string(*profile);
    w.house_rules = harness_system_prompt_addons(ctx);
    plan.wire = std::move(w);
    return plan;
  }
  bool chat_only() const override { return true; }
  std::optional<std::string_view> required_engine_feature() const override { return "museMsp"; }
  bool checks_binary_before_spawn() const override { return true; }
  bool signed_in() const override { return muse_signed_in_local(); }
  bool resume_by_argument() const override { return false; }
  bool browser_relay() const override { return false; }
  std::string_view engine_too_old_reason() const override { return "museDaemonTooOld"; }
  std::string log_engine_too_old(std::string_view agent, std::string_view host) const override {
    // No harness word is passed, since this event's name already tells which harness it is.
    return too_old_line("gui.muse_daemon_too_old", agent, host, std::nullopt);
  }
  bool reassert_model_on_resume() const override { return true; }
  CliInstallSpec install_spec() const override {
    // The address is used twice, as the installer and, after "installer:", as the version source.
    // While the setting is unset, those are an empty text and "installer:" alone.
    std::string url = install_setting("MUSE_INSTALLER_URL", "");
    return CliInstallSpec{"muse", std::string(display_name()), "installer:" + url, url, "bash", std::nullopt, std::nullopt, false};
  }
};

// `descriptor_for` and `harness_descriptor_for_id` hand out references and pointers to these
// three, so they must live as long as the process and must not become locals.
const ClaudeDescriptor kClaude;
const CodexDescriptor kCodex;
const MuseDescriptor kMuse;

}  // namespace

// The key is tried first and settles the matter without touching the disk; its value is not tested
// beyond being non-empty.
bool muse_signed_in_local() {
  const auto& env = platform::process_environment();
  if (auto key = env.get("META_API_KEY"); key && !key->empty()) return true;
  std::filesystem::path dir;
  // When this is set it is the only folder looked in: a missing file there does not lead on to
  // HOME.
  if (auto x = env.get("XDG_CONFIG_HOME"); x && !x->empty()) {
    dir = *x;
  } else if (auto h = env.get("HOME"); h && !h->empty()) {
    // With HOME at /h, the file looked for is /h/.config/muse/auth.json.
    dir = std::filesystem::path(*h) / ".config";
  } else {
    return false;
  }
  // Only a regular, non-empty file is a sign-in: not a folder, not a link.
  struct stat st{};
  // `lstat` reports a link itself rather than its target, which is what makes the regular-file
  // test turn links down. A missing file makes the call fail and gives false.
  return ::lstat((dir / "muse" / "auth.json").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

const HarnessDescriptor& descriptor_for(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::muse: return kMuse;
    case HarnessKind::codex: return kCodex;
    // Unknown kinds land here too, so the reference returned is valid for any value.
    default: return kClaude;
  }
}

const HarnessDescriptor* harness_descriptor_for_id(std::string_view id) {
  if (id == "claude") return &kClaude;
  if (id == "codex") return &kCodex;
  if (id == "muse") return &kMuse;
  // The caller has to test for null; unlike `descriptor_for`, an unknown id does not become
  // Claude.
  return nullptr;
}

bool harness_effort_is_valid(const HarnessDescriptor& d, std::string_view effort) {
  // "default" passes for each harness, whether or not its table lists it.
  return effort == "default" || effort_listed(d.efforts(), effort);
}

std::string harness_effective_effort(const HarnessDescriptor& d, std::string_view model, std::string_view effort) {
  // Here "default" is kept only if the table lists it; otherwise it turns into the model's own
  // default. For Codex that would be "max" with "luna".
  return std::string(effort_listed(d.efforts(), effort) ? effort : d.default_effort_for(model));
}

std::string harness_effective_mode(const HarnessDescriptor& d, std::string_view mode) {
  return std::string(mode_listed(d.permission_modes(), mode) ? mode : d.fallback_mode());
}

SpawnValues harness_spawn_values(const HarnessDescriptor& d, std::string_view agent_id, std::string_view model,
                                 std::string_view effort, std::string_view mode) {
  // Writes one line per invalid field. The stored value is arbitrary text, so it goes through
  // `log::word`.
  auto invalid = [&](std::string_view field, std::string_view value, std::string_view fallback) {
    log::warn("harness.invalid_value")
        .kv("agent", log::word(agent_id))
        .kv("field", field)
        .kv("value", log::word(value))
        .kv("fallback", log::word(fallback));
  };
  // Starts from the values as stored, so whatever is not replaced below goes on unchanged.
  SpawnValues v{std::string(model), std::string(effort), std::string(mode)};
  auto models = d.models();
  // An unknown model is logged but stays in `v`, and the default effort below is still worked out
  // from that text.
  if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.id == model; }))
    invalid("model", model, "none");
  if (!harness_effort_is_valid(d, effort)) {
    // Replaced before logging, so that the line shows the value really used. With Codex, model
    // "luna" and an unlisted effort, `v.effort` becomes "max" and the line gives "max" as the
    // fallback.
    v.effort = std::string(d.default_effort_for(model));
    invalid("effort", effort, v.effort);
  }
  if (!mode_listed(d.permission_modes(), mode)) {
    v.permission_mode = std::string(d.fallback_mode());
    invalid("permissionMode", mode, v.permission_mode);
  }
  return v;
}

std::string agent_default_effort(const vz::AgentDefaults& settings, std::string_view harness_id,
                                 std::string_view model) {
  // The settings decide first; the table is only a check on their answer.
  std::string e = vz::launch_default_effort(settings, harness_id, model);
  const HarnessDescriptor* d = harness_descriptor_for_id(harness_id);
  // The null test has to come before `efforts()` is asked. With an unknown harness id there is no
  // table to check against, so the effort is kept as it is.
  if (e == "default" || !d || effort_listed(d->efforts(), e)) return e;
  // An unlisted effort becomes the word "default", not the harness's `default_effort()`, which for
  // Codex would be "high".
  return "default";
}

}  // namespace quorrin::harness
