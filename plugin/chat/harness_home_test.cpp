// Where the roads that read a this-PC agent's Claude Code files (its
// transcripts, the user's skills) look for them: under the distribution's
// home once the app's distribution is ready (its harness runs there), under
// the app's own HOME otherwise. Real
// files in the wsl.exe stand-in's distribution and in a HOME of the test's
// own; each road is asked as the app asks it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/harness_change.h"
#include "plugin/chat/mode_switch.h"
#include "plugin/chat/side_commands.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/app_state.h"
#include "plugin/startup.h"
#include "plugin/tasks/thread_audit.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/vuvudazid/location.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace vz = vuvudazid;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

constexpr const char* kSession = "0b6f3c1e-2a4d-4e8f-9c1a-7d5e3f2b1a90";

// A transcript of `kSession` for `cwd` under `home`, as the CLI lays it out,
// with the title the CLI keeps beside it.
void transcript_write(const stdfs::path& home, const stdfs::path& cwd) {
  const auto dir = home / ".claude/projects" / hydrate_project_dir_name(cwd.string());
  stdfs::create_directories(dir / kSession);
  std::ofstream(dir / (std::string(kSession) + ".jsonl"))
      << bj::serialize(bj::object{{"type", "user"}, {"cwd", cwd.string()}, {"sessionId", kSession},
                                  {"message", bj::object{{"role", "user"}, {"content", "hello"}}}})
      << "\n";
  std::ofstream(dir / kSession / "custom-title.json") << R"({"customTitle":"Checkout fix"})";
  // And a skill of the user's, where the harness looks for it in that home.
  stdfs::create_directories(home / ".claude/skills/release-notes");
  std::ofstream(home / ".claude/skills/release-notes/SKILL.md") << "---\ndescription: Notes for a release\n---\n";
}

// This PC's project with a chat agent and a terminal agent, each in its
// clone in the distribution and remembering the session; the app's HOME a
// folder of the test's own.
struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-harness-home"};
  std::optional<std::string> old_home;
  AppState st;

  World() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", app_home().c_str(), 1);
    stdfs::create_directories(app_home());
    transport::host_wsl_forget_all();
    st.folders = std::make_shared<vz::FixedAppFolders>(dir.path() / "c", dir.path() / "d", dir.path() / "h");
    stdfs::create_directories(dir.path() / "proj");
    vz::Vuvudazid doc;
    vz::Project p;
    p.id = "p1";
    p.name = "Shop";
    p.path = dir.path() / "proj";
    auto mk = [&](std::string id, vz::UiMode mode) {
      vz::Agent a;
      a.id = id;
      a.label = id;
      a.kind = vz::HarnessKind::claude;
      a.ui_mode = mode;
      a.created_at = 1000;
      a.clone_path = clone(id);
      a.claude_session_id = kSession;
      stdfs::create_directories(*a.clone_path);
      return a;
    };
    p.agents = {mk("chat", vz::UiMode::gui), mk("term", vz::UiMode::terminal)};
    doc.projects.push_back(p);
    auto access = chat_locate(st);
    EXPECT_TRUE(access) << access.error();
    if (access) {
      auto edit = access->read_locked();
      EXPECT_TRUE(edit);
      if (edit) {
        edit->document() = doc;
        EXPECT_TRUE(vz::vuvudazid_commit(*edit));
      }
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc = doc;
  }
  ~World() {
    transport::host_wsl_forget_all();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }
  stdfs::path app_home() const { return dir.path() / "app-home"; }
  stdfs::path clone(std::string_view agent) const { return wsl.home() / ".quorrin/clones/p1" / agent; }
};

TEST(ThisPcHarnessHome, EveryRoadReadsTheTranscriptsWhereTheHarnessWroteThem) {
  struct Case {
    const char* what;
    bool in_distro_home;  // else in the app's own HOME
    bool ready;           // the distribution is ready (else one is being removed)
    bool found;
  };
  const Case cases[] = {
      {"in the distribution's home, the distribution ready", true, true, true},
      {"in the app's HOME, the distribution ready", false, true, false},
      {"in the app's HOME, no distribution to run in", false, false, true},
      {"in the distribution's home, no distribution to run in", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const stdfs::path home = c.in_distro_home ? w.wsl.home() : w.app_home();
    transcript_write(home, w.clone("chat"));
    transcript_write(home, w.clone("term"));
    std::optional<keeper::RemovalCount> removing;
    if (!c.ready) removing.emplace(*w.st.get<EnginesState>().removals);

    std::map<std::string, bool> got;
    // The chat's title beside its session's transcript.
    auto title = chat_session_title_run(w.st, "p1", "chat", kSession);
    ASSERT_TRUE(title) << title.error();
    got["session title"] = *title == bj::value("Checkout fix");
    // The skills offered are those of the home the harness runs in.
    auto offered = chat_local_commands_run(w.st, "p1", "chat");
    ASSERT_TRUE(offered) << offered.error();
    got["user skill offered"] =
        *offered == bj::value(bj::array{bj::object{{"name", "release-notes"}, {"description", "Notes for a release"}, {"scope", "user"}}});
    // A conversation on disk fixes the agent's harness.
    auto changed = chat_set_harness_execute(w.st, "chat", "codex", std::nullopt);
    got["harness change locked"] = !changed && changed.error().message == "threadTargetLocked";
    // A terminal agent reopened as a chat resumes its session from its transcript.
    test_support::LogCapture logs;
    auto reopened = chat_reopen_as_gui_run(w.st, "p1", "term");
    ASSERT_TRUE(reopened) << reopened.error().message;
    got["reopen as chat"] = logs.has("gui.reopen_as_gui agent=term session=resumable source=stash");
    EXPECT_NE(logs.has("gui.reopen_stash_unresolvable agent=term"), c.found);
    // The start-up audit, with the app's own view of where they run.
    auto ctx = thread_audit_context_with_distro(w.st);
    for (const auto& r : audit_threads_rows(ctx, vz::Vuvudazid(w.st.vuvudazid->document.doc)))
      if (r.agent_id == "chat") got["thread audit"] = r.bucket + ":" + r.reason == "resumable:stash";

    for (const auto& road : {"session title", "user skill offered", "harness change locked", "reopen as chat", "thread audit"})
      EXPECT_EQ(got[road], c.found) << road;
  }
}

}  // namespace
}  // namespace quorrin::agents::chat
