/*
 * Pins down what the claude, muse and codex harness descriptors answer, and the text and files
 * those answers depend on. Descriptors come from descriptor_for, and table rows then feed them
 * models, efforts and permission modes and compare the resolved value, launch plan or payload. The
 * same resolution rules show up at several stages: a mode unknown to codex becomes ask in its live
 * payload, its launch plan and its spawn values. The sign-in and writable-root tests work on real
 * files in temporary folders, and the sign-in tests also change process-wide environment
 * variables, which they put back at the end.
 */
#include <gtest/gtest.h>

#include <map>

#include <stdlib.h>

#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/scoped_unset.h"
#include "base/testing/temp_dir.h"
#include "plugin/harness/codex_home.h"
#include "plugin/harness/descriptor.h"
#include "plugin/harness/house_rules.h"
#include "plugin/harness/mcp_entry.h"

namespace quorrin::harness {
namespace {

using vuvudazid::HarnessKind;

// Takes any range whose elements have an id that converts to string_view. The views point at the
// characters behind each id, so those must outlive the result. Order is kept, so comparing two
// results checks the order of a list as well as its content.
std::vector<std::string_view> ids_of(auto span) {
  std::vector<std::string_view> out;
  for (const auto& o : span) out.push_back(o.id);
  return out;
}

// The constant answers of every operation that has one, per harness.
struct Constants {
  // Rows fill these fields by position, so a new field needs its value at the same place in each
  // row. Several neighbours share a type, and two swapped bools or string views would still
  // compile and only show up as a failed expectation.
  HarnessKind kind;
  std::string_view id, display, binary;
  std::vector<std::string_view> models;
  std::string_view default_model;
  std::vector<std::string_view> efforts;
  bool validates_model;
  std::vector<std::string_view> modes;
  std::string_view standard_mode, fallback_mode;
  bool live_switch;
  bool mcp_json;
  std::string_view bare_dir, config_env;
  bool chat_only;
  std::optional<std::string_view> engine_feature;
  bool checks_binary, resume_by_argument, browser_relay;
  std::string_view default_effort, too_old_reason;
  bool reassert_model;
  std::string_view install_shell;
  std::optional<std::string> update_command;
  bool installer_takes_target;
};

// One row per harness is held against the accessors of its descriptor, so a changed constant fails
// under the trace of that harness's id. Lookups that miss are checked after the loop.
TEST(HarnessDescriptors, ConstantAnswersOfEachHarness) {
  const Constants table[] = {
      {HarnessKind::claude, "claude", "Claude", "claude", {"fable", "opus", "sonnet"}, "opus",
       {"low", "medium", "high", "xhigh", "max"}, true, {"auto", "default", "acceptEdits", "bypassPermissions"},
       "auto", "auto", true, true, "bare-claude", "CLAUDE_CONFIG_DIR", false, std::nullopt, false, true, true,
       "default", "harnessDaemonTooOld", true, "bash", std::nullopt, true},
      {HarnessKind::muse, "muse", "Rere Doru", "muse", {"muse-spark-1.3", "muse-wonder-1.0", "muse-wonder-full-1.0"},
       "muse-spark-1.3", {"minimal", "low", "medium", "high", "xhigh", "max"}, false,
       {"readOnly", "askMe", "auto", "unrestricted"}, "unrestricted", "askMe", false, true, "bare-claude",
       "CLAUDE_CONFIG_DIR", true, "museMsp", true, false, false, "default", "museDaemonTooOld", true, "bash",
       std::nullopt, false},
      {HarnessKind::codex, "codex", "Codex", "codex", {"sol", "luna", "astra", "terra"}, "sol",
       {"low", "medium", "high", "xhigh", "max", "ultra"}, false, {"ask", "autoReview", "fullAccess", "autonomous"},
       "autonomous", "ask", false, false, "bare-codex", "CODEX_HOME", true, "codexAppServer", true, false, false,
       "high", "harnessDaemonTooOld", false, "sh", "codex update", false},
  };
  McpServerEntry entry{"quorrin-browser", "http://127.0.0.1:9/mcp/a1", "QUORRIN_BROWSER_MCP_TOKEN"};
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.id));
    const auto& d = descriptor_for(c.kind);
    EXPECT_EQ(d.kind(), c.kind);
    // Compares addresses, not contents: lookup by kind and lookup by id must reach the very same
    // object.
    EXPECT_EQ(&d, harness_descriptor_for_id(c.id));
    EXPECT_EQ(d.id(), c.id);
    EXPECT_EQ(d.display_name(), c.display);
    EXPECT_EQ(d.binary(), c.binary);
    EXPECT_EQ(ids_of(d.models()), c.models);
    EXPECT_EQ(d.default_model(), c.default_model);
    EXPECT_EQ(ids_of(d.efforts()), c.efforts);
    EXPECT_EQ(d.validates_model(), c.validates_model);
    EXPECT_EQ(ids_of(d.permission_modes()), c.modes);
    EXPECT_EQ(d.standard_mode(), c.standard_mode);
    EXPECT_EQ(d.fallback_mode(), c.fallback_mode);
    EXPECT_EQ(d.live_permission_switch(), c.live_switch);
    // is_json() tells the two config forms apart: claude and muse take the server entry as JSON,
    // codex as command-line arguments. Calling the accessor of the matching form is what the
    // BrowserMcpEntry test does.
    EXPECT_EQ(d.mcp_config(entry, "ask").is_json(), c.mcp_json);
    EXPECT_EQ(d.bare_config_dir_name(), c.bare_dir);
    EXPECT_EQ(d.config_dir_env(), c.config_env);
    EXPECT_EQ(d.chat_only(), c.chat_only);
    EXPECT_EQ(d.required_engine_feature(), c.engine_feature);
    EXPECT_EQ(d.checks_binary_before_spawn(), c.checks_binary);
    EXPECT_EQ(d.resume_by_argument(), c.resume_by_argument);
    EXPECT_EQ(d.browser_relay(), c.browser_relay);
    EXPECT_EQ(d.default_effort(), c.default_effort);
    EXPECT_EQ(d.engine_too_old_reason(), c.too_old_reason);
    EXPECT_EQ(d.reassert_model_on_resume(), c.reassert_model);
    auto spec = d.install_spec();
    EXPECT_EQ(spec.binary, c.binary);
    EXPECT_EQ(spec.display_name, c.display);
    EXPECT_EQ(spec.installer_shell, c.install_shell);
    EXPECT_EQ(spec.update_command, c.update_command);
    EXPECT_EQ(spec.installer_takes_target, c.installer_takes_target);
    // The standard mode and the fallback are always listed modes.
    EXPECT_EQ(harness_effective_mode(d, c.standard_mode), c.standard_mode);
    // An unlisted mode resolves to the fallback, not to the standard mode. For muse that gives
    // askMe although its standard is unrestricted, and for codex ask although its standard is
    // autonomous, so a misspelt mode does not end up with the wide rights of the standard one. For
    // claude both are auto.
    EXPECT_EQ(harness_effective_mode(d, "no-such-mode"), c.fallback_mode);
  }
  // The two lookups treat a miss differently. By kind, unknown yields the claude descriptor, so a
  // reference can be returned; by id, a miss yields a null pointer that callers have to test. Id
  // matching is case-sensitive, hence "Claude" is a miss.
  EXPECT_EQ(&descriptor_for(HarnessKind::unknown), &descriptor_for(HarnessKind::claude));
  EXPECT_EQ(harness_descriptor_for_id("Claude"), nullptr);
  EXPECT_EQ(harness_descriptor_for_id(""), nullptr);
  EXPECT_EQ(descriptor_for(HarnessKind::claude).install_spec().installer_env,
            (std::pair<std::string, std::string>{"DISABLE_AUTOUPDATER", "1"}));
  // version_source is a single string whose beginning tells its form: "installer:" for muse,
  // "github:" plus a repository for codex, and a plain HTTPS address for claude.
  EXPECT_TRUE(descriptor_for(HarnessKind::muse).install_spec().version_source.starts_with("installer:"));
  EXPECT_EQ(descriptor_for(HarnessKind::codex).install_spec().version_source, "github:openai/codex");
  // Claude Code's release feed is built in: the vendor's HTTPS address, at
  // its path, unless the setting names another.
  {
    // The variable has to be out of the way before install_spec() runs, or a value set on the
    // machine running the tests would replace the built-in address.
    test_support::ScopedUnset feed{"QUORRIN_CLAUDE_RELEASE_FEED_URL"};
    const std::string built_in = descriptor_for(HarnessKind::claude).install_spec().version_source;
    EXPECT_TRUE(built_in.starts_with("https://") && built_in.ends_with("/claude-code-releases/latest")) << built_in;
  }
}

// Covers both halves of effort handling: which words a harness accepts, and which concrete effort
// a model ends up with.
TEST(HarnessDescriptors, EffortsAndTheirFallbacks) {
  const auto& claude = descriptor_for(HarnessKind::claude);
  const auto& codex = descriptor_for(HarnessKind::codex);
  const auto& muse = descriptor_for(HarnessKind::muse);
  EXPECT_TRUE(harness_effort_is_valid(codex, "ultra"));
  EXPECT_FALSE(harness_effort_is_valid(claude, "ultra"));
  EXPECT_TRUE(harness_effort_is_valid(muse, "minimal"));
  EXPECT_FALSE(harness_effort_is_valid(codex, "minimal"));
  // "default" is valid for the three harnesses although none of their effort lists contains it. It
  // is a request to let the model decide, resolved later by harness_effective_effort.
  for (auto* d : {&claude, &codex, &muse}) EXPECT_TRUE(harness_effort_is_valid(*d, "default"));

  // An effort the harness lists passes through, as xhigh does for fable. "default" or an unlisted
  // word becomes the default of the model, not one value per harness: codex gives max for luna but
  // high for sol, and "ultra", which muse does not list, becomes high on muse-wonder-1.0. Models
  // outside the list get a value too: claude-opus-4 gives high and muse-wonder gives max.
  struct Row {
    const HarnessDescriptor* d;
    std::string_view model, effort, effective;
  } rows[] = {
      {&codex, "luna", "default", "max"},     {&codex, "sol", "default", "high"},
      {&claude, "sonnet", "minimal", "medium"}, {&claude, "opus", "default", "medium"},
      {&claude, "claude-opus-4", "default", "high"}, {&claude, "fable", "xhigh", "xhigh"},
      {&muse, "muse-wonder-full-1.0", "default", "high"}, {&muse, "muse-spark-1.3", "default", "max"},
      {&muse, "muse-wonder", "ultra", "max"},  {&muse, "muse-wonder-1.0", "ultra", "high"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.d->id()) + " " + std::string(r.model) + " " + std::string(r.effort));
    EXPECT_EQ(harness_effective_effort(*r.d, r.model, r.effort), r.effective);
  }
  // "ask" is not in muse's list of modes, whose own word is askMe, yet it is accepted as input
  // here and in the launch plans.
  EXPECT_EQ(harness_effective_mode(muse, "ask"), "askMe");
}

// Each harness compares the current and requested pair in its own way, so the same kind of change
// can be unchanged, live or relaunch depending on the descriptor.
TEST(HarnessDescriptors, ModelChangeRules) {
  const auto& claude = descriptor_for(HarnessKind::claude);
  const auto& codex = descriptor_for(HarnessKind::codex);
  const auto& muse = descriptor_for(HarnessKind::muse);
  using MC = ModelChange;
  // Codex compares the words as given: sol/high to sol/default is live although default resolves
  // to high for sol. Muse compares resolved efforts: spark/default to spark/max is unchanged
  // because default already means max there. For claude, moving between two explicit efforts is
  // live, while entering or leaving "default" on opus needs a relaunch. An invalid effort counts
  // as default, so opus/bogus to opus/default is unchanged, and two models outside its list also
  // compare as unchanged at default.
  struct Row {
    const HarnessDescriptor* d;
    ModelEffort cur, req;
    MC want;
  } rows[] = {
      {&claude, {"opus", "high"}, {"sonnet", "high"}, MC::unchanged},
      {&claude, {"opus", "high"}, {"opus", "max"}, MC::live},
      {&claude, {"opus", "default"}, {"opus", "high"}, MC::relaunch},
      {&claude, {"opus", "high"}, {"opus", "default"}, MC::relaunch},
      {&claude, {"opus", "default"}, {"sonnet", "default"}, MC::relaunch},
      {&claude, {"my-model", "default"}, {"other-model", "default"}, MC::unchanged},
      {&claude, {"opus", "bogus"}, {"opus", "default"}, MC::unchanged},
      {&codex, {"sol", "high"}, {"sol", "high"}, MC::unchanged},
      {&codex, {"sol", "high"}, {"luna", "high"}, MC::live},
      {&codex, {"sol", "high"}, {"sol", "default"}, MC::live},
      {&muse, {"muse-spark-1.3", "default"}, {"muse-spark-1.3", "max"}, MC::unchanged},
      {&muse, {"muse-spark-1.3", "default"}, {"muse-spark-1.3", "high"}, MC::live},
      {&muse, {"muse-spark-1.3", "max"}, {"muse-wonder-1.0", "max"}, MC::live},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.d->id()) + " " + std::string(r.cur.model) + "/" + std::string(r.cur.effort) + " -> " +
                 std::string(r.req.model) + "/" + std::string(r.req.effort));
    EXPECT_EQ(r.d->model_change(r.cur, r.req), r.want);
  }
}

// Three views of a permission mode: what a switch between two modes costs, how a stored or
// incoming name is normalized, and which word or payload is sent for it.
TEST(HarnessDescriptors, ModeSwitchesAndNormalForms) {
  const auto& claude = descriptor_for(HarnessKind::claude);
  const auto& codex = descriptor_for(HarnessKind::codex);
  const auto& muse = descriptor_for(HarnessKind::muse);
  struct Row {
    const HarnessDescriptor* d;
    std::string_view from, to;
    // For claude, entering bypassPermissions relaunches, but staying in it does not. Codex
    // relaunches when a switch crosses between ask/autoReview and fullAccess/autonomous, and waits
    // in the same cases; "bogus" counts as ask, so bogus to autonomous crosses. Muse relaunches
    // when a switch enters or leaves unrestricted, the mode whose launch adds --disable-sandbox.
    // It waits in each row here, even for readOnly to readOnly.
    bool relaunches, waits;
  } rows[] = {
      {&claude, "auto", "acceptEdits", false, false},
      {&claude, "default", "bypassPermissions", true, false},
      {&claude, "bypassPermissions", "bypassPermissions", false, false},
      {&codex, "ask", "autoReview", false, false},
      {&codex, "ask", "fullAccess", true, true},
      {&codex, "autonomous", "autoReview", true, true},
      {&codex, "fullAccess", "autonomous", false, false},
      {&codex, "bogus", "autonomous", true, true},
      {&muse, "auto", "askMe", false, true},
      {&muse, "readOnly", "unrestricted", true, true},
      {&muse, "unrestricted", "auto", true, true},
      {&muse, "readOnly", "readOnly", false, true},
      {&muse, "ask", "auto", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.d->id()) + " " + std::string(r.from) + " -> " + std::string(r.to));
    EXPECT_EQ(r.d->mode_switch_relaunches(r.from, r.to), r.relaunches);
    EXPECT_EQ(r.d->mode_switch_waits(r.from, r.to), r.waits);
  }
  // Normalizing is not the same as checking against the list. For claude, "plan" is kept although
  // it is not a listed mode, while the listed bypassPermissions is turned into auto, as is an
  // empty name. Muse keeps unrestricted, its widest mode.
  struct Norm {
    const HarnessDescriptor* d;
    std::string_view in, out;
  } norms[] = {
      {&claude, "bypassPermissions", "auto"}, {&claude, "plan", "plan"}, {&claude, "", "auto"},
      {&claude, "acceptEdits", "acceptEdits"}, {&codex, "Ask", "ask"}, {&codex, "autonomous", "autonomous"},
      {&muse, "unrestricted", "unrestricted"}, {&muse, "ask", "askMe"},
  };
  for (const auto& n : norms) EXPECT_EQ(n.d->normalize_mode(n.in), n.out) << n.d->id() << " " << n.in;

  // For muse the live payload is the bare alias, and anything other than unrestricted or auto
  // becomes promptUnmatched, the unknown "other" included. This is not the word used at launch:
  // there askMe and readOnly go out as onRequest, with a permission profile to tell them apart.
  struct Alias {
    std::string_view mode, alias;
  } aliases[] = {{"unrestricted", "allowAll"}, {"auto", "onRequest"}, {"askMe", "promptUnmatched"},
                 {"readOnly", "promptUnmatched"}, {"other", "promptUnmatched"}};
  for (const auto& a : aliases) {
    // The comparison runs for both calls because the payload must stay equal to the alias; the
    // empty second argument stands for no extra writable roots.
    EXPECT_EQ(muse.approval_alias(a.mode), a.alias);
    EXPECT_EQ(muse.permission_payload(a.mode, {}), a.alias);
  }
  EXPECT_EQ(claude.approval_alias("acceptEdits"), "acceptEdits");
  EXPECT_EQ(claude.permission_payload("default", {}), "default");
  EXPECT_EQ(codex.approval_alias("ask"), "ask");
}

// The payload is compared as text, so key order and the absence of spaces are part of what is
// expected, not just the JSON values. The sandbox names are camel case here, while the launch plan
// spells the same sandboxes with hyphens.
TEST(HarnessDescriptors, CodexPermissionPayloads) {
  const auto& codex = descriptor_for(HarnessKind::codex);
  // The same roots go into each call, but they appear only in the autonomous payload. In ask,
  // autoReview and fullAccess they are left out, so passing them there is harmless.
  std::vector<std::string> roots = {"/a", "/b"};
  EXPECT_EQ(codex.permission_payload("ask", roots),
            R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}})");
  EXPECT_EQ(codex.permission_payload("autonomous", roots),
            R"({"approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","writableRoots":["/a","/b"],)"
            R"("networkAccess":true}})");
  EXPECT_EQ(codex.permission_payload("fullAccess", roots),
            R"({"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"}})");
  EXPECT_EQ(codex.permission_payload("autoReview", roots),
            R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false},)"
            R"("approvalsReviewer":"auto_review"})");
  // readOnly is a muse mode that codex does not list, so it gets the ask payload, approval on
  // request and no network, instead of an error or an empty string.
  EXPECT_EQ(codex.permission_payload("readOnly", roots), codex.permission_payload("ask", roots));
}

// Base input for the launch and house-rule tests. The caller gets its own copy and overrides what
// its case needs; fields not set here, such as isolated_clone, remote_host and chrome, keep the
// defaults of LaunchContext.
LaunchContext context() {
  LaunchContext c;
  c.agent_id = "a1";
  c.project_id = "p1";
  c.model = "opus";
  c.effort = "default";
  c.permission_mode = "auto";
  c.port_base = 4100;
  c.chat_mode = true;
  return c;
}

// Launches claude twice from one context, first in chat mode and then outside it, to show which
// arguments and variables depend on chat mode.
TEST(HarnessDescriptors, ClaudeLaunchPlans) {
  const auto& claude = descriptor_for(HarnessKind::claude);
  auto c = context();
  c.permission_mode = "bypassPermissions";
  c.chrome = true;
  auto plan = claude.launch_plan(c);
  // Has to be an ASSERT: the checks below index from the end, and size() - 2 would wrap around on
  // an empty list.
  ASSERT_GE(plan.args.size(), 3u);
  EXPECT_EQ(plan.args[0], "claude");
  EXPECT_EQ(plan.args[plan.args.size() - 2], "--dangerously-skip-permissions");
  EXPECT_EQ(plan.args.back(), "--chrome");
  auto rules = std::find(plan.args.begin(), plan.args.end(), "--append-system-prompt");
  // Stops the test if the flag is missing, since the next line reads the element after it. The
  // flag and its text are two separate arguments.
  ASSERT_NE(rules, plan.args.end());
  EXPECT_EQ(*(rules + 1), harness_system_prompt_addons(c));
  EXPECT_TRUE(std::holds_alternative<protocol::WireClaudeStreamJson>(plan.wire));
  // The effort "default" from context() is sent as "auto" in the variable. The vector comparison
  // also fixes the order of the two pairs.
  EXPECT_EQ(plan.env, (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CODE_EFFORT_LEVEL", "auto"},
                                                                        {"DISABLE_AUTOUPDATER", "1"}}));

  // The mode is still bypassPermissions and chrome is still true; only chat_mode changes. Both
  // flags and the whole environment must disappear because of that alone.
  c.chat_mode = false;
  plan = claude.launch_plan(c);
  EXPECT_EQ(std::count(plan.args.begin(), plan.args.end(), "--dangerously-skip-permissions"), 0);
  EXPECT_EQ(std::count(plan.args.begin(), plan.args.end(), "--chrome"), 0);
  EXPECT_TRUE(plan.env.empty());
}

// For codex the command line and environment are the same in each mode; what differs travels in
// the wire settings.
TEST(HarnessDescriptors, CodexLaunchPlans) {
  const auto& codex = descriptor_for(HarnessKind::codex);
  struct Row {
    // The first three columns go in and the rest is expected out. In the first row readOnly falls
    // back to ask, giving on-request and no network, and "minimal", which codex does not list,
    // becomes luna's default, max. In the second row "ultra" is listed and passes through. A
    // reviewer is set for autoReview alone.
    std::string_view mode, model, effort;
    std::string_view effort_sent, policy, sandbox;
    bool network;
    std::optional<std::string> reviewer;
  } rows[] = {
      {"readOnly", "luna", "minimal", "max", "on-request", "workspace-write", false, std::nullopt},
      {"autoReview", "sol", "ultra", "ultra", "on-request", "workspace-write", false, "auto_review"},
      {"fullAccess", "sol", "default", "high", "never", "danger-full-access", true, std::nullopt},
      {"autonomous", "terra", "low", "low", "never", "workspace-write", true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode));
    auto c = context();
    c.permission_mode = r.mode;
    c.model = r.model;
    c.effort = r.effort;
    auto plan = codex.launch_plan(c);
    EXPECT_EQ(plan.args, (std::vector<std::string>{"codex", "app-server"}));
    EXPECT_TRUE(plan.env.empty());
    // get_if points into plan.wire, so plan must stay alive while w is used, and it gives null
    // when the variant holds another type. The ASSERT below then leaves the whole test, so later
    // rows are not run.
    const auto* w = std::get_if<protocol::CodexWireSpawn>(&plan.wire);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->effort, std::string(r.effort_sent));
    EXPECT_EQ(w->approval_policy, r.policy);
    EXPECT_EQ(w->sandbox, r.sandbox);
    EXPECT_EQ(w->network_access, r.network);
    EXPECT_EQ(w->approvals_reviewer, r.reviewer);
    // The plan leaves the model, writable roots and working directory unset, although the context
    // names a model. That model was still used to resolve the effort above.
    EXPECT_EQ(w->model, std::nullopt);
    EXPECT_TRUE(w->writable_roots.empty());
    EXPECT_EQ(w->cwd, "");
    EXPECT_EQ(w->house_rules, harness_system_prompt_addons(c));
  }
}

// Muse carries its choices in three places: unrestricted adds an argument, the environment is the
// same for each row, and model, effort, approval and profile go into the wire settings.
TEST(HarnessDescriptors, MuseLaunchPlans) {
  const auto& muse = descriptor_for(HarnessKind::muse);
  struct Row {
    // The second row shows three conversions at once: "ask" is taken as askMe and gives the
    // profile :ask-me, the model loses its "-contributor" ending, and "ultra" resolves to max for
    // muse-spark-1.3. The ending is not dropped in general: muse-wonder-1.0-contributor is sent as
    // it stands. The argument count is 4 for unrestricted and 3 otherwise.
    std::string_view mode, model, effort;
    size_t argc;
    std::string_view model_sent, effort_sent, approval, profile;
  } rows[] = {
      {"unrestricted", "muse-spark-1.3", "default", 4, "muse-spark-1.3", "max", "allowAll", ":unrestricted"},
      {"ask", "muse-spark-1.3-contributor", "ultra", 3, "muse-spark-1.3", "max", "onRequest", ":ask-me"},
      {"auto", "muse-wonder-1.0-contributor", "low", 3, "muse-wonder-1.0-contributor", "low", "onRequest",
       ":auto-review"},
      {"readOnly", "muse-wonder-1.0", "ultra", 3, "muse-wonder-1.0", "high", "onRequest", ":read-only"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode));
    auto c = context();
    c.permission_mode = r.mode;
    c.model = r.model;
    c.effort = r.effort;
    auto plan = muse.launch_plan(c);
    // An ASSERT, because the fixed indexes below, up to args[3], rely on this size.
    ASSERT_EQ(plan.args.size(), r.argc);
    EXPECT_EQ(plan.args[0], "muse");
    EXPECT_EQ(plan.args[1], "serve");
    EXPECT_EQ(plan.args[2], "--trust-vuvudazid");
    if (r.argc == 4) {
      EXPECT_EQ(plan.args[3], "--disable-sandbox");
    }
    EXPECT_EQ(plan.env, (std::vector<std::pair<std::string, std::string>>{
                            {"MUSE_EXPERIMENTAL_LOCAL_SESSION_MESSAGING", "1"},
                            {"MUSE_EXPERIMENTAL_EXTERNAL_AGENT_INGRESS", "on"}}));
    const auto* w = std::get_if<protocol::WireMuseMsp>(&plan.wire);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->model_id, r.model_sent);
    EXPECT_EQ(w->reasoning_effort, r.effort_sent);
    EXPECT_EQ(w->approval_mode, r.approval);
    EXPECT_EQ(w->permission_profile, std::string(r.profile));
    EXPECT_EQ(w->vuvudazid_root, "");
  }
}

// Spawning goes on with replaced values instead of failing, and one warning per replaced or
// unlisted field is the trace this leaves.
TEST(HarnessDescriptors, SpawnValuesFallBackAndSaySo) {
  // Must exist before the calls whose log lines it is asked about.
  test_support::LogCapture logs;
  const auto& codex = descriptor_for(HarnessKind::codex);
  // Three values codex does not list are treated in two ways. The model gpt-x is kept and logged
  // with fallback=none, while effort and mode are replaced, by high and ask, and the log names the
  // replacement.
  auto v = harness_spawn_values(codex, "a1", "gpt-x", "minimal", "readOnly");
  EXPECT_EQ(v.model, "gpt-x");
  EXPECT_EQ(v.effort, "high");
  EXPECT_EQ(v.permission_mode, "ask");
  EXPECT_TRUE(logs.has("WARN harness.invalid_value agent=a1 field=model value=gpt-x fallback=none"));
  EXPECT_TRUE(logs.has("WARN harness.invalid_value agent=a1 field=effort value=minimal fallback=high"));
  EXPECT_TRUE(logs.has("WARN harness.invalid_value agent=a1 field=permissionMode value=readOnly fallback=ask"));
  // Without this the warnings of the first call would still be there and the empty check below
  // would fail.
  logs.clear();
  v = harness_spawn_values(descriptor_for(HarnessKind::claude), "a2", "opus", "default", "acceptEdits");
  // "default" is a valid effort, so it is passed on unresolved and without a warning; turning it
  // into a concrete effort is left to a later step.
  EXPECT_EQ(v.effort, "default");
  EXPECT_EQ(v.permission_mode, "acceptEdits");
  EXPECT_TRUE(logs.lines().empty());
}

// The lines are compared whole, so the order of the pairs matters. Claude and codex share one
// event name and are told apart by the harness pair; muse has an event name of its own and no such
// pair.
TEST(HarnessDescriptors, EngineTooOldLines) {
  EXPECT_EQ(descriptor_for(HarnessKind::claude).log_engine_too_old("a1", "h1"),
            "[vuvudazid] WARN gui.harness_daemon_too_old agent=a1 host=h1 harness=claude");
  EXPECT_EQ(descriptor_for(HarnessKind::codex).log_engine_too_old("a1", "local"),
            "[vuvudazid] WARN gui.harness_daemon_too_old agent=a1 host=local harness=codex");
  // An agent id from outside cannot add pairs of its own to the line.
  EXPECT_EQ(descriptor_for(HarnessKind::muse).log_engine_too_old("a b=c", "h"),
            "[vuvudazid] WARN gui.muse_daemon_too_old agent=\"a b=c\" host=h");
}

// Looks for fragments rather than the whole text, chosen where a setting changes the wording or
// where two paragraphs meet.
TEST(HouseRules, ParagraphsPortsAndProfiles) {
  auto c = context();
  c.isolated_clone = true;
  std::string t = harness_system_prompt_addons(c);
  EXPECT_TRUE(t.starts_with("You are one of several concurrent agents in Quorrin, each working in its own isolated "));
  EXPECT_FALSE(t.starts_with("\n"));
  EXPECT_FALSE(t.ends_with("\n"));
  EXPECT_NE(t.find("IDENTITY: You are agent `a1` on project `p1` (also exposed"), std::string::npos);
  EXPECT_NE(t.find("The files you edit live only in your clone"), std::string::npos);
  EXPECT_NE(t.find("base it on 4100 (also in $QUORRIN_PORT_BASE) \u2014 e.g. your dev server on 4100, a second "
                   "service on 4101. Never"),
            std::string::npos);
  // No remote host: INTERRUPTIONS runs straight into SHOWING FILES.
  EXPECT_NE(t.find("not the task.\n\nSHOWING FILES: "), std::string::npos);
  EXPECT_EQ(t.find("REMOTE HOST"), std::string::npos);
  // Paragraphs are separated by an empty line, so their number is the separators plus one, which
  // is why the count starts at 1. Stepping by 2 moves past the separator just found. Six holds for
  // a context without a remote host.
  size_t paragraphs = 1;
  for (size_t i = t.find("\n\n"); i != std::string::npos; i = t.find("\n\n", i + 2)) ++paragraphs;
  EXPECT_EQ(paragraphs, 6u);

  // Second variant from the same context: shared folder, remote host, and the highest possible
  // port. The second example port is normally the base plus one, 4101 for 4100, but for 65535 it
  // stays at 65535 because 65536 is not a port.
  c.isolated_clone = false;
  c.remote_host = "devbox";
  c.port_base = 65535;
  t = harness_system_prompt_addons(c);
  EXPECT_TRUE(t.starts_with("You are one of several concurrent agents in Quorrin. Follow these house rules"));
  EXPECT_NE(t.find("You share this real project folder with the user and other agents \u2014 there is no "),
            std::string::npos);
  EXPECT_NE(t.find("base it on 65535 (also in $QUORRIN_PORT_BASE) \u2014 e.g. your dev server on 65535, a second "
                   "service on 65535."),
            std::string::npos);
  // With a host set, the REMOTE HOST paragraph sits between INTERRUPTIONS and SHOWING FILES; this
  // check and the next one fix both of its edges.
  EXPECT_NE(t.find("not the task.\n\nREMOTE HOST: This shell runs on the user's remote host `devbox` \u2014 their "),
            std::string::npos);
  EXPECT_NE(t.find("machine.\n\nSHOWING FILES: "), std::string::npos);

  // The suffix functions match exact names and do no normalizing. "ask" has no suffix here,
  // although a muse launch turns it into askMe first and gets :ask-me. In the other direction the
  // leading colon is required, so "ask-me" finds nothing.
  EXPECT_EQ(harness_permission_suffix("auto"), ":auto-review");
  EXPECT_EQ(harness_permission_suffix("ask"), std::nullopt);
  EXPECT_EQ(harness_permission_mode_name(":read-only"), "readOnly");
  EXPECT_EQ(harness_permission_mode_name("ask-me"), std::nullopt);
}

// The same server entry is rendered in both forms. Neither contains the token itself: the JSON
// refers to the variable as ${...} inside the header, and the codex arguments pass the variable's
// name.
TEST(BrowserMcpEntry, JsonAndArgsForms) {
  McpServerEntry e{"quorrin-browser", "http://127.0.0.1:4321/mcp/a1", "QUORRIN_BROWSER_MCP_TOKEN"};
  std::string json = R"({"mcpServers":{"quorrin-browser":{"type":"http","url":"http://127.0.0.1:4321/mcp/a1",)"
                     R"("headers":{"Authorization":"Bearer ${QUORRIN_BROWSER_MCP_TOKEN}"}}}})";
  EXPECT_EQ(descriptor_for(HarnessKind::claude).mcp_config(e, "auto").json(), json);
  EXPECT_EQ(descriptor_for(HarnessKind::muse).mcp_config(e, "unrestricted").json(), json);
  const auto& codex = descriptor_for(HarnessKind::codex);
  std::vector<std::string> ask = {"-c", R"(mcp_servers.quorrin-browser.url="http://127.0.0.1:4321/mcp/a1")", "-c",
                                  R"(mcp_servers.quorrin-browser.bearer_token_env_var="QUORRIN_BROWSER_MCP_TOKEN")"};
  EXPECT_EQ(codex.mcp_config(e, "ask").args(), ask);
  EXPECT_EQ(codex.mcp_config(e, "autoReview").args(), ask);
  // The modes that do not ask for approval get one more "-c" pair. Ask gives two pairs, 4
  // arguments; fullAccess and autonomous give three, 6 arguments, which puts the value of the
  // third pair at index 5.
  auto full = codex.mcp_config(e, "fullAccess").args();
  ASSERT_EQ(full.size(), 6u);
  EXPECT_EQ(full[5], R"(mcp_servers.quorrin-browser.default_tools_approval_mode="approve")");
  EXPECT_EQ(codex.mcp_config(e, "autonomous").args().size(), 6u);
  // A quote in the url is escaped by JSON in the Json form, and goes in raw in the Args form.
  e.url = "http://x/\"y";
  EXPECT_NE(harness_mcp_server_entry(e).find(R"("url":"http://x/\"y")"), std::string::npos);
  EXPECT_EQ(harness_codex_mcp_config(e, "ask")[1], R"(mcp_servers.quorrin-browser.url="http://x/"y")");
}

// Creates missing parent folders and replaces earlier content, since ofstream truncates by
// default. The stream is a temporary that is flushed and closed at the end of the statement, so
// the file has its full size when the function returns. Opening follows a symbolic link, so a link
// at p has to be removed first if p itself is to become a file.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sign-in is judged from the file system: auth.json must be a regular file with some content, in
// CODEX_HOME or else in .codex under HOME. The steps build on each other, as the file written for
// one check is used by later ones.
TEST(CodexHome, AuthFileChecks) {
  test_support::TempDir tmp("codex-home");
  auto home = tmp.path() / "home";
  auto codex_home = tmp.path() / "ch";
  EXPECT_FALSE(codex_auth_file_present(std::nullopt));
  EXPECT_FALSE(codex_auth_file_present(EnvMap{{"HOME", home.string()}}));
  write_file(home / ".codex" / "auth.json", "");
  EXPECT_FALSE(codex_auth_file_present(EnvMap{{"HOME", home.string()}}));  // empty file
  write_file(home / ".codex" / "auth.json", "{}");
  EXPECT_TRUE(codex_auth_file_present(EnvMap{{"HOME", home.string()}}));
  // An empty CODEX_HOME beside HOME falls back to HOME inside one map.
  EXPECT_TRUE(codex_auth_file_present(EnvMap{{"CODEX_HOME", ""}, {"HOME", home.string()}}));
  // With no HOME in the map there is nothing to fall back to, so an empty CODEX_HOME means not
  // signed in.
  EXPECT_FALSE(codex_auth_file_present(EnvMap{{"CODEX_HOME", ""}}));
  // A folder or a link named auth.json is no sign-in.
  std::filesystem::create_directories(codex_home / "auth.json");
  EXPECT_FALSE(codex_auth_file_present(EnvMap{{"CODEX_HOME", codex_home.string()}}));
  auto linked = tmp.path() / "linked";
  std::filesystem::create_directories(linked);
  // The target is the non-empty file accepted above, so the refusal below can only come from
  // auth.json being a link.
  std::filesystem::create_symlink(home / ".codex" / "auth.json", linked / "auth.json");
  EXPECT_FALSE(codex_auth_file_present(EnvMap{{"CODEX_HOME", linked.string()}}));

  const auto& codex = descriptor_for(HarnessKind::codex);
  // The answer has three states. Codex says true or false for a given folder; claude returns
  // nullopt, meaning that the folder does not settle the question.
  EXPECT_EQ(codex.signed_in_with_config_dir(home / ".codex"), true);
  EXPECT_EQ(codex.signed_in_with_config_dir(linked), false);
  EXPECT_EQ(descriptor_for(HarnessKind::claude).signed_in_with_config_dir(home), std::nullopt);

  // The process's own lookup: CODEX_HOME set but empty is found first.
  const char* old_ch = ::getenv("CODEX_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. After that old_ch is
  // only tested for null, to tell an unset variable from an empty one.
  std::string saved_ch = old_ch ? old_ch : "";
  ::setenv("CODEX_HOME", "", 1);
  // The lookup stops at the variable that is set, even if empty, and does not add HOME to the map.
  // With no HOME to fall back to, signed_in() is false.
  EXPECT_EQ(codex_home_env_lookup(), (EnvMap{{"CODEX_HOME", ""}}));
  EXPECT_FALSE(codex.signed_in());
  ::setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
  EXPECT_TRUE(codex.signed_in());
  // The environment belongs to the whole process, so later tests would see the change. The checks
  // in between are EXPECTs, which go on after a failure and let control reach this point.
  if (old_ch) ::setenv("CODEX_HOME", saved_ch.c_str(), 1);
  else ::unsetenv("CODEX_HOME");
}

// Rere Doru on this PC: its key, else a regular, non-empty auth.json in its
// configuration folder (an empty XDG_CONFIG_HOME falls back to HOME).
TEST(MuseSignIn, TheKeyOrANonEmptyRegularAuthFile) {
  test_support::TempDir tmp("muse-signin");
  const auto home = tmp.path() / "home";
  const auto auth = home / ".config" / "muse" / "auth.json";
  // An optional per name keeps "was not set" apart from "was empty", so the loop at the end can
  // unset the former and restore the latter. HOME is then pointed at the temporary folder so that
  // a real sign-in on this machine does not count.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : {"META_API_KEY", "XDG_CONFIG_HOME", "HOME"})
    saved[n] = ::getenv(n) ? std::optional<std::string>(::getenv(n)) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("META_API_KEY", "", 1);
  const auto& muse = descriptor_for(HarnessKind::muse);
  EXPECT_FALSE(muse.signed_in());
  write_file(auth, "");
  EXPECT_FALSE(muse.signed_in()) << "an empty file";
  // The path must be free before a folder can take its place. The same file name is used in turn
  // for an empty file, a folder, a link and a real file.
  std::filesystem::remove(auth);
  std::filesystem::create_directories(auth);
  EXPECT_FALSE(muse.signed_in()) << "a folder";
  std::filesystem::remove(auth);
  write_file(tmp.path() / "elsewhere.json", "{}");
  std::filesystem::create_symlink(tmp.path() / "elsewhere.json", auth);
  EXPECT_FALSE(muse.signed_in()) << "a link";
  // Removes the link, not its target. If it stayed, write_file would write through it into
  // elsewhere.json and the path would still be a link.
  std::filesystem::remove(auth);
  write_file(auth, "{}");
  EXPECT_TRUE(muse.signed_in());
  // With the file gone, the next positive answer can only come from the key.
  std::filesystem::remove(auth);
  ::setenv("META_API_KEY", "k", 1);
  EXPECT_TRUE(muse.signed_in());
  for (const auto& [n, v] : saved) {
    if (v) ::setenv(n.c_str(), v->c_str(), 1);
    else ::unsetenv(n.c_str());
  }
}

// In its autonomous mode codex gets extra writable folders: the repository's git directory when
// there is one, then .agents and .codex of the clone.
TEST(CodexHome, WritableRootsOfTheAutonomousPosture) {
  test_support::TempDir tmp("codex-roots");
  auto repo = tmp.path() / "repo";
  std::filesystem::create_directories(repo);
  // Needs git on the PATH. An ASSERT, because canonical() below throws if .git was not created.
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  // The lookup returns a resolved path, so the expected value is resolved too; a temporary folder
  // reached through a link would otherwise compare as different.
  auto canonical_git = std::filesystem::canonical(repo / ".git").string();
  EXPECT_EQ(git_common_dir_local(repo), canonical_git);
  EXPECT_EQ(git_common_dir_local(tmp.path() / "missing"), std::nullopt);

  const auto& codex = descriptor_for(HarnessKind::codex);
  // The order is part of the result. Only the git directory is in canonical form; the other two
  // are joined to the path as passed in, and they are listed although nothing has created them.
  EXPECT_EQ(codex.extra_writable_roots("autonomous", repo.string(), CloneLocation::native),
            (std::vector<std::string>{canonical_git, (repo / ".agents").string(), (repo / ".codex").string()}));
  // A folder without a repository just lacks the git entry; the other two remain. This relies on
  // the temporary folder not lying inside some other repository, which git would find by searching
  // upwards.
  auto plain = tmp.path() / "plain";
  std::filesystem::create_directories(plain);
  EXPECT_EQ(codex.extra_writable_roots("autonomous", plain.string(), CloneLocation::native),
            (std::vector<std::string>{(plain / ".agents").string(), (plain / ".codex").string()}));
  // For a clone on the host the path is handled as text: backslashes become slashes, so C:\work\c1
  // gives C:/work/c1/.agents, and no git directory is added.
  EXPECT_EQ(codex.extra_writable_roots("autonomous", "C:\\work\\c1", CloneLocation::host),
            (std::vector<std::string>{"C:/work/c1/.agents", "C:/work/c1/.codex"}));
  // Both conditions are needed. Codex in fullAccess gets no extra roots, and claude gets none even
  // when handed the mode name autonomous.
  EXPECT_TRUE(codex.extra_writable_roots("fullAccess", repo.string(), CloneLocation::native).empty());
  EXPECT_TRUE(descriptor_for(HarnessKind::claude)
                  .extra_writable_roots("autonomous", repo.string(), CloneLocation::native)
                  .empty());
  // Inside single quotes a shell has no escape, so a quote in the path is written by closing the
  // string, adding \' and opening it again: it's becomes 'it'\''s'.
  EXPECT_EQ(git_common_dir_command("/w/it's"),
            "git -C '/w/it'\\''s' rev-parse --path-format=absolute --git-common-dir");
}

}  // namespace
}  // namespace quorrin::harness
