/*
 * Sends the plugin's short commands through a Dispatcher against a document saved in a test app
 * folder, then checks the reply, the saved file and the log. The fixture saves project p1 with
 * three agents and one browser profile, and call() turns a command name and a JSON object into the
 * ok flag and raw reply body. Some tests save another document midway, and the next command works
 * from that file. Where a refusal must change nothing, the file is read before and after and
 * compared as text.
 */
#include "plugin/projects/inline_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "plugin/kernel/app_state.h"
#include "plugin/projects/project_commands.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;
using platform::shell::IpcAnswer;
using platform::shell::Invocation;
using platform::shell::Responder;

// The dispatcher's hooks capture this and hand out pointers to state and runs, so both are
// declared before d and outlive it.
struct Inline : testing::Test {
  vz::testing::TestApp app;
  AppState state;
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[this] { return &state; }, [this] { return &runs; }, nullptr, nullptr}};
  vz::testing::LogCapture logs;

  void SetUp() override {
    // The state shares the app's document object, which lets a test look at the in-memory copy
    // through app.state after a command has run.
    state.vuvudazid = app.state;
    state.notifier = app.notifier;
    state.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                          app.dir.path() / "home");
    inline_commands_install(d);
    document_commands_install(d);
    vz::Vuvudazid doc = vz::testing::doc_with("p1");
    // Two chat agents and one terminal agent, all with order 7, so a test can tell an agent that
    // was touched from one that was left alone.
    for (auto [id, mode] : {std::pair{"a", vz::UiMode::gui}, {"b", vz::UiMode::gui}, {"c", vz::UiMode::terminal}}) {
      vz::Agent ag;
      ag.id = id;
      ag.ui_mode = mode;
      ag.order = 7;
      doc.projects[0].agents.push_back(ag);
    }
    doc.browser_profiles.push_back(vz::BrowserProfile{"p-work", "Work", {}});
    ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  }
  // The reply must be there as soon as invoke returns; nothing here waits for it. The second half
  // of the pair is JSON text, not a plain string: an error keeps its quotes, as in "project not
  // found", and a command with no result gives null.
  std::pair<bool, std::string> call(std::string name, bj::object body) {
    auto answer = std::make_shared<std::optional<IpcAnswer>>();
    Invocation inv;
    inv.cmd = name;
    inv.args = std::move(body);
    inv.responder = Responder([answer](IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(name, inv));
    EXPECT_TRUE(answer->has_value());
    return {(*answer)->ok, (*answer)->body};
  }
  bj::value on_disk() { return bj::parse(app.read(app.document())); }
  // Gives a JSON null for an id that is not in the first project, so a following at() on a missing
  // agent throws and fails the test.
  bj::value agent(const bj::value& doc, std::string_view id) {
    for (const auto& a : doc.at("projects").at(0).at("agents").get_array())
      if (a.at("id").as_string() == bj::string_view(id.data(), id.size())) return a;
    return nullptr;
  }
};

TEST_F(Inline, AgentReorderGivesFirstTheHighestAndSkipsStrangers) {
  // The order is the list length less the position, and an unknown id still uses up its place: of
  // three ids b gets 3, x would get 2 and is skipped, a gets 1. Agent c is not listed and keeps
  // its 7.
  EXPECT_EQ(call("agent_reorder", {{"projectId", "p1"}, {"orderedIds", bj::array{"b", "x", "a"}}}),
            (std::pair{true, std::string("null")}));
  auto doc = on_disk();
  EXPECT_EQ(agent(doc, "b").at("order"), 3);
  EXPECT_EQ(agent(doc, "a").at("order"), 1);
  EXPECT_EQ(agent(doc, "c").at("order"), 7);
  // The in-memory copy follows the file.
  {
    std::lock_guard lk(app.state->document.mutex);
    // Index 1 is agent b, since reordering changes the order values and not the place in the
    // array.
    EXPECT_EQ(app.state->document.doc.projects[0].agents[1].order, 3);
  }
  auto before = app.read(app.document());
  EXPECT_EQ(call("agent_reorder", {{"projectId", "nope"}, {"orderedIds", bj::array{"a"}}}),
            (std::pair{false, std::string(R"("project not found")")}));
  EXPECT_EQ(app.read(app.document()), before);
  // An empty list is a valid request, while a missing orderedIds key is refused before the command
  // does any work.
  EXPECT_EQ(call("agent_reorder", {{"projectId", "p1"}, {"orderedIds", bj::array{}}}).first, true);
  EXPECT_EQ(call("agent_reorder", {{"projectId", "p1"}}),
            (std::pair{false, std::string(R"("command agent_reorder missing required key orderedIds")")}));
}

TEST_F(Inline, DefaultBrowserProfilePinsChatAgentsAndRefusesUnknownProfilesFirst) {
  // Both the project and the profile are unknown here, and the answer names the profile: that
  // check comes first.
  EXPECT_EQ(call("project_set_default_browser_profile", {{"projectId", "nope"}, {"profileId", "ghost"}}),
            (std::pair{false, std::string(R"("profileUnknown")")}));
  auto [ok, project] = call("project_set_default_browser_profile", {{"projectId", "p1"}, {"profileId", "p-work"}});
  ASSERT_TRUE(ok) << project;
  EXPECT_EQ(bj::parse(project).at("defaultBrowserProfileId"), "p-work");
  auto doc = on_disk();
  // Neither chat agent had a profile of its own, and both now carry "default" written out, so the
  // project's new default does not reach them. The terminal agent gets no key at all.
  EXPECT_EQ(agent(doc, "a").at("browserProfileId"), "default");
  EXPECT_EQ(agent(doc, "b").at("browserProfileId"), "default");
  EXPECT_FALSE(agent(doc, "c").as_object().contains("browserProfileId"));
  EXPECT_TRUE(vz::testing::any_line(logs.take(),
                                    "[vuvudazid] INFO browser.project_profile_set project=p1 profile=p-work"));
  // Back to the built-in one: cleared, logged as the word default.
  EXPECT_TRUE(call("project_set_default_browser_profile", {{"projectId", "p1"}, {"profileId", "default"}}).first);
  // Either form of cleared passes: the key left out, or present with null.
  EXPECT_FALSE(on_disk().at("projects").at(0).as_object().contains("defaultBrowserProfileId") &&
               !on_disk().at("projects").at(0).at("defaultBrowserProfileId").is_null());
  EXPECT_TRUE(vz::testing::any_line(logs.take(), "project=p1 profile=default"));
  // Leaving profileId out is accepted too, but it is logged as a dash, which keeps it apart from
  // an explicit "default".
  EXPECT_TRUE(call("project_set_default_browser_profile", {{"projectId", "p1"}}).first);
  EXPECT_TRUE(vz::testing::any_line(logs.take(), "project=p1 profile=-"));
}

TEST_F(Inline, DocumentAndUiStateReadsAndPatches) {
  auto [ok, doc] = call("vuvudazid_load", {});
  ASSERT_TRUE(ok) << doc;
  EXPECT_EQ(bj::parse(doc).at("projects").at(0).at("id"), "p1");
  auto [lok, ui] = call("ui_state_load", {});
  ASSERT_TRUE(lok) << ui;
  EXPECT_TRUE(bj::parse(ui).is_object());
  // A value of the wrong type is reported with both the key and the command, so the caller can see
  // which argument was refused.
  auto [bok, bad] = call("ui_state_patch", {{"patch", 5}});
  EXPECT_FALSE(bok);
  EXPECT_NE(bad.find("invalid args `patch` for command `ui_state_patch`"), std::string::npos) << bad;

  // A body that dies is its task failing to join, once; the next call works.
  (void)logs.take();
  // The names in these texts differ: the first error carries the full command name, the second
  // only ui_state. The log lines below differ in the same way.
  for (auto [name, text] : {std::pair{"vuvudazid_load", "vuvudazid_load task failed to join: task panicked"},
                            {"ui_state_load", "ui_state task failed to join: task panicked"}}) {
    document_commands_fail_next_for_tests();
    auto [fok, failed] = call(name, {});
    EXPECT_FALSE(fok);
    EXPECT_EQ(bj::parse(failed), bj::value(text));
    EXPECT_TRUE(call(name, {}).first);
  }
  auto lines = logs.take();
  EXPECT_TRUE(vz::testing::any_line(lines, "[vuvudazid] WARN vuvudazid.load task_failed err=task panicked"));
  EXPECT_TRUE(vz::testing::any_line(lines, "[vuvudazid] WARN ui_state.task_failed err=task panicked"));

  // Where the data folder cannot be had the load still answers: the
  // default state.
  state.folders.reset();
  auto [nok, none] = call("ui_state_load", {});
  ASSERT_TRUE(nok) << none;
  EXPECT_EQ(bj::parse(none).at("activeAgentId"), nullptr);
  EXPECT_TRUE(bj::parse(none).at("composerDrafts").as_object().empty());
}

TEST_F(Inline, TaskStartMarksTheTaskInProgressForTheAgent) {
  // This replaces the fixture's document with one that has no agents. Starting the task for agent
  // "a" still works, so task_start records the agent id without requiring that the agent exists.
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  vz::Task t;
  t.id = "t1";
  t.title = "T";
  doc.projects[0].tasks.push_back(t);
  ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  auto [ok, task] = call("task_start", {{"projectId", "p1"}, {"taskId", "t1"}, {"agentId", "a"}});
  ASSERT_TRUE(ok) << task;
  EXPECT_EQ(bj::parse(task).at("status"), "inprogress");
  EXPECT_EQ(bj::parse(task).at("agentId"), "a");
  EXPECT_EQ(on_disk().at("projects").at(0).at("tasks").at(0).at("status"), "inprogress");
  auto before = app.read(app.document());
  // A missing task and a missing project have separate texts, and neither refusal may write the
  // file.
  EXPECT_EQ(call("task_start", {{"projectId", "p1"}, {"taskId", "t9"}, {"agentId", "a"}}),
            (std::pair{false, std::string(R"("task not found")")}));
  EXPECT_EQ(call("task_start", {{"projectId", "p9"}, {"taskId", "t1"}, {"agentId", "a"}}),
            (std::pair{false, std::string(R"("project not found")")}));
  EXPECT_EQ(app.read(app.document()), before);
}

TEST_F(Inline, AgentAddChecksItsWordsAndFolderThenAppendsTheNewRecord) {
  // Project p1 has no usable folder at this point, yet an unknown kind or mode is what gets
  // reported: the words are checked before the folder.
  EXPECT_EQ(call("agent_add", {{"projectId", "p1"}, {"kind", "vim"}}),
            (std::pair{false, std::string(R"("unknownValue")")}));
  EXPECT_EQ(call("agent_add", {{"projectId", "p1"}, {"uiMode", "tty"}}),
            (std::pair{false, std::string(R"("unknownValue")")}));
  // The match is at 1 and not 0 because the body is a JSON string and starts with its quote.
  EXPECT_EQ(call("agent_add", {{"projectId", "p1"}, {"kind", 3}}).second.find("invalid args `kind` for command `agent_add`: "),
            1u);
  EXPECT_EQ(call("agent_add", {{"projectId", "p9"}}), (std::pair{false, std::string(R"("project not found")")}));
  EXPECT_EQ(call("agent_add", {{"projectId", "p1"}}), (std::pair{false, std::string(R"("projectFolderMissing")")}));
  vz::Vuvudazid doc = vz::testing::doc_with("p1");
  // The test's own directory does exist, so from here on the folder check passes.
  doc.projects[0].path = app.dir.path();
  ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  // The harness catalogue is the build's own: every harness makes a record.
  auto [ok, added] = call("agent_add", {{"projectId", "p1"}, {"kind", "codex"}, {"label", "mine"}});
  ASSERT_TRUE(ok) << added;
  auto a = bj::parse(added);
  EXPECT_EQ(a.at("label"), "mine");
  EXPECT_EQ(a.at("kind"), "codex");
  auto agents = on_disk().at("projects").at(0).at("agents").as_array();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].at("id"), a.at("id"));
  // A harness that runs only on the chat surface makes no terminal agent,
  // asked for by name or as the default harness; Claude Code does.
  doc.settings.harness = "muse";
  // The local doc never received the codex agent, so this save also drops it from the file.
  ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  const auto unchanged = app.read(app.document());
  // The empty object names no kind and so falls to the default harness, set to muse above; all
  // three cases must end in the same refusal.
  for (bj::object args : {bj::object{{"kind", "codex"}}, bj::object{{"kind", "muse"}}, bj::object{}}) {
    args["projectId"] = "p1";
    args["uiMode"] = "terminal";
    EXPECT_EQ(call("agent_add", args), (std::pair{false, std::string(R"("harnessTerminalUnsupported")")})) << bj::serialize(args);
  }
  EXPECT_EQ(app.read(app.document()), unchanged);
  auto [terminal_ok, terminal] = call("agent_add", {{"projectId", "p1"}, {"kind", "claude"}, {"uiMode", "terminal"}});
  ASSERT_TRUE(terminal_ok) << terminal;
  EXPECT_EQ(bj::parse(terminal).at("uiMode"), "terminal");
  // A default harness this build does not know gives a Claude Code agent.
  doc.settings.harness = "nope";
  ASSERT_TRUE(vz::vuvudazid_save(app.location(), doc));
  auto [claude_ok, claude] = call("agent_add", {{"projectId", "p1"}});
  ASSERT_TRUE(claude_ok) << claude;
  EXPECT_EQ(bj::parse(claude).at("kind"), "claude");
  EXPECT_EQ(bj::parse(claude).at("permissionMode"), "auto");
}

}  // namespace
}  // namespace quorrin::agents
