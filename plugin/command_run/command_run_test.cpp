// The host scripts run for real by sh on this machine (with and without a
// dd that knows iflag=fullblock), and the parsers and the renderer on the
// outputs those scripts and tmux give.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/command_run/host_scripts.h"
#include "plugin/command_run/runs.h"
#include "plugin/command_run/shell.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "platform/shell/ipc.h"

namespace quorrin::command_run {
namespace {

namespace sfs = std::filesystem;

// Runs a script with sh as a run's host does; its stdout.
std::string run_sh(std::string_view script, const std::vector<std::string>& args,
                   std::optional<std::string_view> input = std::nullopt,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  // The extra `env` entries are appended to whatever the built command already carries.
  auto cmd = command_run_script_command(transport::Local{}, script, args);
  for (auto& e : env) cmd.env.push_back(e);
  kit::SubprocessOptions o{std::chrono::seconds(20), std::chrono::seconds(1), 8u << 20, 1u << 16, true, false};
  auto r = kit::subprocess_run(cmd, input, o);
  EXPECT_TRUE(r);
  // gtest's ASSERT macros need a function returning void, so a failed start is recorded by EXPECT
  // and ends here with an empty text.
  if (!r) return "";
  // A nonzero exit fails the test and shows the script's stderr, yet its stdout is still returned.
  EXPECT_EQ(r->exit_code, 0u) << r->err.bytes;
  return r->out.bytes;
}

// Letters run a to z over and over with a newline as each hundredth byte, so the text repeats
// every 1300 bytes. Neither 15000 nor 65536 is a multiple of that, so a lost or misplaced chunk
// shows up as different text.
std::string pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += (i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26);
  return s;
}

std::vector<std::string> entries(const sfs::path& d) {
  std::vector<std::string> out;
  for (auto& e : sfs::directory_iterator(d)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the names comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// `files` has to be written in sorted order, as `entries` returns it.
struct CaptureCase {
  size_t bytes;
  bool fullblock;
  std::vector<std::string> files;
  std::string gone;  // "" for no gone file
};

// Each case sends its bytes through the pipe command, then observes and fetches from the same
// directory, so the three scripts have to agree on the files' layout.
TEST(CommandRunScripts, CaptureKeepsTheHeadAndTheTwoNewestChunksAndCountsEveryByte) {
  // A dd without iflag=fullblock, first on PATH: the capture keeps all in o.0.
  test_support::TempDir shim{"qr-dd-shim"};
  // Fails on any argument that starts with "iflag=" and otherwise hands over to the real dd.
  std::ofstream(shim.path() / "dd") << "#!/bin/sh\nfor a in \"$@\"; do case $a in iflag=*) exit 1;; esac; done\nexec /bin/dd \"$@\"\n";
  sfs::permissions(shim.path() / "dd", sfs::perms::owner_all);
  std::string plain_path = shim.path().string() + ":" + std::getenv("PATH");
  // For 200000 bytes the head takes 15000, o.1 and o.2 take 65536 each and o.3 the last 53928; o.1
  // is dropped, so gone reads 65536. For 1000000 the chunks run to o.16 with 1960 bytes, and o.1
  // to o.14 are dropped.
  const CaptureCase cases[] = {
      {0, true, {"done", "o.0"}, ""},
      {200000, true, {"done", "gone", "o.0", "o.2", "o.3"}, "65536\n"},
      // 15000 + 2 × 65536: the loop opens one last, empty chunk.
      {15000 + 2 * 65536, true, {"done", "gone", "o.0", "o.2", "o.3"}, "65536\n"},
      {1000000, true, {"done", "gone", "o.0", "o.15", "o.16"}, std::to_string(14 * 65536) + "\n"},
      {200000, false, {"done", "o.0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.fullblock ? " fullblock" : " plain dd"));
    test_support::TempDir d{"qr-run"};
    std::string data = pattern(c.bytes);
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    if (!c.fullblock) env.emplace_back("PATH", plain_path);
    std::string pipe = command_run_pipe_command(d.path().string());
    // The trailing arguments are the head's size and the chunk size that the expected files are
    // worked out from.
    ASSERT_TRUE(pipe.starts_with("exec sh -c '")) << pipe;
    ASSERT_TRUE(pipe.ends_with(" 15000 65536")) << pipe;
    run_sh(pipe, {}, data, env);
    EXPECT_EQ(entries(d.path()), c.files);
    EXPECT_EQ(quorrin::fs::read_file(d.path() / "done").value_or("?"), std::to_string(c.bytes) + "\n");
    // A missing file reads as empty text, which is how a case says that no gone file is expected.
    EXPECT_EQ(quorrin::fs::read_file(d.path() / "gone").value_or(""), c.gone);
    auto head = quorrin::fs::read_file(d.path() / "o.0").value_or("?");
    EXPECT_EQ(head, data.substr(0, c.fullblock ? 15000 : std::string::npos));
    // The observation counts gone plus the chunks present: every byte.
    auto obs = observation_parse(run_sh(kObserveScript, {d.path().string(), "%999999", "-L", "qr-no-such-socket"}));
    EXPECT_EQ(obs.size, c.bytes);
    EXPECT_EQ(obs.done, c.bytes);
    EXPECT_FALSE(obs.pane_dead.has_value());  // no such pane: no pane line

    // The fetch gives it whole when nothing was dropped and it fits, else
    // the head and the tail of what is left.
    auto f = fetch_parse(run_sh(kFetchScript, {d.path().string(), "15000", "15000", "262016"}));
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->total, c.bytes);
    // 200000 bytes would fit the limit, but with fullblock a chunk was dropped, so that case comes
    // back split; with the plain dd it comes back whole.
    if (c.bytes <= 262016 && c.gone.empty()) {
      EXPECT_FALSE(f->split);
      EXPECT_EQ(f->head, data);
    } else {
      EXPECT_TRUE(f->split);
      EXPECT_EQ(f->head, data.substr(0, 15000));
      // The tail may span chunks: for 1000000 bytes it is the 1960 of o.16 and the last 13040 of
      // o.15. Where the last chunk is empty it comes from the one before.
      EXPECT_EQ(f->tail, data.substr(data.size() - 15000));
    }
  }
}

// Follows one run directory through its life: prepare, a wrapper stopped while waiting, go, a
// wrapper that finishes, observe and cleanup. The steps share the directory, so their order can't
// change.
TEST(CommandRunScripts, WrapperWaitsForGoThenRecordsTheExitStatus) {
  test_support::TempDir d{"qr-run"};
  // The script text goes in on stdin and the new directory's path comes out on stdout. TMPDIR
  // places it inside the test's own folder.
  std::string dir = run_sh(kPrepareScript, {}, std::string_view("printf hi; exit 3\n"),
                           {{"TMPDIR", d.path().string()}});
  ASSERT_TRUE(run_dir_valid(dir)) << dir;
  struct stat sb{};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  // Only the owner may enter the directory or read its list.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(quorrin::fs::read_file(sfs::path(dir) / "script").value_or(""), "printf hi; exit 3\n");
  // Without go the wrapper never runs the script.
  auto cmd = command_run_script_command(transport::Local{}, kWrapperScript, {dir, "sh"});
  // This run is meant to be cut off, so its times are far shorter than those in `run_sh`.
  kit::SubprocessOptions o{std::chrono::milliseconds(600), std::chrono::milliseconds(200), 1u << 16, 1u << 16, true, false};
  auto early = kit::subprocess_run(cmd, std::nullopt, o);
  EXPECT_FALSE(early);  // still waiting when stopped
  EXPECT_FALSE(sfs::exists(sfs::path(dir) / "exit"));
  run_sh(kGoScript, {dir});
  // Go is already given, so the wrapper proceeds. `run_sh` expects exit 0, so the script's status
  // 3 must go to the file and not become the wrapper's own.
  EXPECT_EQ(run_sh(kWrapperScript, {dir, "sh"}), "hi");
  EXPECT_EQ(quorrin::fs::read_file(sfs::path(dir) / "exit").value_or(""), "3\n");
  EXPECT_FALSE(sfs::exists(sfs::path(dir) / "exit.tmp"));
  auto obs = observation_parse(run_sh(kObserveScript, {dir, "%1", "-L", "none"}));
  EXPECT_EQ(obs.exit, 3);
  run_sh(kCleanupScript, {dir});
  EXPECT_FALSE(sfs::exists(dir));
}

TEST(CommandRunText, RunDirectoriesAndParsers) {
  for (auto ok : {"/tmp/qr-run.AbC123", "/a/b_c+d-e.f"}) EXPECT_TRUE(run_dir_valid(ok)) << ok;
  // In turn: a relative path, a space, both kinds of quote, a command substitution, the empty text
  // and a newline.
  for (auto bad : {"tmp/qr", "/tmp/qr run", "/tmp/qr'x", "/tmp/q\"r", "/tmp/$(id)", "", "/tmp/a\nb"})
    EXPECT_FALSE(run_dir_valid(bad)) << bad;

  // A carriage return at the line's end and a plus sign are accepted. The unreadable number, the
  // cut line, the unknown key and the pane line with three values instead of four leave no mark on
  // the result.
  auto o = observation_parse("pane=0 1 4 7\r\nsize=+12\nexit=-2\ndone=x\nsiz\nbogus=1\npane=1 0 3\n");
  EXPECT_EQ(o, (PaneObservation{12, -2, 0, false, true, 4, 7}));
  EXPECT_EQ(observation_parse("size=zz\nexit=nope\n"), PaneObservation{});

  // A missing header, one without a tail count and one with a count that isn't a number all give
  // the same error.
  EXPECT_EQ(fetch_parse("no header").error(), "fetchFailed");
  EXPECT_EQ(fetch_parse("total=1 head=2\nx").error(), "fetchFailed");
  EXPECT_EQ(fetch_parse("total=1 head=x tail=0\n").error(), "fetchFailed");
  // An unknown key is skipped. With tail=0 the whole body becomes the head, even though the header
  // says 3, and the total rises from 2 to the 6 bytes received.
  auto f = fetch_parse("other=9 total=+2 head=3 tail=0\nabcdef");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->total, 6u);  // the body is longer than the total said
  EXPECT_EQ(f->head, "abcdef");
}

TEST(CommandRunText, EscapesAreDroppedAndLinesRenderedAsATerminalShowsThem) {
  // A carriage return or backspace moves the cursor without erasing: "done" covers four characters
  // of "progress 99%" and leaves "ress 99%", and X replaces the b of "abc". The literal before
  // "7c" is split because a hex escape would otherwise swallow those two characters as further
  // digits.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;title\x07shown\x1b]8;;x\x1b\\link", "shownlink"},
      {"a\x1b(Bb\x1b" "7c\x1b", "abc"},
      {"progress 10%\rprogress 99%\rdone", "done" "ress 99%"},
      {"abc\b\bX", "aXc"},
      {"\b\bat start", "at start"},
      {"tab\there  \n\n\n", "tab\there"},
      {"bell\x07 nul\x01 c1\xc2\x9b.", "bell nul c1."},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \x1b[12", "cut"},
      {"line1\n  \nline3\n", "line1\n\nline3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(command_run_strip_escapes(in), want) << in;
}

TEST(CommandRunText, OutputIsWholeUpTo30000CharactersThenHeadMarkerTail) {
  std::string exact(30000, 'x');
  auto whole = render_output({30000, exact, "", false});
  EXPECT_EQ(whole.text, exact);
  EXPECT_FALSE(whole.truncated);
  // 15000 characters stay at each end of the 30001, so just the "m" goes and the marker counts 1.
  std::string one_more = std::string(15000, 'h') + "m" + std::string(15000, 't');
  auto cut = render_output({30001, one_more, "", false});
  EXPECT_EQ(cut.text, std::string(15000, 'h') + "\n\u2026 [1 characters truncated] \u2026\n" + std::string(15000, 't'));
  EXPECT_TRUE(cut.truncated);
  // Counted in characters: "é" is one.
  std::string accents;
  // These are 60000 bytes but 30000 characters, exactly the limit, so nothing is cut.
  for (int i = 0; i < 30000; ++i) accents += "\xc3\xa9";
  EXPECT_FALSE(render_output({60000, accents, "", false}).truncated);

  // A split fetch: the tail starts at its first line start.
  std::string head = pattern(15000), tail = "partial line\n" + pattern(14987);
  auto split = render_output({1000000, head, tail, true});
  EXPECT_TRUE(split.truncated);
  // 1000000 less the two fetched parts of 15000 is 970000. The 13 bytes dropped with the partial
  // line aren't added to the count.
  std::string marker = "\n\u2026 970000 bytes truncated \u2026 (1000000 bytes in all)\n";
  size_t at = split.text.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(split.text.substr(0, at), command_run_strip_escapes(head));
  EXPECT_EQ(split.text.substr(at + marker.size()), command_run_strip_escapes(pattern(14987)));
}

TEST(CommandRunText, APromptCountsOnlyOnTheCursorsRow) {
  struct Case {
    std::string text;
    uint64_t row;
    bool prompt;
  };
  // Rows count from 0, so in the first case "building" is row 0 and the question row 1. In the
  // "Proceed" case the question stands above the cursor's row and doesn't count.
  const Case cases[] = {
      {"building\nOverwrite? (Y/n)", 1, true},
      {"Continue [yes/no] ", 0, true},
      {"Password:", 0, true},
      {"> ", 0, true},
      {"Are you sure?\n", 1, false},          // cursor on the empty line below
      {"Are you sure?\n\n\n", 0, true},       // blank lines below are ignored
      {"Proceed (y/n)\nmore output", 1, false},
      {"compiling 3 of 9", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_on_cursor_row(c.text, c.row), c.prompt) << c.text;
}

TEST(CommandRunText, ShellNamesAndThePaneCommand) {
  EXPECT_EQ(chat_shell_session_name("p1", "a1"), "quorrin-p1-a1-shell");
  EXPECT_EQ(chat_shell_key("a1"), "gui-shell:a1");
  // Each word is single-quoted, so the shell leaves "$z" as it is. A quote inside a word closes
  // the quoting, adds an escaped quote and opens it again.
  EXPECT_EQ(shell_pane_command({}, "/bin/bash"), "exec '/bin/bash' '-l'");
  EXPECT_EQ(shell_pane_command({{"A", "x'y $z"}}, "/opt/my shell/it's"),
            "A='x'\\''y $z' exec '/opt/my shell/it'\\''s' '-l'");
}

// The shell's pre-start is answered at once; the pre-start itself waits
// on the blocking pool behind whatever runs there.
TEST(CommandRunCommands, ThePrewarmAnswersBeforeItRuns) {
  // The hooks refer to `state`, `runs` and `queued`, so these are declared before the dispatcher
  // and outlive it.
  agents::AppState state;
  agents::CommandRuns runs;
  std::vector<std::function<void()>> queued;
  // The third hook runs its function at once, while the fourth only stores it. That difference
  // lets the test see an answer before the queued work has run.
  agents::Dispatcher d{agents::Dispatcher::Hooks{[&] { return &state; }, [&] { return &runs; },
                                                 [](std::function<void()> f) { f(); },
                                                 [&](std::function<void()> f) { queued.push_back(std::move(f)); }}};
  command_run_install(d);
  // Shared with the responder's callback, so the slot exists for as long as either side holds it.
  auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
  platform::shell::Invocation inv;
  inv.cmd = "gui_prewarm_shell";
  inv.args = boost::json::object{{"projectId", "p1"}, {"agentId", "a1"}};
  inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
  ASSERT_TRUE(d.invoke("gui_prewarm_shell", inv));
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE((*answer)->ok);
  EXPECT_EQ((*answer)->body, "null");
  // One piece of work waits in the queue, and the test never runs it, so no shell is started from
  // it here.
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
}  // namespace quorrin::command_run
