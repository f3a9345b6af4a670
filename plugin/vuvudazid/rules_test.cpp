/*
 * Pins down the exact words, paths and error strings that the document rules, record operations,
 * launch arguments, merge plan, hold reader and settings snapshot produce. Tests that need files
 * build them in the folder of a TestApp, and several change the same fixture step by step, so the
 * order of statements inside a test matters. Many expectations compare whole strings or lists, so
 * a change in wording or order fails them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/crypto/crypto.h"
#include "plugin/vuvudazid/codex_models_local.h"
#include "plugin/vuvudazid/holds.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/vuvudazid/launch.h"
#include "plugin/vuvudazid/merge.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/vuvudazid/remote_settings.h"
#include "plugin/vuvudazid/rules.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::vuvudazid {
namespace {

using testing::TestApp;

// Folds a result into one string. The "ok:" prefix keeps an accepted text from being mistaken for
// an error message with the same words.
std::string err(const std::expected<std::string, std::string>& r) { return r ? "ok:" + *r : r.error(); }

TEST(Rules, ProjectNameAndTaskTitleChecks) {
  struct Case {
    std::string in;
    std::string out;
  } names[] = {
      {"   ", "the name is empty"},
      {"\u3000demo\u00a0 ", "ok:demo"},
      {"..", "that name is reserved"},
      {"a/b", "the name cannot contain '/'"},
      {std::string("a\0b", 3), "the name cannot contain '/'"},
      {std::string(255, 'x'), "ok:" + std::string(255, 'x')},
      {std::string(256, 'x'), "the name is too long"},
      {[] {
         std::string s;
         // 100 characters of three bytes each make 300 bytes, over the limit of 255, which shows
         // that names are measured in bytes and not in characters.
         for (int i = 0; i < 100; ++i) s += "\u4e2d";
         return s;
       }(),
       "the name is too long"},
      {std::string(299, 'x') + "/", "the name cannot contain '/'"},
  };
  for (const auto& c : names) EXPECT_EQ(err(project_name_check(c.in)), c.out) << c.in;

  std::string four_byte_120;
  // 120 characters of four bytes are 480 bytes and still pass, since titles are counted in
  // characters. The surrounding spaces are trimmed before counting, and one more "x" makes 121 and
  // fails.
  for (int i = 0; i < 120; ++i) four_byte_120 += "\U0001F600";
  EXPECT_EQ(err(task_title_check("  " + four_byte_120 + "  ")), "ok:" + four_byte_120);
  EXPECT_EQ(err(task_title_check(four_byte_120 + "x")), "task title is too long");
  EXPECT_EQ(err(task_title_check("\t\n ")), "task title cannot be empty");
}

TEST(Rules, ProjectPathCheck) {
  TestApp app;
  stdfs::create_directories(app.dir.path() / "repo");
  app.write(app.dir.path() / "file", "x");
  EXPECT_TRUE(project_path_check(app.dir.path() / "repo"));
  EXPECT_EQ(project_path_check(app.dir.path() / "file").error(), "project path is not a directory");
  EXPECT_EQ(project_path_check(app.dir.path() / "missing").error(), "project path does not exist");
  // The encoding is checked before the file system is asked, so this path gives the UTF-8 error
  // and not the missing-path one.
  EXPECT_EQ(project_path_check(std::string("/tmp/\xff")).error(), "project path is not valid UTF-8");
}

TEST(Rules, WordsAndIds) {
  // The words match by exact case; a capital letter is enough to make one unknown.
  EXPECT_EQ(vuvudazid_parse_effort("High"), Effort::Unknown);
  EXPECT_EQ(vuvudazid_parse_effort("xhigh"), Effort::Xhigh);
  EXPECT_EQ(vuvudazid_parse_effort(""), Effort::Unknown);
  EXPECT_EQ(vuvudazid_parse_permission_mode("bypassPermissions"), ClaudePermissionMode::bypassPermissions);
  EXPECT_EQ(vuvudazid_parse_permission_mode("BypassPermissions"), ClaudePermissionMode::unknown);
  std::vector<Project> projects(2);
  // Deals 50 ids out over both projects, 25 each, so the new id has to differ from the agents of
  // every project and not just the first.
  for (int i = 0; i < 50; ++i) projects[i % 2].agents.emplace_back().id = vuvudazid_uuid_v4();
  std::string id = agent_new_id(projects);
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto& p : projects) {
    for (const auto& a : p.agents) EXPECT_NE(a.id, id);
  }
}

TEST(RecordOps, Tasks) {
  Project p;
  p.id = "p";
  // Both results are kept as copies, so the ids and times can still be compared after later
  // inserts and updates have changed the list.
  Task first = task_insert_new(p.tasks, "p", "one", "", {});
  Task second = task_insert_new(p.tasks, "p", "two", "d", {});
  ASSERT_EQ(p.tasks.size(), 2u);
  // New tasks go to the front, so "two" is now at index 0 and "one" at index 1; the edits below
  // rely on that.
  EXPECT_EQ(p.tasks[0].id, second.id);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.size(), 8u);
  EXPECT_EQ(second.status, TaskStatus::todo);
  EXPECT_FALSE(second.agent_id || second.order);

  auto att = [](std::string path) {
    Attachment a;
    a.path = std::move(path);
    return a;
  };
  p.tasks[1].attachments = {att("a"), att("b"), att("c")};
  p.tasks[1].status = TaskStatus::inprogress;
  p.tasks[1].agent_id = "ag";
  p.tasks[1].order = 4;
  // The old attachments are a, b, c and the new ones b, d. So b is kept, d is added, and a and c
  // come back as released. Status, order and creation time must survive the edit.
  auto up = task_update_apply(p.tasks, first.id, "one!", "new", {att("b"), att("d")});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->released, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(up->task->status, TaskStatus::inprogress);
  EXPECT_EQ(up->task->order, 4);
  EXPECT_EQ(up->task->created_at, first.created_at);
  EXPECT_EQ(up->task->details, "new");
  // The replaced fields come back, for a refused save to restore.
  EXPECT_EQ(up->title, "one");
  EXPECT_EQ(up->details, "");
  ASSERT_EQ(up->attachments.size(), 3u);
  EXPECT_EQ(up->attachments[2].path, "c");
  // An id that is not in the list gives an empty result.
  EXPECT_FALSE(task_update_apply(p.tasks, "nope", "", "", {}));

  // The list is now three, two, one. The first and last belong to "ag", so removing that agent's
  // tasks returns their attachments in list order: e from "three", then b and d from the updated
  // "one". Only "two" is left.
  Task third = task_insert_new(p.tasks, "p", "three", "", {att("e")});
  p.tasks[0].agent_id = "ag";  // third
  EXPECT_EQ(project_remove_agent_tasks("ag", p), (std::vector<std::string>{"e", "b", "d"}));
  ASSERT_EQ(p.tasks.size(), 1u);
  EXPECT_EQ(p.tasks[0].id, second.id);
}

TEST(RecordOps, SmallHelpers) {
  // The lowest number not in use, counted from 0: {1, 2} leaves 0 free, and {0, 1, 3} has its
  // first gap at 2.
  EXPECT_EQ(label_first_free_number({}), 0u);
  EXPECT_EQ(label_first_free_number({1, 2}), 0u);
  EXPECT_EQ(label_first_free_number({0, 1, 3}), 2u);
  EXPECT_EQ(agent_session_name("p1", "a1"), "quorrin-p1-a1");
  Project p;
  p.promote_ignore_globs = {".env*", "x", ".env*"};
  // One call removes both copies of ".env*". The second call finds nothing and returns false.
  EXPECT_TRUE(project_glob_remove(p, ".env*"));
  EXPECT_EQ(p.promote_ignore_globs, std::vector<std::string>{"x"});
  EXPECT_FALSE(project_glob_remove(p, ".env*"));
}

TEST(RecordOps, FilesystemHelpers) {
  TestApp app;
  auto d = app.dir.path();
  stdfs::create_directories(d / "a");
  stdfs::create_directories(d / "b");
  app.write(d / "att.png", "png");
  Vuvudazid doc;
  // The "." in the middle makes the stored text differ from the canonical path, so the expected
  // set shows that paths are resolved. The attachment of the project's task names a file that does
  // not exist and is left out.
  doc.tasks.emplace_back().attachments.emplace_back().path = (d / "." / "att.png").string();
  doc.projects.emplace_back().tasks.emplace_back().attachments.emplace_back().path = (d / "gone.png").string();
  EXPECT_EQ(vuvudazid_attachment_paths(doc), (std::unordered_set<std::string>{stdfs::canonical(d / "att.png").string()}));

  doc.projects[0].path = d / "a";
  // This folder is never created, so the refresh has to mark the project unavailable.
  doc.projects.emplace_back().path = d / "deleted";
  project_available_refresh(doc.projects);
  EXPECT_TRUE(doc.projects[0].available);
  EXPECT_FALSE(doc.projects[1].available);

  // The target is an existing empty folder, which a plain POSIX rename would silently replace. The
  // call must report file_exists and leave both folders in place; with a free target it returns an
  // empty error.
  EXPECT_EQ(folder_rename_no_replace(d / "a", d / "b", false), std::errc::file_exists);
  EXPECT_TRUE(stdfs::exists(d / "a") && stdfs::exists(d / "b"));
  EXPECT_FALSE(folder_rename_no_replace(d / "a", d / "c", false));
  EXPECT_TRUE(stdfs::exists(d / "c") && !stdfs::exists(d / "a"));
}

TEST(Instances, FoldersRefusalsAndSocketNames) {
  TestApp app;
  auto owners = vuvudazid_owners_dir(app.folders);
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, app.dir.path() / "data" / "runtime" / "owners");
  EXPECT_EQ(*vuvudazid_instances_dir(app.folders), app.dir.path() / "data" / "runtime" / "instances");
  // Asking for the two folders creates the data folder but not "runtime" below it, so a caller
  // cannot count on the returned path existing.
  EXPECT_TRUE(stdfs::is_directory(app.dir.path() / "data"));
  EXPECT_FALSE(stdfs::exists(app.dir.path() / "data" / "runtime"));
  app.write(app.dir.path() / "blocked", "x");
  // "blocked" is a regular file, so no data folder can be made under it and the lookup has to
  // fail.
  FixedAppFolders broken(app.dir.path(), app.dir.path() / "blocked" / "data", std::nullopt);
  EXPECT_EQ(vuvudazid_owners_dir(broken).error().message, "resolve data dir");

  EXPECT_EQ(agent_check_owner(OwnerClaimed{}), std::nullopt);
  EXPECT_EQ(agent_check_owner(OwnerUnavailable{}), "ownershipUnavailable");
  // A missing owner text gives the bare code, while an empty one still adds the colon, so the two
  // cases stay distinguishable.
  EXPECT_EQ(agent_check_owner(OwnerHeldElsewhere{}), "agentOwnedElsewhere");
  EXPECT_EQ(agent_check_owner(OwnerHeldElsewhere{"inst-2 pid 7"}), "agentOwnedElsewhere:inst-2 pid 7");
  EXPECT_EQ(agent_check_owner(OwnerHeldElsewhere{""}), "agentOwnedElsewhere:");

  std::string a = engine_socket_file_name("a");
  // "tillerd-" is 8 characters, the hash 16 hex digits and ".sock" 5, 29 in all. A fixed length
  // matters because Unix socket paths have a small limit.
  EXPECT_EQ(a.size(), 8u + 16u + 5u);
  EXPECT_TRUE(a.starts_with("tillerd-") && a.ends_with(".sock"));
  EXPECT_EQ(a, engine_socket_file_name("a"));
  EXPECT_NE(a, engine_socket_file_name("b"));
  // Sixteen digits plus the terminator. The hashed text is the 19 characters of the application
  // id, a NUL and "a", so 21 bytes; the length is given because the NUL would otherwise end the
  // string early.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(crypto::fnv1a64(std::string("com.quorrin.nightly\0a", 21))));
  EXPECT_EQ(a, "tillerd-" + std::string(hex) + ".sock");
}

// Joins arguments with single spaces for comparison. Boundaries are lost: "rules for a1" is one
// argument but reads like three words.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Launch, ClaudeArguments) {
  // Stands in for the real prompt text and puts the agent id in it, so the expected lines also
  // show that the launch spec reaches the callback.
  PromptAddons addons = [](const LaunchSpec& s) { return "rules for " + s.agent_id; };
  LaunchSpec t;
  t.agent_id = "a1";
  t.model = "opus";
  t.effort = "default";
  t.permission_mode = "plan";
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, t, addons)),
            "claude --permission-mode plan --model opus --effort medium --append-system-prompt rules for a1");
  // A terminal starts in the thread's mode; an unknown one is auto.
  for (const auto& [mode, word] : std::vector<std::pair<std::string, std::string>>{
           {"default", "default"}, {"acceptEdits", "acceptEdits"}, {"bypassPermissions", "bypassPermissions"},
           {"auto", "auto"}, {"dontAsk", "auto"}, {"", "auto"}}) {
    LaunchSpec m = t;
    m.permission_mode = mode;
    // Index 2 is the value after "claude" and "--permission-mode". Using at() makes a shorter list
    // throw instead of being read past its end.
    EXPECT_EQ(launch_claude_args(HarnessKind::claude, m, addons).at(2), word) << mode;
  }
  t.permission_mode = "auto";
  // These two harness kinds get no Claude arguments at all, not even the program name.
  EXPECT_TRUE(launch_claude_args(HarnessKind::codex, t, addons).empty());
  EXPECT_TRUE(launch_claude_args(HarnessKind::muse, t, addons).empty());

  LaunchSpec both = t;
  both.resume_session_id = "s9";
  // With both a session id and the continue flag set, --resume wins and --continue is absent. The
  // model is left out too, although the spec still says "opus".
  both.continue_last = true;
  both.settings_path = "/h/hooks.json";
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, both, addons)),
            "claude --resume s9 --permission-mode auto --effort medium --settings /h/hooks.json --append-system-prompt rules for a1");
  LaunchSpec cont = t;
  cont.continue_last = true;
  cont.model = "Opus";
  // Not valid UTF-8, and the expected line has no --settings. The capitalized "Opus" is not passed
  // on either, and the effort comes out as high where "opus" gave medium.
  cont.settings_path = std::string("/h/\xff");
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, cont, addons)),
            "claude --continue --permission-mode auto --effort high --append-system-prompt rules for a1");
  LaunchSpec sonnet = t;
  sonnet.model = "sonnet";
  // An effort word that is not known is replaced; for sonnet the line carries medium.
  sonnet.effort = "weird";
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, sonnet, addons)),
            "claude --permission-mode auto --model sonnet --effort medium --append-system-prompt rules for a1");
  EXPECT_TRUE(launch_claude_env(HarnessKind::claude, t).empty());

  LaunchSpec chat = t;
  chat.chat_mode = true;
  chat.permission_mode = "bypassPermissions";  // a chat child starts in auto; its mode comes over its channel
  chat.continue_last = true;
  // The fixed flags of a chat child. They follow the system prompt, and a --resume comes after
  // them, whereas a terminal has it right behind "claude".
  const std::string tail = " -p --input-format stream-json --output-format stream-json --verbose "
                           "--include-partial-messages --permission-prompt-tool stdio --prompt-suggestions";
  // Chat mode ignores the continue flag, so the line has neither --continue nor --resume. The
  // default effort adds no --effort flag; it goes through the environment as "auto" instead.
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, chat, addons)),
            "claude --permission-mode auto --model opus --append-system-prompt rules for a1" + tail);
  EXPECT_EQ(launch_claude_env(HarnessKind::claude, chat),
            (std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CODE_EFFORT_LEVEL", "auto"}, {"DISABLE_AUTOUPDATER", "1"}}));
  chat.effort = "xhigh";
  chat.model = "fable";
  chat.resume_session_id = "s1";
  EXPECT_EQ(joined(launch_claude_args(HarnessKind::claude, chat, addons)),
            "claude --permission-mode auto --effort xhigh --append-system-prompt rules for a1" + tail + " --resume s1");
  // With an explicit effort the flag carries it, and the variable is still present but empty.
  EXPECT_EQ(launch_claude_env(HarnessKind::claude, chat)[0], (std::pair<std::string, std::string>{"CLAUDE_CODE_EFFORT_LEVEL", ""}));
}

TEST(Launch, DefaultsOfNewAgents) {
  // Every field is unusable here: an empty model, an unknown view and an effort that is no known
  // word. Each falls back on its own, to opus, gui and default, while usable values pass through
  // below.
  AgentDefaults d;
  d.model = "";
  d.ui_mode = UiMode::unknown;
  d.effort = "turbo";
  auto c = launch_claude_model_alias(d);
  EXPECT_EQ(c.model, "opus");
  EXPECT_EQ(c.effort, "default");
  EXPECT_EQ(c.ui_mode, UiMode::gui);
  d.model = "sonnet";
  d.effort = "high";
  EXPECT_EQ(launch_claude_model_alias(d).model, "sonnet");
  EXPECT_EQ(launch_claude_model_alias(d).effort, "high");

  AgentDefaults e;
  // Without a stored entry the effort depends on the model, max for luna and high for sol. An
  // entry in default_efforts then overrides the built-in value.
  EXPECT_EQ(launch_default_effort(e, "codex", "luna"), "max");
  EXPECT_EQ(launch_default_effort(e, "codex", "sol"), "high");
  e.default_efforts["luna"] = "low";
  EXPECT_EQ(launch_default_effort(e, "codex", "luna"), "low");
  // A stored empty model counts as a choice and is returned as it is; the built-in model is used
  // just when there is no entry.
  e.default_models["claude"] = "";
  EXPECT_EQ(launch_default_model(e, "claude"), "");
  EXPECT_EQ(launch_default_model(e, "muse"), "muse-spark-1.3");
  EXPECT_EQ(launch_default_model(e, "other"), "opus");
  // The muse effort shows up for the model that launch_default_model returned for muse above, and
  // another muse model gets "default". The claude pair below behaves alike, with the stored empty
  // model as the match.
  e.muse_effort = "high";
  EXPECT_EQ(launch_default_effort(e, "muse", "muse-spark-1.3"), "high");
  EXPECT_EQ(launch_default_effort(e, "muse", "muse-other"), "default");
  e.effort = "medium";
  EXPECT_EQ(launch_default_effort(e, "claude", ""), "medium");
  EXPECT_EQ(launch_default_effort(e, "claude", "opus"), "default");

  auto t0 = std::chrono::steady_clock::now();
  // 2500 microseconds are cut to 2 ms, not rounded. An end before the start gives "0" instead of a
  // negative number, and a missing start gives "-".
  EXPECT_EQ(vuvudazid_spawn_timeline_ms(t0, t0 + std::chrono::microseconds(2500)), "2");
  EXPECT_EQ(vuvudazid_spawn_timeline_ms(t0 + std::chrono::seconds(1), t0), "0");
  EXPECT_EQ(vuvudazid_spawn_timeline_ms(std::nullopt, t0), "-");
}

// Builds an agent with just the fields the merge plan is tested on; without a slot it has no port
// reserved.
Agent agent(std::string id, std::string label, std::optional<uint32_t> slot = std::nullopt) {
  Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.port_slot = slot;
  return a;
}

TEST(Merge, PlanLabelsSlotsRenamesAndGlobs) {
  Project src, dst;
  src.id = "P";
  dst.id = "T";
  dst.agents = {agent("t1", "Main", 0), agent("t2", "Main (2)", 1)};
  // Labels clash by exact case: "Main" skips the taken "Main (2)" and becomes "Main (3)", "main"
  // is kept, and "Main (2)" gets a suffix of its own. The second "Build" clashes with the first,
  // so names given out earlier in the plan count as taken.
  src.agents = {agent("s1", "Main", 1), agent("s2", "Build", 1), agent("s3", "Build"), agent("s4", "main", 7),
                agent("s5", "Main (2)", 7)};
  src.agents[0].host_id = "h";
  // ".env*" is already in the target and "a" appears twice, so just a and b, once each, are to be
  // added.
  src.baseline_globs = {".env*", "a", "b", "a"};
  dst.baseline_globs = {".env*"};
  auto plan = project_merge_plan(src, dst);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->agents.size(), 5u);
  std::vector<std::string> labels;
  std::vector<std::optional<uint32_t>> slots;
  for (const auto& e : plan->agents) {
    labels.push_back(e.label);
    slots.push_back(e.new_port_slot);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Main (3)", "Build", "Build (2)", "main", "Main (2) (2)"}));
  // The target holds slots 0 and 1. s1 and s2 both want 1 and move to 2 and 3. s3 has no slot and
  // s4 keeps its free 7, so neither gets a new one. s5 finds 7 taken by s4 and gets 4, the lowest
  // left.
  EXPECT_EQ(slots, (std::vector<std::optional<uint32_t>>{2, 3, std::nullopt, std::nullopt, 4}));
  EXPECT_EQ(plan->agents[0].host_id, "h");
  // Session names contain the project id, so both the agent's session and its "-shell" companion
  // need a rename when the project changes.
  EXPECT_EQ(plan->agents[0].session_renames,
            (std::vector<SessionRename>{{"quorrin-P-s1", "quorrin-T-s1"}, {"quorrin-P-s1-shell", "quorrin-T-s1-shell"}}));
  EXPECT_EQ(plan->baseline_globs_to_add, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(plan->promote_ignore_globs_to_add.empty());

  // Added as t2 then t1, the reverse of the target's order, so the error naming t2 shows that the
  // source order decides which collision is reported.
  src.agents.push_back(agent("t2", "x"));
  src.agents.push_back(agent("t1", "y"));
  EXPECT_EQ(project_merge_plan(src, dst).error(), "projectMergeIdCollision:t2");
  EXPECT_TRUE(project_merge_plan(Project{}, dst)->agents.empty());
}

TEST(Holds, ReadTheHoldFolder) {
  TestApp app;
  auto holds = app.dir.path() / ".holds";
  EXPECT_TRUE(attachment_holds_read(holds, {})->empty());
  // A listed install must have a readable record. If it has none, the whole read fails instead of
  // returning a set that could lack paths still in use.
  EXPECT_EQ(attachment_holds_read(holds, {"com.quorrin.stable"}).error(), "peerHoldsUnknown install=com.quorrin.stable");
  // Also creates the hold folder itself, which the link made below needs. A folder in place of the
  // record is as unknown as no record.
  stdfs::create_directories(holds / "com.quorrin.stable.json");
  EXPECT_EQ(attachment_holds_read(holds, {"com.quorrin.stable"}).error(), "peerHoldsUnknown install=com.quorrin.stable");
  stdfs::remove(holds / "com.quorrin.stable.json");
  // A link is followed: dangling it is unknown, to a record it is the record.
  stdfs::create_symlink(app.dir.path() / "elsewhere.json", holds / "com.quorrin.stable.json");
  EXPECT_EQ(attachment_holds_read(holds, {"com.quorrin.stable"}).error(), "peerHoldsUnknown install=com.quorrin.stable");
  app.write(app.dir.path() / "elsewhere.json", R"({"paths":["/held/by/link.png"]})");
  EXPECT_EQ(*attachment_holds_read(holds, {"com.quorrin.stable"}), (std::unordered_set<std::string>{"/held/by/link.png"}));
  stdfs::remove(holds / "com.quorrin.stable.json");

  app.write(app.dir.path() / "img.png", "x");
  std::string real = stdfs::canonical(app.dir.path() / "img.png").string();
  // Two accepted layouts: an object with "paths", where other keys are ignored, and a nested array
  // with white space around it. The second spells the image with a "." and must merge with the
  // canonical path; the vanished file stays in the set as written.
  app.write(holds / "com.quorrin.stable.json", R"({"paths":[")" + real + R"(","/gone/x.png"],"other":1})");
  app.write(holds / "com.quorrin.nightly.json", "  [[\"" + (app.dir.path() / "." / "img.png").string() + "\"]]\r\n");
  // These three would fail to parse, so the success below proves they are skipped. The match on
  // ".json" is by exact case, as notes.JSON shows.
  app.write(holds / ".com.quorrin.dev.tmp", "garbage");
  app.write(holds / "notes.JSON", "garbage");
  app.write(holds / "notes.txt", "garbage");
  auto set = attachment_holds_read(holds, {"com.quorrin.stable"});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, (std::unordered_set<std::string>{real, "/gone/x.png"}));

  // This file belongs to no listed install and still fails the read, both without "paths" and with
  // the key given twice.
  app.write(holds / "bad.json", "{}");
  EXPECT_EQ(attachment_holds_read(holds, {}).error(), "holdsUnparseable");
  app.write(holds / "bad.json", R"({"paths":[],"paths":[]})");
  EXPECT_EQ(attachment_holds_read(holds, {}).error(), "holdsUnparseable");
  stdfs::remove(holds / "bad.json");
  // An unlisted folder named like a record gives the unreadable error with its kind, unlike the
  // listed one above, which counted as unknown.
  stdfs::create_directories(holds / "dir.json");
  EXPECT_EQ(attachment_holds_read(holds, {}).error(), "holdsUnreadable kind=IsADirectory");

  OwnHoldSet own;
  EXPECT_TRUE(attachment_holds_snapshot(own).empty());
  own.paths.insert("/a");
  EXPECT_EQ(attachment_holds_snapshot(own), std::set<stdfs::path>{"/a"});
  // The lock can be taken, so the snapshot did not keep it. It is released again before the set is
  // destroyed.
  EXPECT_TRUE(own.mutex.try_lock());
  own.mutex.unlock();
}

TEST(RemoteSettings, SnapshotAndJoin) {
  RemoteSettingsSnapshot snap;
  EXPECT_EQ(snap.host_settings_snapshot_read("/h/.claude/settings.json"), SettingsFileState(SettingsUnreadable{}));
  snap.record("/h/.claude/settings.json", SettingsText{"{}"});
  snap.record("/h/.codex/config.toml", SettingsAbsent{});
  // Backslashes, a doubled slash and a trailing slash all reduce to the key recorded above. The
  // path without its leading slash, two lines down, is a different file.
  EXPECT_EQ(snap.host_settings_snapshot_read("\\h\\.claude//settings.json/"), SettingsFileState(SettingsText{"{}"}));
  EXPECT_EQ(snap.host_settings_snapshot_read("/h/.codex/config.toml"), SettingsFileState(SettingsAbsent{}));
  EXPECT_EQ(snap.host_settings_snapshot_read("h/.codex/config.toml"), SettingsFileState(SettingsUnreadable{}));
  EXPECT_EQ(snap.host_settings_join("/home/u/", {".claude", "settings.json"}), "/home/u/.claude/settings.json");
  EXPECT_EQ(remote_path_join(RemotePathStyle::backslash_to_slash, "C:\\Users\\u", {"x"}), "C:/Users/u/x");
  // An empty base gets no separator, so the result stays relative instead of becoming "/a/b".
  EXPECT_EQ(remote_path_join(RemotePathStyle::posix, "", {"a", "b"}), "a/b");
}

TEST(CodexModelsLocal, AsksTheCacheForTheLocalVersion) {
  int versions = 0, lookups = 0;
  std::optional<std::string> version = "0.9.1";
  // Both callbacks capture by reference, so they update the counters and see the later reset of
  // version.
  CodexCatalogueSource src{[&] {
                             ++versions;
                             return version;
                           },
                           [&](std::string_view label, std::string_view v) -> std::optional<CodexModelCatalogue> {
                             ++lookups;
                             EXPECT_EQ(label, "local");
                             return CodexModelCatalogue{{std::string(v), boost::json::value(nullptr)}};
                           }};
  // With true as first argument the result is empty and the version is not even asked for.
  EXPECT_FALSE(codex_models_local(true, src));
  EXPECT_EQ(versions, 0);
  auto cat = codex_models_local(false, src);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->contains("0.9.1"));
  version.reset();
  EXPECT_FALSE(codex_models_local(false, src));
  // Still one lookup after the version was reset: without a version the cache is not consulted.
  EXPECT_EQ(lookups, 1);
}

}  // namespace
}  // namespace quorrin::vuvudazid
