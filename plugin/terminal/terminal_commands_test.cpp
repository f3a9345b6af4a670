// The text the harness's pane shell runs: every environment value and
// argument arrives unchanged, whatever it holds, and the session it kills
// afterwards is named exactly.
#include "plugin/terminal/terminal_commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "base/text/utf8.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/events.h"
#include "plugin/pty/session.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents {
namespace {

TEST(TerminalCommands, TheHarnessCommandTextKeepsEveryWord) {
  // Together these words cover spaces, both quote marks, expansion, command substitution, a
  // separator, a newline, tmux's own `#{...}` format, a backslash and the empty word. One that is
  // quoted wrongly changes the output compared below.
  const std::vector<std::string> hostile = {"plain", "two words", "it's", "say \"hi\"", "$HOME", "`id`", "a;b", "x\ny",
                                            "#{pane_id}", "back\\slash", ""};
  // printf applies its format again for each argument left over, so 11 words print 11 bracketed
  // pieces. A word split in two adds a pair of brackets, and a dropped empty word loses the final
  // "[]".
  std::vector<std::string> argv{"printf", "[%s]"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  // The ids carry a quote and a semicolon on purpose, since they pass through the same shell text
  // as the arguments.
  auto env = tmux_session_env("a'1", "p;1", 5100, true);
  env.emplace_back("ODD", "v $x 'q' \"d\"\nl");
  // The text below really runs its closing tmux command, so tmux's socket folder is moved to an
  // empty temporary one first.
  test_support::TempDir tmux_dir{"quorrin-cmdtext"};
  std::string text = attach_command_text(env, argv, "quorrin-p-a");
  // The "=" asks tmux for an exact name. Without it "quorrin-p-a" could also match a longer name
  // such as "quorrin-p-ab" by prefix. The ";" lets the kill run whatever status the harness ended
  // with.
  EXPECT_TRUE(text.ends_with(" ; tmux kill-session -t '=quorrin-p-a'")) << text;
  // The added printf runs in the same shell once the harness is done. Variables exported into that
  // shell would show between the bars; unset ones leave just "|||".
  auto r = test_support::run_program({"/bin/bash", "-c", text + "; printf '|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$ODD\" \"$QUORRIN_PORT_BASE\""},
                                     {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  std::string want;
  for (const auto& h : hostile) want += "[" + h + "]";
  // The environment pairs are the harness's own: the shell after it does not see them.
  EXPECT_EQ(r.out, want + "|||") << r.out;
  // The same environment seen from inside: here the harness is itself a shell that prints what it
  // received, so a pair lost or altered by the quoting shows up in the output.
  auto seen = test_support::run_program(
      {"/bin/bash", "-c", attach_command_text(env, {"sh", "-c", "printf '%s|%s|%s|%s' \"$QUORRIN_AGENT_ID\" \"$QUORRIN_PROJECT_ID\" \"$ODD\" \"$COLORFGBG\""}, "quorrin-p-a")},
      {{"TMUX_TMPDIR", tmux_dir.path().string()}});
  // "15;0" is the COLORFGBG that goes with the `true` handed to tmux_session_env above.
  EXPECT_EQ(seen.out, "a'1|p;1|v $x 'q' \"d\"\nl|15;0");
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--model"), "sonnet");
  // A flag that is the last word has no value after it, and the answer is then "-", not an empty
  // string.
  EXPECT_EQ(argv_value_after({"claude", "--model", "sonnet", "--effort"}, "--effort"), "-");
  // The system's "No such file or directory" is what turns the error into the install hint; an
  // error without it comes back word for word.
  EXPECT_EQ(spawn_session_error_text("spawn tmux session: No such file or directory"),
            "tmux is not installed (install it via your package manager)");
  EXPECT_EQ(spawn_session_error_text("build three-pane tmux layout: boom"), "build three-pane tmux layout: boom");
}

// A harness that ends at once leaves its status (and only it) for the view,
// in a note beside its tmux server's socket, before its session goes.
TEST(TerminalCommands, AHarnessThatEndsLeavesItsStatus) {
  test_support::TempDir tmux_dir{"quorrin-exitnote"};
  // One name serves as the tmux session, as the target of the kill inside the text and as the
  // source of the note's file name, so all three have to be the same string.
  const std::string session = "quorrin-p-e1";
  std::string text = attach_command_text({}, {"sh", "-c", "printf 'starting\\nno API key found\\n'; exit 7"}, session);
  // The text kills through a plain `tmux` without "-L", which works because tmux sets TMUX inside
  // its panes and so leads the command back to this server. The sleep keeps the pane open after
  // the text, so an early end of the session comes from the text's own kill. "/dev/null" as
  // configuration keeps the user's tmux.conf out.
  auto made = test_support::run_program({"/usr/bin/tmux", "-L", "quorrin", "-f", "/dev/null", "new-session", "-d", "-s", session, "-x", "80", "-y", "24",
                                         "/bin/sh", "-c", text + "; sleep 5"},
                                        {{"TMUX_TMPDIR", tmux_dir.path().string()}, {"TMUX", ""}});
  ASSERT_EQ(made.status, 0) << made.err;
  // tmux keeps its sockets in "$TMUX_TMPDIR/tmux-<uid>/", so the note is looked for in that
  // folder.
  auto note = tmux_dir.path() / ("tmux-" + std::to_string(::getuid())) / exit_note_name(session);
  // Written in full once the session is gone.
  for (int i = 0; i < 200; ++i) {
    // has-session fails both when the session is gone and when the server has exited with its last
    // session; either one ends the wait. The pauses add up to 5 seconds at most (200 times 25 ms).
    auto has = test_support::run_program({"/usr/bin/tmux", "-L", "quorrin", "has-session", "-t", "=" + session},
                                         {{"TMUX_TMPDIR", tmux_dir.path().string()}, {"TMUX", ""}});
    if (has.status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto body = fs::read_file(note);
  ASSERT_TRUE(body) << note;
  // The two lines the harness printed are absent: the note holds the number and a newline, nothing
  // else.
  EXPECT_EQ(*body, "7\n");
  EXPECT_EQ(harness_exit_read(*body).status, 7);
  (void)test_support::run_program({"/usr/bin/tmux", "-L", "quorrin", "kill-server"}, {{"TMUX_TMPDIR", tmux_dir.path().string()}, {"TMUX", ""}});
  // Outside tmux nothing is written anywhere.
  test_support::TempDir cwd{"quorrin-exitnote-cwd"};
  // The word "sh" fills $0 and the folder arrives as $1, so its path needs no quoting inside the
  // script. `ls -A` would list even a hidden file, so output that stops after the harness's own
  // two lines proves the folder stayed empty.
  auto r = test_support::run_program({"/bin/sh", "-c", "cd \"$1\" && " + text + "; ls -A", "sh", cwd.path().string()},
                                     {{"TMUX_TMPDIR", tmux_dir.path().string()}, {"TMUX", ""}});
  EXPECT_EQ(r.out, "starting\nno API key found\n") << r.out;
}

TEST(TerminalCommands, TheExitNoteIsReadAsTheStatusOnItsFirstLine) {
  // Text after the first line is ignored.
  EXPECT_EQ(harness_exit_read("1\nrow 1\n").status, 1);
  // The closing newline may be missing, and 0 is a real status, distinct from having none.
  EXPECT_EQ(harness_exit_read("0").status, 0);
  EXPECT_EQ(harness_exit_read("").status, std::nullopt);
  // Reading does not skip ahead to a digit: "x9" gives no status, not 9.
  EXPECT_EQ(harness_exit_read("x9\nwords").status, std::nullopt);
  // A number too large to be an exit status is dropped as a whole, neither clamped nor cut to its
  // first digits.
  EXPECT_EQ(harness_exit_read("99999\n").status, std::nullopt);
}

}  // namespace
}  // namespace quorrin::agents

#include "base/json/write.h"
#include "plugin/kernel/answer_ts.h"
#include "plugin/terminal/paste_commands.h"

namespace quorrin::agents {
namespace {

// A picture's byte list is written by hand; the page reads it as the
// numbers a list of bytes writes, and so must every value of a byte be.
TEST(PictureAnswers, TheHandWrittenByteListIsWhatAListOfBytesWrites) {
  std::string all;
  std::vector<uint8_t> list;
  // The same 256 values are kept once as chars and once as numbers. Where char is signed, byte 200
  // is held as -56, so the hand-written form has to go through an unsigned value to print 200.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b)), list.push_back(static_cast<uint8_t>(b));
  // Size 0 checks the empty list, 1 a list without a comma, and 256 covers all values a byte can
  // have.
  for (size_t n : {size_t{0}, size_t{1}, size_t{256}}) {
    const ByteList hand{all.substr(0, n)};
    const std::vector<uint8_t> bytes(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(json::to_text(hand), json::to_text(bytes)) << n;
    // Inside an object the list must still leave valid JSON around it, and the quotes in the file
    // name must come out escaped.
    EXPECT_EQ(json::to_text(DroppedImage{hand, "a \"b\".png"}),
              R"({"bytes":)" + json::to_text(bytes) + R"(,"filename":"a \"b\".png"})");
  }
  // ByteList is built from a string, yet the page's type for it has to be number[], matching the
  // JSON it writes.
  EXPECT_EQ(answer_ts<DroppedImage>(), "{ bytes: number[]; filename: string }");
  EXPECT_EQ(answer_ts<AttachedImageAnswer>(), "{ filename: string; thumbnail: number[] }");
}

}  // namespace
}  // namespace quorrin::agents

#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_run_state.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/hosts/host_state.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/chat/settle.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;

TEST(TerminalState, SplitRatioLookupAndEvictUnderTheirLock) {
  AppState st;
  // An agent without a stored ratio gives an empty result, not a default ratio.
  EXPECT_FALSE(split_ratio_lookup(st, "a"));
  (*st.get<TerminalState>().split_ratios.lock())["a"] = 0.25;
  (*st.get<TerminalState>().split_ratios.lock())["b"] = 0.5;
  EXPECT_EQ(split_ratio_lookup(st, "a"), 0.25);
  split_ratio_evict(st, "b");
  EXPECT_FALSE(split_ratio_lookup(st, "b"));
  try {
    // The exception leaves the block while the guard is held, and unwinding releases the lock as
    // poisoned. The checks after this depend on that state, so they must stay behind it.
    auto g = st.get<TerminalState>().split_ratios.lock();
    throw std::runtime_error("half-done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(split_ratio_lookup(st, "a"));  // poisoned: not found
  test_support::LogCapture logs;
  split_ratio_evict(st, "a");  // poisoned: logged and skipped
  EXPECT_TRUE(logs.has("evict_split_ratio(a) skipped"));
}

TEST(SessionHost, PortBasesSiblingsAndTheStoredSlotRule) {
  // The base is 5000 + 100 * slot, held at 65535. Slot 605 gives 65500 and still fits; 606 would
  // give 65600 and is capped. The largest slot guards the arithmetic: in 32 bits, 4294967295 * 100
  // + 5000 would wrap round to 4900 and pass for a valid port.
  for (auto [slot, base] : std::vector<std::pair<uint32_t, uint16_t>>{
           {0, 5000}, {1, 5100}, {600, 65000}, {605, 65500}, {606, 65535}, {700, 65535}, {4294967295u, 65535}})
    EXPECT_EQ(port_base_for_slot(slot), base) << slot;

  vz::testing::TestApp app;
  AppState st;
  st.vuvudazid = app.state;
  auto agent = [](std::string id, int64_t created, bool preserved, bool clone) {
    vz::Agent a;
    a.id = std::move(id);
    a.created_at = created;
    a.preserved = preserved;
    if (clone) a.clone_path = "/clones/" + a.id;
    return a;
  };
  vz::Vuvudazid doc;
  doc.projects.resize(2);
  doc.projects[0].id = "p0";
  doc.projects[1].id = "p1";
  doc.projects[1].name = "Second";
  doc.projects[1].path = "/src/second";
  doc.projects[1].baseline_globs = {".env*", "*.local"};
  // The agents differ in age, preserved flag and clone so that the sibling order checked below has
  // one right answer: B is newer than C and D but preserved, and E is the newest but has no clone.
  doc.projects[1].agents = {agent("A", 1, false, false), agent("B", 10, true, true), agent("C", 5, false, true),
                            agent("D", 9, false, true), agent("E", 20, false, false)};
  // `a` points into the local `doc`. A change made through it reaches the app when `doc` is copied
  // into the document again, which is why the loop below repeats the copy for each case.
  auto& a = doc.projects[1].agents[0];
  a.port_slot = 3;
  a.host_id = "gone";
  {
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  // A host id that matches no host is an error; the agent is not quietly run on this PC instead.
  EXPECT_EQ(agent_resolve_session_host(st, "A").error(), "host not found for remote agent");
  EXPECT_EQ(agent_resolve_pane_host(st, "quorrin-p1-A").error(), "host not found for remote agent");
  EXPECT_EQ(agent_resolve_session_host(st, "nobody").error(), "agent not found");
  // Unlike the session lookup, the pane lookup accepts a session name whose agent is unknown and
  // answers with this PC's transport.
  EXPECT_EQ(agent_resolve_pane_host(st, "quorrin-p9-nobody").value(), transport::transport_this_pc_wsl());
  a.host_id.reset();
  struct Case {
    std::optional<std::string> preparation;
    bool target_locked;
    // The value expected in `launched_before`.
    bool persisted;
    bool preparing = false;  // its chat preparation still runs in the background
  };
  // The resolver asks through this hook whether a preparation is running, so settle_begin below
  // has an effect on it only once the hook is set.
  st.get<PlaceState>().preparation_running = [](AppState& s, std::string_view id) {
    return chat::settle_running(s, std::string(id));
  };
  // Of these five cases one counts as not launched before: preparation "pending", target not
  // locked and no preparation running. Changing either of the last two, or having "ready" or no
  // preparation at all, makes it true.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, true}, {"pending", false, false}, {"pending", true, true},
                                         {"ready", false, true}, {"pending", false, true, true}}) {
    a.preparation = c.preparation;
    a.target_locked = c.target_locked;
    std::optional<chat::SettleSignalRef> preparing;
    if (c.preparing) preparing = chat::settle_begin(st, "A");
    {
      std::lock_guard lk(app.state->document.mutex);
      app.state->document.doc = doc;
    }
    auto h = agent_resolve_session_host(st, "A");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->launched_before, c.persisted) << c.preparation.value_or("-") << c.target_locked;
    EXPECT_EQ(h->port_slot, 3u);
    EXPECT_EQ(h->project_id, "p1");
    EXPECT_EQ(h->project_name, "Second");
    EXPECT_EQ(h->session, "quorrin-p1-A");
    EXPECT_EQ(h->baseline_globs, (std::vector<std::string>{".env*", "*.local"}));
    // Siblings that are not preserved come first, newest first: D (created 9), then C (5). The
    // preserved B (10) follows although it is newer. E has no clone to offer, and A is the agent
    // being asked about.
    EXPECT_EQ(h->sibling_clones, (std::vector<std::filesystem::path>{"/clones/D", "/clones/C", "/clones/B"}));
    // Each begin is matched by an end with the signal it returned, so the agent does not stay
    // marked as preparing.
    if (preparing) chat::settle_end(st, "A", *preparing);
  }
}

// The page's theme switch through the dispatcher: Claude Code's theme files
// under HOME and this machine's tmux server (a private one) follow it.
TEST(tmux_theme_command, ClaudeCodeAndTheTmuxServerFollowThePageTheme) {
  test_support::TempDir home{"quorrin-home"}, tmux_dir{"quorrin-tmux"};
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned; `old_home` is
  // used afterwards only to tell whether HOME was set.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
  ::unsetenv("TMUX");
  auto tmux = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{"/usr/bin/tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv);
  };
  // tmux needs a session for the server to stay up, and this one also shows whether the theme
  // reaches the environment of a session that already exists.
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "quorrin-p1-a1", "sleep 60"}).status, 0);

  auto st = std::make_shared<AppState>();
  CommandRuns runs;
  // The hooks that take a function run it at once, so the whole command, tmux steps included, is
  // done when invoke returns. That is what lets `call` read its answer without waiting.
  Dispatcher d{Dispatcher::Hooks{[&] { return st.get(); }, [&] { return &runs; }, [](std::function<void()> f) { f(); },
                                 [](std::function<void()> f) { f(); }}};
  terminal_commands_install(d);
  auto call = [&](std::string theme) {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|claude_set_theme";
    inv.args = boost::json::object{{"theme", theme}};
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(d.invoke("claude_set_theme", inv));
    return answer ? std::pair{answer->ok, answer->body} : std::pair{false, std::string("no answer")};
  };
  // A missing file reads as an empty string, so a comparison with the expected text fails without
  // a crash.
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const auto claude = home.path() / ".claude";

  // Another case of the word is refused before anything is touched.
  EXPECT_EQ(call("Light"), (std::pair{false, std::string(R"("invalid theme")")}));
  EXPECT_FALSE(std::filesystem::exists(claude));

  EXPECT_EQ(call("dark"), (std::pair{true, std::string("null")}));
  EXPECT_EQ(slurp(claude / "themes" / "quorrin.json"),
            "{\n  \"name\": \"quorrin\",\n  \"base\": \"dark-daltonized\",\n  \"overrides\": {}\n}");
  EXPECT_EQ(slurp(claude / "settings.json"), "{\n  \"theme\": \"custom:quorrin\"\n}");
  // The flag is true for dark and false for light.
  EXPECT_TRUE(*st->get<CommandRunState>().claude_theme.lock());
  EXPECT_EQ(tmux({"show-options", "-gv", "pane-border-style"}).out, "fg=#252525\n");
  EXPECT_EQ(tmux({"show-options", "-gv", "pane-active-border-style"}).out, "fg=#252525\n");
  // This reads the session's own environment; the COLORFGBG check further down reads the server's
  // global one with "-g".
  EXPECT_EQ(tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_THEME"}).out, "QUORRIN_THEME=dark\n");

  // A theme already chosen is kept as it is; another is replaced in place.
  std::ofstream(claude / "settings.json") << R"({"a": 1, "theme": "dark", "z": [2]})";
  EXPECT_TRUE(call("light").first);
  EXPECT_NE(slurp(claude / "themes" / "quorrin.json").find("\"light-daltonized\""), std::string::npos);
  // The file is written out again with two-space indentation, but the other keys keep their values
  // and "theme" keeps its place between "a" and "z".
  EXPECT_EQ(slurp(claude / "settings.json"), "{\n  \"a\": 1,\n  \"theme\": \"custom:quorrin\",\n  \"z\": [\n    2\n  ]\n}");
  EXPECT_FALSE(*st->get<CommandRunState>().claude_theme.lock());
  EXPECT_EQ(tmux({"show-options", "-gv", "pane-border-style"}).out, "fg=#e5e5e5\n");
  EXPECT_EQ(tmux({"show-environment", "-g", "COLORFGBG"}).out, "COLORFGBG=0;15\n");

  // Settings that are not an object stay; broken ones stay and are reported.
  for (const char* text : {"[]", "{broken"}) {
    SCOPED_TRACE(text);
    std::ofstream(claude / "settings.json", std::ios::trunc) << text;
    test_support::LogCapture logs;
    EXPECT_TRUE(call("dark").first);
    EXPECT_EQ(slurp(claude / "settings.json"), text);
    // "[]" is valid JSON and is passed over in silence, while "{broken" fails to parse and must
    // warn. In both cases the command still answers with success.
    EXPECT_EQ(!logs.matching("WARN apply Claude theme failed: parsing ").empty(), std::string_view(text) != "[]");
  }

  // A themes folder that cannot be made: one WARN, the tmux steps still run.
  std::filesystem::remove_all(claude);
  // A plain file where the folder should be makes creating the themes folder fail.
  std::ofstream(claude.string()) << "a file";
  {
    test_support::LogCapture logs;
    EXPECT_TRUE(call("light").first);
    auto warned = logs.matching("[vuvudazid] WARN apply Claude theme failed: creating ");
    EXPECT_EQ(warned.size(), 1u);
    // The border was dark after the calls before this one, so the light colour shows that the push
    // ran in spite of the failure.
    EXPECT_EQ(tmux({"show-options", "-gv", "pane-border-style"}).out, "fg=#e5e5e5\n");
  }

  (void)tmux({"kill-server"});
  // A HOME that was not set at the start is removed again, not left as an empty string.
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

// The page sets its theme at every load. The answer never waits for tmux:
// the push runs on the blocking pool, themes set while one runs coalesce
// to the latest, and a theme the server already holds is not pushed again
// until the server is a new one.
TEST(tmux_theme_command, ThePushRunsAfterTheAnswerOnceForEachChange) {
  test_support::TempDir home{"quorrin-home"}, tmux_dir{"quorrin-tmux"};
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
  ::unsetenv("TMUX");
  auto tmux = [&](std::vector<std::string> words) {
    std::vector<std::string> argv{"/usr/bin/tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv);
  };
  auto border = [&] { return tmux({"show-options", "-gv", "pane-border-style"}).out; };
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "quorrin-p1-a1", "sleep 60"}).status, 0);

  auto st = std::make_shared<AppState>();
  CommandRuns runs;
  std::vector<std::function<void()>> pool;
  // Here the last hook stores its tasks instead of running them, so the test decides when the
  // blocking pool gets to work and can look at the state in between.
  Dispatcher d{Dispatcher::Hooks{[&] { return st.get(); }, [&] { return &runs; }, [](std::function<void()> f) { f(); },
                                 [&](std::function<void()> f) { pool.push_back(std::move(f)); }}};
  terminal_commands_install(d);
  auto call = [&](std::string theme) {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|claude_set_theme";
    inv.args = boost::json::object{{"theme", theme}};
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(d.invoke("claude_set_theme", inv));
    return answer && answer->ok && answer->body == "null";
  };
  // The tasks are moved out before they run, because a task may queue another one and adding to
  // the vector being walked would invalidate the loop. A task queued that way waits for the next
  // drain. The clear is needed since a moved-from vector has no promised content.
  auto drain = [&] {
    auto tasks = std::move(pool);
    pool.clear();
    for (auto& t : tasks) t();
  };
  const std::string dark = "fg=#252525\n", light = "fg=#e5e5e5\n";

  // Answered before tmux moved; the files and the flag are there already.
  ASSERT_TRUE(call("dark"));
  EXPECT_TRUE(*st->get<CommandRunState>().claude_theme.lock());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".claude" / "themes" / "quorrin.json"));
  EXPECT_NE(border(), dark);
  ASSERT_EQ(pool.size(), 1u);
  // Two more while that push waits: no second push task, the latest wins.
  ASSERT_TRUE(call("light"));
  ASSERT_TRUE(call("dark"));
  EXPECT_EQ(pool.size(), 1u);
  ASSERT_TRUE(call("light"));
  drain();
  // The calls were dark, light, dark, light and one task was queued. That task pushes the theme
  // wanted when it runs, not the one that queued it.
  EXPECT_EQ(border(), light);
  EXPECT_EQ(tmux({"show-environment", "-t", "=quorrin-p1-a1", "QUORRIN_THEME"}).out, "QUORRIN_THEME=light\n");

  // The same theme again: the server is left as it is (the mark set here
  // by hand survives), however often the page loads.
  ASSERT_EQ(tmux({"set-option", "-g", "pane-border-style", "fg=red"}).status, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call("light"));
    drain();
  }
  // Had the push run again, the border would be back at the light colour.
  EXPECT_EQ(border(), "fg=red\n");
  // Another theme is pushed.
  ASSERT_TRUE(call("dark"));
  drain();
  EXPECT_EQ(border(), dark);
  // A server started again holds none of it: the same theme is pushed anew.
  (void)tmux({"kill-server"});
  // The old server takes a moment to go; a new one starts after it.
  int started = -1;
  // While the old server is shutting down, new-session can fail, so it is tried up to 100 times
  // with 20 ms between tries.
  for (int i = 0; i < 100 && started != 0; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started = tmux({"new-session", "-d", "-s", "quorrin-p1-a2", "sleep 60"}).status;
  }
  ASSERT_EQ(started, 0);
  // Dark is also the last theme pushed before the kill, so the remembered theme alone would skip
  // it; the push has to notice that the server has changed.
  ASSERT_TRUE(call("dark"));
  drain();
  EXPECT_EQ(border(), dark);
  EXPECT_EQ(tmux({"show-environment", "-t", "=quorrin-p1-a2", "QUORRIN_THEME"}).out, "QUORRIN_THEME=dark\n");

  (void)tmux({"kill-server"});
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

// The terminal commands on raw sessions kept under their keys, as the page
// calls them: keys typed at a stopped program back up at 1 MiB and every
// accepted byte arrives once, in order; a late subscriber gets one replay of
// the newest output, then every later byte once.
struct CommandsOnSessions {
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<vuvudazid::testing::RecordingEvents> events = std::make_shared<vuvudazid::testing::RecordingEvents>();
  CommandRuns runs;
  // The hooks capture `this`, so an object of this type must stay where it was built and not be
  // copied or moved.
  Dispatcher d{Dispatcher::Hooks{[this] { return st.get(); }, [this] { return &runs; }, [](std::function<void()> f) { f(); },
                                 [](std::function<void()> f) { f(); }}};
  CommandsOnSessions() {
    st->events = events;
    terminal_commands_install(d);
  }
  // Closing the sessions here keeps their programs, such as a 30-second sleep, from being left
  // behind when a test ends early.
  ~CommandsOnSessions() {
    for (auto& [k, s] : *st->get<TerminalSessions>().sessions.lock()) pty::pty_session_close(*s);
  }
  std::pair<bool, std::string> call(std::string_view cmd, boost::json::object args) {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    // The invocation carries the name with its plugin prefix, while invoke below is given the bare
    // command name.
    inv.cmd = "plugin:agents|" + std::string(cmd);
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(d.invoke(std::string(cmd), inv));
    return answer ? std::pair{answer->ok, answer->body} : std::pair{false, std::string("no answer")};
  }
  std::shared_ptr<pty::PtySession> spawn(const std::string& key, std::string script) {
    pty::PtyEmitter emit;
    // The callbacks hold their own shared pointer to the recorder, so output arriving late does
    // not depend on this object still being there.
    auto ev = events;
    emit.data = [ev](std::string_view name, std::string_view chunk) { return emit_pty_data(*ev, name, chunk); };
    emit.exit = [ev](std::string_view name, std::optional<int32_t> code) { return emit_pty_exit(*ev, name, code); };
    auto s = pty::pty_spawn_raw_session(key, {"sh", {"-c", std::move(script)}}, 24, 80, emit);
    EXPECT_TRUE(s) << s.error();
    if (!s) return nullptr;
    // The key is what the commands receive as "agentId". emplace does not replace an entry, so a
    // second spawn under the same key would leave its session unregistered.
    st->get<TerminalSessions>().sessions.lock()->emplace(key, *s);
    return *s;
  }
  // The chunks of the key's data events so far, in order.
  std::vector<std::string> chunks(const std::string& key) {
    std::vector<std::string> out;
    // The space after the key keeps "a1" from also matching the events of "a12".
    const std::string head = "pty:data:" + key + " ";
    for (const auto& e : events->take())
      if (e.starts_with(head)) out.push_back(std::string(boost::json::parse(e.substr(head.size())).at("chunk").as_string()));
    return out;
  }
};

TEST(pty_commands, WriteToPtyBacksUpAtAStoppedProgramAndDeliversEveryAcceptedByteOnce) {
  CommandsOnSessions c;
  test_support::TempDir dir{"quorrin-pty"};
  const auto out = dir.path() / "read.bin";
  test_support::LogCapture logs;
  // Raw mode stops the terminal from collecting input into lines and interpreting control bytes,
  // and without echo nothing typed comes back as output. `exec` turns the shell into cat, so the
  // process id stopped below belongs to the reader itself.
  auto s = c.spawn("gui-shell:a1", "stty raw -echo; exec cat > '" + out.string() + "'");
  ASSERT_TRUE(s);
  // Gives stty and cat time to take effect; stopped too early, the terminal would still be in line
  // mode.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(s->child_pid, SIGSTOP), 0);
  std::string sent;
  std::optional<size_t> first_refusal;
  size_t refused = 0;
  // 200 chunks of a little over 8 KiB make about 1.6 MiB, well past the 1 MiB queue.
  for (int i = 0; i < 200; ++i) {
    std::string chunk(8192, static_cast<char>('a' + i % 26));
    // The running number makes the chunks distinct, so one that is lost, doubled or out of order
    // changes the final comparison.
    chunk += std::to_string(i) + ",";
    auto r = c.call("write_to_pty", {{"agentId", "gui-shell:a1"}, {"data", chunk}});
    if (r.first) {
      // A chunk is accepted or refused as a whole, so a refused one adds nothing to the bytes
      // expected at the end.
      sent += chunk;
      continue;
    }
    EXPECT_EQ(r.second, R"("ptyBackpressure")");
    ++refused;
    // Records how many bytes had been accepted when the first refusal came.
    if (!first_refusal) first_refusal = sent.size();
  }
  ASSERT_TRUE(first_refusal);
  // What the stopped program's terminal took, then the 1 MiB queue.
  EXPECT_GE(*first_refusal, (1u << 20) - 8300);
  EXPECT_LE(*first_refusal, (1u << 20) + (256u << 10));
  // About 128 chunks fill 1 MiB, which leaves around 70 of the 200 refused; 50 allows for what the
  // terminal itself took.
  EXPECT_GT(refused, 50u);
  // One warning stands for the whole run of refusals, not one per refused write.
  EXPECT_EQ(logs.matching("WARN pty.input_backpressure").size(), 1u);
  ASSERT_EQ(::kill(s->child_pid, SIGCONT), 0);
  for (int i = 0; i < 400 && fs::read_file(out).value_or("").size() < sent.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The strings are compared inside EXPECT_TRUE so that a failure does not print more than a
  // megabyte of them.
  EXPECT_TRUE(fs::read_file(out).value_or("") == sent) << "the program read other bytes than were accepted";
  EXPECT_EQ(c.call("write_to_pty", {{"agentId", "nobody"}, {"data", "x"}}),
            (std::pair{false, std::string(R"("agent not attached")")}));
}

TEST(pty_commands, ALateSubscribePtyGetsOneReplayThenEveryLaterByteOnce) {
  CommandsOnSessions c;
  // Each line is 9 bytes, and the terminal turns its newline into two characters, making 10. 20000
  // lines are then about 200000 bytes, more than the replay keeps. The last `read` keeps the
  // program alive until the test is over.
  auto s = c.spawn("login-1",
                   "stty -echo; i=0; while [ $i -lt 20000 ]; do printf '%08d\\n' $i; i=$((i+1)); done; "
                   "printf 'mark\\n'; read l; echo \"after $l\"; read l2");
  ASSERT_TRUE(s && s->replay);
  for (int i = 0; i < 250; ++i) {
    {
      // The session may still be adding output while the test looks, so the replay is read under
      // its mutex.
      std::lock_guard lk(s->replay->mu);
      if (s->replay->joined().ends_with("mark\r\n")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(c.chunks("login-1").empty()) << "output reached the page before it subscribed";
  ASSERT_TRUE(c.call("subscribe_pty", {{"agentId", "login-1"}}).first);
  auto replay = c.chunks("login-1");
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_LE(replay[0].size(), 131072u);
  // The replay is nearly full: close to 128 KiB, with at most a few dozen bytes given up at the
  // cut.
  EXPECT_GT(replay[0].size(), 131072u - 64);
  EXPECT_TRUE(replay[0].ends_with("mark\r\n"));
  // At 10 bytes a line the replay holds roughly the last 13100 lines, so the first line must have
  // been dropped.
  EXPECT_EQ(replay[0].find("00000000"), std::string::npos);
  ASSERT_TRUE(c.call("write_to_pty", {{"agentId", "login-1"}, {"data", "ok\n"}}).first);
  std::string later;
  for (int i = 0; i < 250 && later.find("after ok") == std::string::npos; ++i) {
    for (auto& ch : c.chunks("login-1")) later += ch;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(later.find("after ok"), std::string::npos);
  // "mark" was the end of the replay; seeing it again would mean that bytes already replayed were
  // also sent as live output.
  EXPECT_EQ(later.find("mark"), std::string::npos) << "a byte came twice";
  ASSERT_TRUE(c.call("unsubscribe_pty", {{"agentId", "login-1"}}).first);
}

// A fallback for an agent with no SSH host to mark (it runs on this PC, or
// is no longer found) evicts nothing, marks no host and still tells the page.
TEST(pty_commands, AMoshFallbackWithNoHostToFlipOnlyTellsThePage) {
  // The first pass has the agent in the document without a host, the second leaves the document
  // without it.
  for (bool on_this_pc : {true, false}) {
    CommandsOnSessions c;
    test_support::TempDir project{"quorrin-mosh-project"};
    if (on_this_pc) {
      vuvudazid::Project p;
      p.id = "p1";
      p.path = project.path();
      vuvudazid::Agent a;
      a.id = "a1";
      p.agents.push_back(a);
      c.st->vuvudazid->document.doc.projects.push_back(p);
    }
    test_support::LogCapture logs;
    auto s = c.spawn("a1", "sleep 30");
    ASSERT_TRUE(s);
    (void)c.events->take();
    host_mosh_watchdog(*c.st, "a1", "udp-giveup");
    EXPECT_TRUE(logs.has("INFO mosh.watchdog fallback reason=udp-giveup"));
    // An agent on this PC is found and simply has no host, so nothing is logged; an unknown agent
    // is reported once.
    EXPECT_EQ(logs.matching("could not resolve attach meta").size(), on_this_pc ? 0u : 1u) << on_this_pc;
    EXPECT_TRUE(logs.matching("flipped mosh_reachable=false").empty()) << on_this_pc;
    EXPECT_TRUE(c.st->get<TerminalSessions>().sessions.lock()->contains("a1")) << "the session was evicted";
    EXPECT_TRUE(c.st->get<HostState>().mosh_watchdog_hosts.lock()->empty());
    bool told = false;
    for (const auto& e : c.events->take()) told = told || e.starts_with("pty:mosh-fallback:a1 ");
    EXPECT_TRUE(told) << on_this_pc;
  }
}

}  // namespace
}  // namespace quorrin::agents
