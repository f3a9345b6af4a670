// A chat agent's shell and command runs through the real quorrin: the
// page's IPC opens a bare agent's shell (a session of the app's tmux server
// on this machine, in the project folder), types into it and reads its "pty:data:gui-shell:<id>"
// events on the event socket; runs report on "gui:command:<id>" and are
// shown, cancelled, acknowledged and listed per agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

// Starts the real binary on a state document holding one project and two bare agents, calls it
// over the page's IPC, and checks the replies against three witnesses: the event socket, the tmux
// server and the app's log. The document has to be on disk before the app is started, so each test
// builds its sandbox first and makes any change to the document before the start. Events are read
// off the socket while a test waits on a condition; between waits nothing is collected. Each test
// ends by killing the app with SIGKILL, and the sandbox then takes down the tmux server, which is
// a process of its own and would otherwise live on.
struct Sandbox : test_support::AppSandbox {
  // The space in the folder's name is deliberate input: the shell test expects $PWD to come back
  // whole, so a path split at the space would show.
  std::filesystem::path project() const { return root / "src/alpha beta"; }
  Sandbox() : AppSandbox("quorrin-runs") {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(distro());
    std::filesystem::create_directories(tmux_dir());
    std::filesystem::create_directories(doc().parent_path());
    auto agent = [](const char* id) {
      return bj::object{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}, {"bare", true}};
    };
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()},
                           {"agents", bj::array{agent("a1"), agent("a2")}}, {"createdAt", 1}};
    // The temporary stream is flushed and closed at the end of this statement, so the document is
    // complete before any start.
    std::ofstream(doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}});
  }
  // Runs before the base's members are destroyed, while the socket's folder still exists. The
  // result is dropped because a test may have started no server.
  ~Sandbox() { (void)tmux({"kill-server"}); }
  // A bare agent's shell runs on this machine's own tmux, the app's server.
  std::string tmux(std::vector<std::string> words) const {
    std::vector<std::string> args{"-L", "quorrin"};
    args.insert(args.end(), words.begin(), words.end());
    Command c{"tmux", args};
    // The -L name is looked up under TMUX_TMPDIR, so these commands reach the sandbox's server and
    // not one of the same name belonging to the user running the tests.
    c.env = {{"TMUX_TMPDIR", (root / "tmux").string()}, {"TMUX", std::nullopt}};
    return output_of(c);
  }
};

Child start(const Sandbox& s) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  // A fixed shell keeps the typed line's result independent of the login shell of whoever runs the
  // tests.
  a.env.insert(a.env.end(), {{"SHELL", "/bin/bash"},
                             {"QUORRIN_TEST_ENGINE_ATTACH", "1"}});
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child);
  return std::move(*child);
}


// The page's events: the shell's text and the runs' statuses.
struct Events {
  // Held by reference: the socket must outlive this object.
  test_support::WsClient& ws;
  std::string shell_text{};
  std::vector<bj::object> runs{};
  std::vector<std::string> names{};
  // Reads one event at a time and tests the condition before each read, so one already met returns
  // at once. The limit is checked between reads, and the closing call lets an event taken in the
  // last read still count.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(ws, 100ms);
      if (!ev) continue;
      bj::value& v = *ev;
      std::string name(v.at("event").as_string());
      names.push_back(name);
      // One line of terminal output may arrive split over several events, so the chunks are joined
      // and conditions search the whole text.
      if (name == "pty:data:gui-shell:a1") shell_text += std::string(v.at("payload").at("chunk").as_string());
      if (name == "gui:command:a1") runs.push_back(v.at("payload").as_object());
    }
    return pred();
  }
  // Later events overwrite earlier ones in the scan, so the newest status wins; empty if the run
  // has reported nothing. The result is a copy and stays valid when more events are added.
  std::optional<bj::object> last_of(std::string_view run) const {
    std::optional<bj::object> out;
    for (auto& r : runs)
      if (r.at("runId").as_string() == run) out = r;
    return out;
  }
  // Looks at the latest status, tested after each event read. A state already overtaken is not
  // found: waiting for "running" once "finished" has been collected runs into the limit.
  bool state_is(std::string_view run, std::string_view state, std::chrono::milliseconds limit = 20s) {
    return until([&] {
      auto l = last_of(run);
      return l && l->at("state").as_string() == state;
    }, limit);
  }
};

using Answer = std::pair<std::string, std::string>;

TEST(QuorrinCommandRuns, TheShellOpensOnceStreamsItsTerminalAndRunsShowInIt) {
  Sandbox s;
  Child app = start(s);
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  Events ev{*ws};

  auto open = agents_call(p, "gui_open_shell", {{"projectId", "p1"}, {"agentId", "a1"}, {"rows", 30}, {"cols", 100}});
  // The second half of an answer is JSON text, hence the quotes inside the raw string.
  ASSERT_EQ(open, (Answer{"ok", R"("gui-shell:a1")"})) << s.log_text();
  EXPECT_EQ(agents_call(p, "subscribe_pty", {{"agentId", "gui-shell:a1"}}).first, "ok");
  // The carriage return is the Enter key. The terminal also echoes the typed line, but with its
  // variables unexpanded, so the text awaited below can come only from the shell having run it.
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "gui-shell:a1"}, {"data", "echo \"agent=$QUORRIN_AGENT_ID at=$PWD\"\r"}}).first, "ok");
  ASSERT_TRUE(ev.until([&] { return ev.shell_text.find("agent=a1 at=" + s.project().string()) != std::string::npos; }))
      << ev.shell_text;
  EXPECT_EQ(s.tmux({"list-panes", "-t", "=quorrin-p1-a1-shell:", "-F", "#{pane_active}"}), "1\n0\n");
  // tmux prints width by height, so rows 30 and cols 100 read as 100x30.
  EXPECT_EQ(s.tmux({"display", "-p", "-t", "=quorrin-p1-a1-shell:", "#{window_width}x#{window_height}"}), "100x30\n");
  // A second open is the same terminal: no new spawn.
  EXPECT_EQ(agents_call(p, "gui_open_shell", {{"projectId", "p1"}, {"agentId", "a1"}, {"rows", 30}, {"cols", 100}}), open);
  auto log = s.log_text();
  EXPECT_NE(log.find("[vuvudazid] INFO gui.shell_opened agent=a1 project=p1 remote=false warm=false took_ms="), std::string::npos) << log;
  // First and last occurrence coincide, so with the check above there is exactly one such line,
  // even after the second open.
  EXPECT_EQ(log.find("gui.shell_opened"), log.rfind("gui.shell_opened"));
  EXPECT_EQ(agents_call(p, "pty_is_alive", {{"sessionKey", "gui-shell:a1"}}), (Answer{"ok", "true"}));

  // A run: its id, its events, finished with its status.
  EXPECT_EQ(agents_call(p, "gui_run_command", {{"projectId", "p1"}, {"agentId", "a1"}, {"script", " "}, {"steps", nullptr},
                                          {"shell", "bash"}, {"anchor", "x"}}),
            (Answer{"error", R"("emptyScript")"}));
  // The script is 17 characters long and prints 2, the numbers the log lines are checked for at
  // the end.
  auto r = agents_call(p, "gui_run_command", {{"projectId", "p1"}, {"agentId", "a1"}, {"script", "printf hi; exit 3"},
                                         {"steps", nullptr}, {"shell", "bash"}, {"anchor", "msg-7"}});
  ASSERT_EQ(r.first, "ok") << r.second << s.log_text();
  std::string run(bj::parse(r.second).at("runId").as_string());
  EXPECT_EQ(run.size(), 36u);
  ASSERT_TRUE(ev.state_is(run, "finished")) << s.log_text();
  auto done = *ev.last_of(run);
  EXPECT_EQ(done.at("exitCode"), 3);
  EXPECT_EQ(done.at("output"), "hi");
  EXPECT_EQ(done.at("anchor"), "msg-7");
  EXPECT_EQ(agents_call(p, "gui_show_command", {{"projectId", "p1"}, {"agentId", "a1"}, {"runId", run}, {"rows", 30}, {"cols", 100}}),
            (Answer{"error", R"("runFinished")"}));

  // A waiting run is shown: its window is selected in the shell's session.
  auto w = agents_call(p, "gui_run_command", {{"projectId", "p1"}, {"agentId", "a1"}, {"script", "read line; echo got=$line"},
                                         {"steps", nullptr}, {"shell", "bash"}, {"anchor", "a"}});
  ASSERT_EQ(w.first, "ok") << w.second;
  std::string waiting(bj::parse(w.second).at("runId").as_string());
  // The script blocks in read, so the run stays in this state until a line is typed; the checks up
  // to there depend on it.
  ASSERT_TRUE(ev.state_is(waiting, "running"));
  // The run exists but is a1's: asked for through a2 it is answered as if unknown.
  EXPECT_EQ(agents_call(p, "gui_show_command", {{"projectId", "p1"}, {"agentId", "a2"}, {"runId", waiting}, {"rows", 30}, {"cols", 100}}),
            (Answer{"error", R"("runNotFound")"}));
  EXPECT_EQ(agents_call(p, "gui_show_command", {{"projectId", "p1"}, {"agentId", "a1"}, {"runId", waiting}, {"rows", 30}, {"cols", 100}}),
            open);
  EXPECT_EQ(s.tmux({"display", "-p", "-t", "=quorrin-p1-a1-shell:", "#{window_name}"}), "qr-run\n");
  // Listing is per agent; ack leaves a running run alone.
  auto list = agents_call(p, "gui_list_commands", {{"agentId", "a1"}});
  // The finished run still counts beside the waiting one, as nobody has acknowledged it.
  EXPECT_EQ(bj::parse(list.second).as_array().size(), 2u) << list.second;
  EXPECT_EQ(agents_call(p, "gui_list_commands", {{"agentId", "a2"}}), (Answer{"ok", "[]"}));
  // Answers ok yet drops nothing: the same run can still be acknowledged after it finishes, and
  // only the attempt after that finds it gone.
  EXPECT_EQ(agents_call(p, "gui_ack_command", {{"agentId", "a1"}, {"runId", waiting}}), (Answer{"ok", "null"}));
  EXPECT_EQ(agents_call(p, "gui_cancel_command", {{"agentId", "a2"}, {"runId", waiting}}), (Answer{"error", R"("runNotFound")"}));
  // Typing in the shown terminal answers the run.
  EXPECT_EQ(agents_call(p, "write_to_pty", {{"agentId", "gui-shell:a1"}, {"data", "typed\r"}}).first, "ok");
  ASSERT_TRUE(ev.state_is(waiting, "finished")) << ev.shell_text;
  // The first "typed" is the terminal's echo of the input, the second the script's own line; the
  // final newline is not part of the output.
  EXPECT_EQ(ev.last_of(waiting)->at("output"), "typed\ngot=typed");
  EXPECT_EQ(agents_call(p, "gui_cancel_command", {{"agentId", "a1"}, {"runId", waiting}}), (Answer{"ok", "null"}));
  EXPECT_EQ(agents_call(p, "gui_ack_command", {{"agentId", "a1"}, {"runId", waiting}}), (Answer{"ok", "null"}));
  EXPECT_EQ(agents_call(p, "gui_ack_command", {{"agentId", "a1"}, {"runId", waiting}}), (Answer{"error", R"("runNotFound")"}));
  // Two runs less the acknowledged one leaves the first, which was never acknowledged.
  EXPECT_EQ(bj::parse(agents_call(p, "gui_list_commands", {{"agentId", "a1"}}).second).as_array().size(), 1u);

  // Read afresh, since the earlier copy was taken before any run began.
  log = s.log_text();
  EXPECT_NE(log.find("[vuvudazid] INFO gui.command_started agent=a1 run=" + run + " remote=false steps=0 chars=17"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[vuvudazid] INFO gui.command_finished agent=a1 run=" + run + " exit=3 cancelled=false took_ms="),
            std::string::npos) << log;
  EXPECT_NE(log.find("out_chars=2 truncated=false total_bytes=2 retained_bytes=2"), std::string::npos);
  for (auto& n : ev.names) EXPECT_EQ(n.find('\n'), std::string::npos) << n;
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

// A teardown of the folder an agent's clone lives in, in progress, keeps its
// shell from starting there, though the agent's project is not the one torn
// down.
TEST(QuorrinCommandRuns, NoShellStartsInAClonesFolderWhileItsTeardownRuns) {
  Sandbox s;
  const auto clone = s.root / "clones/a3";
  // The folder is really there, so the refusal cannot be put down to a missing clone.
  std::filesystem::create_directories(clone);
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}")).as_object();
    doc["projects"].as_array()[0].as_object()["agents"].as_array().push_back(
        bj::object{{"id", "a3"}, {"kind", "claude"}, {"label", "a3"}, {"createdAt", 1}, {"uiMode", "gui"}, {"bare", true},
                   {"clonePath", clone.string()}, {"portSlot", 3}});
    // The marker names the clone's path but project p9, while the agent belongs to p1, so a match
    // on the project alone would let the shell start.
    doc["settings"] = bj::object{{"model", "opus"}, {"effort", "default"}, {"cleanupMarkers", bj::object{{"local:" + clone.string(), bj::object{
        {"phase", "preflight"}, {"ownerInstance", "i1"}, {"operationId", "op1"},
        {"footprint", bj::object{{"host", "local"}, {"roots", bj::array{bj::object{{"path", clone.string()}}}}, {"project", "p9"}}}}}}}};
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  Child app = start(s);
  Page p = page_ready(s.url_file());
  EXPECT_EQ(agents_call(p, "gui_open_shell", {{"projectId", "p1"}, {"agentId", "a3"}, {"rows", 30}, {"cols", 100}}),
            (Answer{"error", R"("cleanupInProgress")"}));
  // The pre-start answers at once and runs on: its refusal reaches the log.
  EXPECT_EQ(agents_call(p, "gui_prewarm_shell", {{"projectId", "p1"}, {"agentId", "a3"}}), (Answer{"ok", "null"}));
  const std::string_view abandoned = "INFO thread.launch_abandoned agent=a3 reason=cleanupInProgress";
  // The log is polled every 20 ms for up to 20 s; on a timeout the check after the loop fails and
  // prints the log.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (s.log_text().find(abandoned) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const auto log = s.log_text();
  EXPECT_NE(log.find(abandoned), std::string::npos) << log;
  // Holds as well when no tmux server is running, since no session name is printed then.
  EXPECT_EQ(s.tmux({"list-sessions", "-F", "#{session_name}"}).find("quorrin-p1-a3-shell"), std::string::npos);
  // Another agent of the project still opens its own.
  EXPECT_EQ(agents_call(p, "gui_open_shell", {{"projectId", "p1"}, {"agentId", "a1"}, {"rows", 30}, {"cols", 100}}),
            (Answer{"ok", R"("gui-shell:a1")"})) << s.log_text();
  ::kill(app.pid(), SIGKILL);
  (void)app.wait_for(10s);
}

}  // namespace
}  // namespace quorrin::app
