/*
 * Tests the app shell from its smallest parsers up to a full start. The pure helpers are called
 * directly, the single-instance and log-file code works on temporary folders, and the window and
 * tray tests drive a Runtime whose windows, monitors and tray can be set and inspected by the
 * test. Where a process of its own is needed, the test forks one. The ShellCommands fixture runs
 * the event loop on a second thread and sends JSON calls through the same dispatch and permission
 * check as the page. Many results are read back from captured log lines, so the wording of those
 * lines is part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "app/app_internal.h"
#include "app/context.h"
#include "app/lib.h"
#include "app/tray.h"
#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/protocol/handshake.h"
#include "plugin/kernel/command_table_ts.h"
#include "plugin/plugin.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/startup.h"
#include "plugin/window/show.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::app {
namespace {

namespace bj = boost::json;
namespace shell = platform::shell;
using test_support::LogCapture;
using test_support::TempDir;
using namespace std::chrono_literals;

TEST(CommandLine, UninstallActivationAndRelaunchForms) {
  auto parse = [](std::vector<std::string> a) { return uninstall_mode_parse(a); };
  // --remove-distro alone selects no mode; it only qualifies --uninstall-cleanup. Flags match in
  // full and by case, so a changed capital or an added "=1" selects nothing either.
  EXPECT_FALSE(parse({"quorrin", "--remove-distro"}));
  EXPECT_FALSE(parse({"quorrin", "--Uninstall-Cleanup"}));
  EXPECT_FALSE(parse({"quorrin", "--uninstall-cleanup=1"}));
  EXPECT_FALSE(parse({"--uninstall-cleanup"}));  // the program path is not looked at
  // The two flags may stand together in either order; remove_distro says whether the second one
  // was given.
  EXPECT_FALSE(parse({"quorrin", "--uninstall-cleanup"})->remove_distro);
  EXPECT_TRUE(parse({"quorrin", "--remove-distro", "--uninstall-cleanup"})->remove_distro);

  // The scheme is compared without regard to case, but the rest is not: "Notify" is refused below.
  // Trailing slashes are dropped, so "t_1//" gives "t_1", while "thread=/" leaves an empty id and
  // is refused.
  EXPECT_EQ(notify_activation_parse("COM.QUORRIN.NIGHTLY:notify?thread=t-1", kIdentifier), "t-1");
  EXPECT_EQ(notify_activation_parse("com.quorrin.nightly:notify?thread=t_1//", kIdentifier), "t_1");
  EXPECT_EQ(notify_activation_parse("com.quorrin.nightly:notify?thread=abc", kIdentifier), "abc");
  EXPECT_EQ(notify_activation_parse("COM.Quorrin.Nightly:notify?thread=abc/", kIdentifier), "abc");
  // Another flavour's scheme, a "//" after the scheme, another app's scheme:
  // none of them is this app's activation.
  for (auto bad : {"com.quorrin.nightly:Notify?thread=t1", "com.quorrin.nightly:notify?thread=", "com.quorrin:notify?thread=a",
                   "com.quorrin.nightly:notify?thread=a.b", "notify?thread=a", "com.quorrin.nightly:notify?thread=/",
                   "com.quorrin.daruziz:notify?thread=abc", "COM.Quorrin.Daruziz:notify?thread=abc/",
                   "com.quorrin.nightly://notify?thread=abc", "other.app:notify?thread=abc"})
    EXPECT_FALSE(notify_activation_parse(bad, kIdentifier)) << bad;
  // An id may have at most 64 characters: 65 are refused here and exactly 64 pass on the next
  // line.
  EXPECT_FALSE(notify_activation_parse("com.quorrin.nightly:notify?thread=" + std::string(65, 'a'), kIdentifier));
  EXPECT_TRUE(notify_activation_parse("com.quorrin.nightly:notify?thread=" + std::string(64, 'a'), kIdentifier));

  // Blanks around the number and one leading plus sign are accepted. The result has 32 bits, so
  // 4294967295 is the largest id that passes and 4294967296 is refused instead of wrapping to 0.
  EXPECT_EQ(relaunch_pid_parse(" 1234 "), 1234u);
  EXPECT_EQ(relaunch_pid_parse("+1234"), 1234u);
  EXPECT_EQ(relaunch_pid_parse("4294967295"), 4294967295u);
  for (auto bad : {"-1", "12 34", "4294967296", "", "+", "x1"}) EXPECT_FALSE(relaunch_pid_parse(bad)) << bad;
}

TEST(RelaunchWait, WaitsForThePredecessorAndClearsTheVariable) {
  LogCapture logs;
  // A real child gives relaunch_wait a live process id that ends by itself after 300 ms, well
  // inside the 10 s limit.
  pid_t kid = ::fork();
  if (kid == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  ::setenv("QUORRIN_RELAUNCH_AFTER_PID", std::to_string(kid).c_str(), 1);
  // An exited child keeps its process id as a zombie until its parent waits for it. The parent is
  // this very process, so the reaping has to go on beside relaunch_wait and not after it.
  std::thread reap([&] { ::waitpid(kid, nullptr, 0); });
  relaunch_wait(10s);
  reap.join();
  // The variable must be gone after the wait, since processes started later would inherit it.
  EXPECT_EQ(::getenv("QUORRIN_RELAUNCH_AFTER_PID"), nullptr);
  ASSERT_EQ(logs.matching("app.relaunch").size(), 1u);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO app.relaunch predecessor_exited=1 waited_ms="));
  // Its own id, 0 or garbage: no wait and no line.
  for (std::string v : {std::to_string(::getpid()), std::string("0"), std::string("x")}) {
    ::setenv("QUORRIN_RELAUNCH_AFTER_PID", v.c_str(), 1);
    // The limit is again 10 s, so a value wrongly taken for a predecessor would show as a long
    // stall and as a second app.relaunch line in the count below.
    relaunch_wait(10s);
    EXPECT_EQ(::getenv("QUORRIN_RELAUNCH_AFTER_PID"), nullptr);
  }
  EXPECT_EQ(logs.matching("app.relaunch").size(), 1u);
  // This child never ends by itself, so only the time limit can end the wait. The test must then
  // kill and reap it.
  pid_t slow = ::fork();
  if (slow == 0) {
    for (;;) ::pause();
  }
  ::setenv("QUORRIN_RELAUNCH_AFTER_PID", std::to_string(slow).c_str(), 1);
  // The limit running out is not an error: the call returns, the start goes on, and the line says
  // predecessor_exited=0.
  relaunch_wait(200ms);
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO app.relaunch predecessor_exited=0"));
}

TEST(SingleInstance, RequestBlockRules) {
  // The block is one length byte followed by the text: "th_42" is stored as 5 and then its five
  // characters. A text of 128 characters can therefore never fit into the 128 bytes.
  std::array<uint8_t, 128> b{};
  request_block_write(b, std::string("th_42"));
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(request_block_take(b), "th_42");
  // Taking a request wipes the whole block, so the same id cannot be delivered twice and no rest
  // of a longer id stays behind a shorter one.
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
  request_block_write(b, std::string(128, 'a'));  // too long: no id
  EXPECT_EQ(b[0], 0);
  // A length of 200 points past the end of the 128-byte block, so the block is refused and not
  // read.
  b[0] = 200;
  EXPECT_FALSE(request_block_take(b));
  // The take checks the length and the encoding but not the characters an id may have. "a.b.c"
  // comes out as it is, and thread_id_valid is what turns it down, so whoever takes an id must
  // still check it.
  b[0] = 5;
  std::memcpy(&b[1], "a.b.c", 5);
  auto id = request_block_take(b);
  ASSERT_TRUE(id);
  EXPECT_FALSE(thread_id_valid(*id));
  // The length fits here, but 0xff and 0xfe never occur in UTF-8, so the text is refused.
  b[0] = 2;
  b[1] = 0xff;
  b[2] = 0xfe;
  EXPECT_FALSE(request_block_take(b));
}

TEST(SingleInstance, SecondStartForwardsToTheFirst) {
  TempDir dir;
  LogCapture logs;
  SingleInstance first;
  // Both starts happen in this one process. `first` has to stay alive while `second` asks, because
  // it holds what marks the folder as taken.
  auto r = single_instance_guard(dir.path(), std::nullopt, first);
  EXPECT_EQ(r.outcome, GuardOutcome::first);
  ASSERT_TRUE(first.event);
  ASSERT_TRUE(first.mapping);
  SingleInstance second;
  r = single_instance_guard(dir.path(), std::string("th_7"), second);
  EXPECT_EQ(r.outcome, GuardOutcome::second);
  EXPECT_TRUE(r.forwarded);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO app.second_instance forwarded=1"));
  // The result has two layers: the outer one says whether the wait itself worked, the inner one
  // whether the event was signalled within the 2 s.
  auto woke = first.event->wait(2000ms);
  ASSERT_TRUE(woke && *woke);
  std::optional<std::string> id;
  // The id travels through the shared mapping and the event only says that something is there, so
  // the first process reads the block after waking.
  ASSERT_TRUE(first.mapping->with_view([&](std::span<uint8_t, 128> b) { id = request_block_take(b); }));
  EXPECT_EQ(id, "th_7");
  // A first process without its event: the forward is not done, still a second.
  first.event.reset();
  // Dropping the handle and removing the name leaves the second start nothing to signal. The first
  // instance still counts as running, so the outcome stays `second` and only `forwarded` turns
  // false.
  platform::NamedEvent::remove(dir.path(), kEventName);
  r = single_instance_guard(dir.path(), std::nullopt, second);
  EXPECT_EQ(r.outcome, GuardOutcome::second);
  EXPECT_FALSE(r.forwarded);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO app.second_instance forwarded=0"));
  // No runtime folder: the mutex fails and this process goes on as first.
  r = single_instance_guard(std::unexpected(std::make_error_code(std::errc::permission_denied)), std::nullopt, second);
  // Failing open is the rule here: without a folder nobody can tell whether another instance runs,
  // and starting a second one is preferred to not starting at all.
  EXPECT_EQ(r.outcome, GuardOutcome::first);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN app.single_instance mutex=failed"));
}

TEST(LogFile, RotatesOnlyPastSixteenMebibytes) {
  TempDir dir;
  auto log = dir / "vuvudazid.log";
  // Creates the file empty and then stretches it, so a file past the rotation limit needs no data
  // written by the test.
  auto sized = [](const std::filesystem::path& p, uint64_t n) {
    std::ofstream(p, std::ios::binary).close();
    std::filesystem::resize_file(p, n);
  };
  // A file of exactly the limit stays where it is; rotation needs at least one byte more.
  sized(log, kLogRotateBytes);
  app_log_rotate(log);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(dir / "vuvudazid.log.1"));
  // One byte over the limit moves the file to ".1". The older ".1" holding "old" is replaced,
  // which the size check below proves, so only one earlier log is kept.
  sized(log, kLogRotateBytes + 1);
  std::ofstream(dir / "vuvudazid.log.1") << "old";
  app_log_rotate(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(dir / "vuvudazid.log.1"), kLogRotateBytes + 1);
  app_log_rotate(log);  // no file: nothing, no warning
}

// Runs `fn` in a child whose standard error is a pipe; returns what it wrote.
template <class F>
std::string child_stderr(F fn) {
  // p[0] is the reading end, kept by the parent, and p[1] the writing end, which becomes the
  // child's standard error.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t kid = ::fork();
  if (kid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    // This runs in the child, on a copy of the parent's memory. What `fn` changes there, its
    // redirected standard error included, does not reach the parent; only the pipe and files on
    // disk do.
    fn();
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has given up its writing end by now. Otherwise read would never report the end of
  // the data, because a pipe ends only when no process holds it open for writing.
  std::string out;
  char buf[4096];
  // Reading until the end comes before waitpid on purpose: a child that fills the pipe blocks
  // until someone reads, and a parent already waiting for it would then hang.
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(kid, nullptr, 0);
  return out;
}

TEST(LogFile, RedirectAppendsAndAFolderProblemOnlyWarns) {
  TempDir dir;
  auto logs = dir / "logs";
  std::filesystem::create_directories(logs);
  // Two separate processes open the same log in turn, as two starts of the app would. The second
  // must add to the file and not empty it.
  for (int run = 0; run < 2; ++run) {
    auto seen = child_stderr([&] {
      app_log_open(logs);
      log::write_stderr("[vuvudazid] INFO run=" + std::to_string(run));
    });
    // Nothing comes through the pipe, because app_log_open has pointed standard error at the log
    // file before the line is written.
    EXPECT_EQ(seen, "");
  }
  EXPECT_EQ(fs::read_file(logs / "vuvudazid.log").value_or(""), "[vuvudazid] INFO run=0\n[vuvudazid] INFO run=1\n");
  // The folder's error text is handed in place of a path and copied into the warning. Standard
  // error is left alone in that case, which is why the warning arrives through the pipe.
  auto warned = child_stderr([&] { app_log_open(std::unexpected(std::string("create logs dir: File exists (os error 17)"))); });
  EXPECT_EQ(warned, "[vuvudazid] WARN file logging disabled: create logs dir: File exists (os error 17)\n");
  // app_log_open does not create the folder, so a missing one ends in the warning as well. Only
  // the start of the line is compared, since the system's own error text follows.
  auto open_fail = child_stderr([&] { app_log_open(dir / "missing"); });
  EXPECT_TRUE(open_fail.starts_with("[vuvudazid] WARN file logging disabled: open log file " + (dir / "missing").string() +
                                    "/vuvudazid.log: "))
      << open_fail;
}

TEST(Placement, MonitorChoiceAndCentring) {
  // The values are name, width, height, left, top and scale. The second monitor lies to the left
  // of the first, so its left edge is -2560.
  std::vector<shell::Monitor> m = {{"STUDIO 4K", 3840, 2160, 0, 0, 1.5}, {"OFFICE 27Q", 2560, 1440, -2560, 0, 1.0}};
  // The wanted names are tried in the order given, not in the order of the monitors: "office"
  // comes first and matches part of the name at index 1, although "studio" would match index 0.
  EXPECT_EQ(monitor_choose("office, studio", m), 1u);
  EXPECT_EQ(monitor_choose("OfFiCe", m), 1u);
  // Names are lowered beyond ASCII on both sides.
  std::vector<shell::Monitor> accents = {{"Studio", 100, 100, 0, 0, 1.5}, {"ÉCRAN BUREAU", 100, 100, 0, 0, 1.0}};
  EXPECT_EQ(monitor_choose("écran", accents), 1u);
  EXPECT_EQ(monitor_choose("Écran bu", accents), 1u);
  // With no usable name in the want, the monitor with the larger scale is taken, here 1.5 at index
  // 1.
  std::vector<shell::Monitor> scales = {{"a", 100, 100, 0, 0, 1.0}, {"b", 100, 100, 0, 0, 1.5}};
  EXPECT_EQ(monitor_choose(",,", scales), 1u);
  // At equal scales the smaller monitor wins, so 2560x1440 is preferred to 3840x2160.
  std::vector<shell::Monitor> equal = {{"a", 3840, 2160, 0, 0, 1.5}, {"b", 2560, 1440, 0, 0, 1.5}};
  EXPECT_EQ(monitor_choose("zzz", equal), 1u);
  // When scale and size are equal too, the first in the list is taken, which keeps the choice
  // stable.
  std::vector<shell::Monitor> same = {{"a", 10, 10, 0, 0, 1.0}, {"b", 10, 10, 0, 0, 1.0}};
  EXPECT_EQ(monitor_choose("zzz", same), 0u);
  EXPECT_EQ(monitor_choose("zzz", {same[1]}), 0u);
  // An empty list has no answer, so callers must be ready for no monitor at all.
  EXPECT_FALSE(monitor_choose("zzz", {}));
  // Left is -2560 + (2560 - 1830) / 2 = -2195 and top is (1440 - 1116) / 2 = 162.
  EXPECT_EQ(monitor_center(m[1], {1830, 1116}), (shell::PhysicalPosition{-2195, 162}));
  // A window of 3000 is wider than the monitor: centring would give -2560 - 220 = -2780, on
  // another monitor or none, so the left edge is held at -2560.
  EXPECT_EQ(monitor_center(m[1], {3000, 1116}), (shell::PhysicalPosition{-2560, 162}));

  platform::MapEnvironment env;
  EXPECT_EQ(window_title(env), "Quorrin Daruziz");
  env.set("QUORRIN_WINDOW_LABEL", "review");
  EXPECT_EQ(window_title(env), "Quorrin Daruziz \u2014 review");
  // The label is used as it stands: a single blank is not trimmed away and still adds the dash.
  env.set("QUORRIN_WINDOW_LABEL", " ");
  EXPECT_EQ(window_title(env), "Quorrin Daruziz \u2014  ");
}

// The updater's settings: its four members in their order, nothing else.
TEST(AppContext, TheUpdaterSettingsHoldTheirFourMembers) {
  std::vector<std::string> keys;
  // The value is kept in a variable of its own because the loop below goes through a reference
  // into it; a temporary could be gone before the first step.
  const auto settings = updater_settings();
  for (const auto& kv : settings.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
}

// Starts from the real application context, so windows and plugins are declared as in the app, and
// replaces only the browser start and the monitor list.
shell::AppConfig test_config(std::vector<shell::Monitor> monitors = {}) {
  auto c = app_context_create();
  c.open_browser = false;
  c.monitors = std::move(monitors);
  return c;
}

TEST(MainWindow, PreparedTitledFramelessPlacedAndRevealedByTheFailSafe) {
  TempDir dir;
  LogCapture logs;
  Runtime rt(test_config({{"STUDIO 4K", 3840, 2160, 0, 0, 1.5}, {"OFFICE 27Q", 2560, 1440, -2560, 0, 1.0}}));
  platform::MapEnvironment env{{"QUORRIN_WINDOW_MONITOR", " office , studio "}, {"QUORRIN_WINDOW_LABEL", "review"}};
  rt.env = &env;
  rt.window_state_file = dir / ".window-state.json";
  auto* w = rt.app.window("main");
  ASSERT_TRUE(w);
  // The window begins hidden, so whatever makes it visible later in this test is the fail-safe.
  EXPECT_FALSE(*w->is_visible());
  // 4294967295 is what -1 looks like as an unsigned 32-bit number. main_window_prepare must not
  // centre with such a width and falls back to the inner size.
  w->fake_outer_size({4294967295u, 10});
  main_window_prepare(rt);
  EXPECT_EQ(w->title(), "Quorrin Daruziz \u2014 review");
  EXPECT_FALSE(w->decorated());
  // The want is logged without its outer blanks, and scales are written in thousandths, so 1.5
  // becomes 1500.
  EXPECT_TRUE(logs.has(R"([vuvudazid] INFO window.monitor want=office , studio available=["STUDIO 4K", "OFFICE 27Q"] sizes=["3840x2160", "2560x1440"] scales=[1500, 1000])"));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN window.monitor outer_size_implausible w=4294967295 h=10 using_inner w=2745 h=1674"));
  auto inner = *w->inner_size();
  // The cast makes the difference signed before it is halved. For the logged inner width of 2745
  // it is -185, half of it is -92, and x would be -2652; the next line expects the monitor's left
  // edge, -2560, instead.
  int32_t x = -2560 + static_cast<int32_t>(2560 - inner.width) / 2;
  EXPECT_EQ(w->position()->x, x < -2560 ? -2560 : x);
  // Nothing reveals it: the fail-safe does, 3 s after setup.
  for (int i = 0; i < 100 && !*w->is_visible(); ++i) std::this_thread::sleep_for(100ms);
  // The loop above polls for up to about 10 s, so a slow machine does not fail the test, and it
  // stops as soon as the window shows.
  EXPECT_TRUE(*w->is_visible());
  EXPECT_TRUE(w->is_focused());
  EXPECT_TRUE(logs.has("[vuvudazid] WARN frontend did not reveal window in time; revealed via fail-safe mode=normal outcome=shownFocused"));
}

TEST(MainWindow, TheRevealOfEachMode) {
  // Each row gives the mode and whether the window was already visible, then the expected outcome
  // word and the window's state afterwards.
  struct Case {
    kit::WindowMode mode;
    bool visible;
    std::string_view outcome;
    bool focused, at_bottom, skip_taskbar;
  } cases[] = {
      {kit::WindowMode::normal, false, "shownFocused", true, false, false},
      {kit::WindowMode::hidden, false, "concealed", false, true, true},
      {kit::WindowMode::hidden, true, "alreadyVisible", false, false, false},
      {kit::WindowMode::background, false, "behind", false, true, false},
      {kit::WindowMode::background, true, "alreadyVisible", false, false, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Runtime rt(test_config());
    // The loop has to be running, since window_reveal leaves part of its work to tasks on the main
    // thread.
    std::thread loop([&] { rt.app.run(); });
    auto* w = rt.app.window("main");
    if (c.visible) {
      EXPECT_TRUE(w->show());
    }
    const auto name = kit::window_mode_name(c.mode);
    EXPECT_EQ(window_reveal(*w, c.mode), c.outcome) << name;
    // The style and z-order tasks ran on the main thread before this one.
    std::promise<void> ran;
    w->post_task([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // The loop is stopped and joined before the window is inspected, so no task can change it
    // between the checks, and before `rt` goes out of scope, because the thread uses it.
    rt.app.exit(0);
    loop.join();
    // The window is visible after each mode, hidden included: that mode shows it concealed by a
    // style bit, behind the others and off the taskbar.
    EXPECT_TRUE(*w->is_visible()) << name;
    // Only a normal reveal takes the focus. A window already visible in hidden or background mode
    // keeps its place, style and focus, as the alreadyVisible rows show.
    EXPECT_EQ(w->is_focused(), c.focused) << name;
    EXPECT_EQ(w->at_bottom(), c.at_bottom) << name;
    EXPECT_EQ(w->skip_taskbar(), c.skip_taskbar) << name;
    EXPECT_EQ((w->ex_style() & agents::ex_style::conceal) != 0, c.outcome == "concealed") << name;
    EXPECT_EQ(logs.has("window.foreground op=order_back"), c.at_bottom) << name;
  }
}

TEST(MainWindow, NoMonitorLinesWithoutAWant) {
  LogCapture logs;
  Runtime rt(test_config());
  // A want of blanks alone counts as no want, so no monitor is looked for and no line is written.
  platform::MapEnvironment env{{"QUORRIN_WINDOW_MONITOR", "   "}};
  rt.env = &env;
  ASSERT_TRUE(rt.app.window("main")->show());  // revealed in time: the fail-safe stays quiet
  main_window_prepare(rt);
  EXPECT_FALSE(logs.has("window.monitor"));
  // Longer than the 3 s of the fail-safe; a shorter sleep would pass even if the fail-safe were
  // about to fire.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(logs.has("fail-safe"));
}

TEST(Tray, BadgeSummaryAndListener) {
  // Four bytes per pixel in the order red, green, blue, alpha, all zero, so any pixel with alpha
  // 0xFF was painted by the badge.
  shell::Image base{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  auto busy = tray_badge_icon(base, TrayState::busy);
  size_t painted = 0;
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      if (busy.rgba[(y * 32 + x) * 4 + 3] == 0xFF) {
        ++painted;
        // The disc sits in the lower right corner: with a diameter of 12 in a width of 32 it
        // begins at 20 in both directions.
        EXPECT_GE(x, 20u);
        EXPECT_GE(y, 20u);
        EXPECT_EQ(busy.rgba[(y * 32 + x) * 4 + 2], 0xEB);
      }
  // A disc of radius 6 covers about 113 pixels; the bounds leave room for how the edge is rounded.
  EXPECT_GT(painted, 100u);  // a disc of diameter 12
  EXPECT_LT(painted, 145u);
  // Pixel (26, 26) is at the disc's centre. Its red byte tells the two badges apart, 0x25 for busy
  // and 0xF5 for attention.
  EXPECT_EQ(busy.rgba[(26 * 32 + 26) * 4 + 0], 0x25);
  auto att = tray_badge_icon(base, TrayState::attention);
  EXPECT_EQ(att.rgba[(31 * 32 + 31) * 4 + 0], 0x00);  // the corner stays outside the disc
  EXPECT_EQ(att.rgba[(26 * 32 + 26) * 4 + 0], 0xF5);
  // The disc shrinks with the icon. A fixed diameter of 12 would have its centre at (2, 2) here
  // and cover (4, 4), which must stay clear.
  shell::Image small{8, 8, std::vector<uint8_t>(256, 0)};
  auto s = tray_badge_icon(small, TrayState::busy);
  EXPECT_EQ(s.rgba[(6 * 8 + 6) * 4 + 3], 0xFF);
  EXPECT_EQ(s.rgba[(4 * 8 + 4) * 4 + 3], 0x00);
  // A 4x4 icon needs 64 bytes and this one has 10. It is returned unchanged, since painting by its
  // stated size would write past the buffer.
  shell::Image odd{4, 4, std::vector<uint8_t>(10, 0)};
  EXPECT_EQ(tray_badge_icon(odd, TrayState::busy), odd);

  // The text follows the counts, not the state: a zero count is left out, and two zeros read
  // "idle" even when the state says busy.
  EXPECT_EQ(tray_status_summary({2, 1, TrayState::busy}, kProductName), "Quorrin Daruziz \u2014 2 running, 1 waiting");
  EXPECT_EQ(tray_status_summary({0, 3, TrayState::attention}, kProductName), "Quorrin Daruziz \u2014 3 waiting");
  EXPECT_EQ(tray_status_summary({0, 0, TrayState::busy}, kProductName), "Quorrin Daruziz \u2014 idle");

  shell::Tray tray({"main", base, "", {}, false, {}, {}});
  TrayListener l;
  l.base = base;
  l.busy = busy;
  l.attention = att;
  // The listener keeps a plain pointer, so the tray must outlive it.
  l.tray = &tray;
  l.product_name = std::string(kProductName);
  // One call changes both the icon and the tooltip. The listener carries the three ready-made
  // icons, so nothing is painted at this point.
  tray_status_apply(l, {2, 1, TrayState::busy});
  EXPECT_EQ(tray.icon(), busy);
  EXPECT_EQ(tray.tooltip(), "Quorrin Daruziz \u2014 2 running, 1 waiting");
}

TEST(Tray, MenuClicksAndCloseToTray) {
  LogCapture logs;
  Runtime rt(test_config());
  auto* w = rt.app.window("main");
  // Without a tray the close goes ahead.
  shell::WindowEvent e{shell::WindowEventKind::close_requested, false};
  // With no tray, hiding the window would leave no way back to it. That is decided first, so
  // missing settings do no harm.
  window_close_to_tray(rt.app, nullptr, *w, e);
  EXPECT_FALSE(e.prevent_close);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN window.hidden_to_tray skipped=noTray"));

  tray_install(rt.app);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO tray.installed ok=1"));
  auto* tray = rt.app.tray("main");
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->menu().size(), 2u);
  EXPECT_EQ(tray->menu()[0].text, "Show Quorrin Daruziz");
  EXPECT_EQ(tray->menu()[1].id, "tray-quit");
  EXPECT_EQ(tray->tooltip(), "Quorrin Daruziz \u2014 idle");

  ASSERT_TRUE(w->show());
  ShellState settings;
  // Closing to the tray is on in the defaults, as the hide further down shows without the setting
  // being touched.
  settings.doc = shell_vuvudazid_default();
  // The stand-in's tray is not shown: nothing could bring a hidden window
  // back, so the close goes ahead and the terminal is told why.
  EXPECT_FALSE(tray->shown());
  // The handler answers through prevent_close in the event, so each close needs a fresh event; a
  // leftover true would hide a wrong answer.
  e = {shell::WindowEventKind::close_requested, false};
  testing::internal::CaptureStdout();
  window_close_to_tray(rt.app, &settings, *w, e);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kCloseQuitsText);
  EXPECT_FALSE(e.prevent_close);
  EXPECT_TRUE(*w->is_visible());
  EXPECT_TRUE(logs.has("[vuvudazid] WARN window.hidden_to_tray skipped=trayNotShown"));

  // Where the desktop shows it, the window hides to it.
  tray->set_shown(true);
  e = {shell::WindowEventKind::close_requested, false};
  window_close_to_tray(rt.app, &settings, *w, e);
  // prevent_close and hiding belong together: without the first the window would be destroyed
  // after all, and without the second the close button would seem dead.
  EXPECT_TRUE(e.prevent_close);
  EXPECT_FALSE(*w->is_visible());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO window.hidden_to_tray"));
  // With the setting off the close goes ahead, even though the tray is shown and could bring the
  // window back.
  settings.doc.windows.close_to_tray = false;
  e = {shell::WindowEventKind::close_requested, false};
  window_close_to_tray(rt.app, &settings, *w, e);
  EXPECT_FALSE(e.prevent_close);
  // Another window is not touched; a failed hide keeps the close prevented.
  settings.doc.windows.close_to_tray = true;
  // Only the main window closes to the tray. This second one goes through the same handler and
  // must be left to close.
  auto& other = rt.app.create_window({"popup-x", "index.html", "", 10, 10, false, true, true});
  e = {shell::WindowEventKind::close_requested, false};
  window_close_to_tray(rt.app, &settings, other, e);
  EXPECT_FALSE(e.prevent_close);
  // Makes just the next hide fail. The user asked to keep the app running, so a failed hide must
  // not turn into a quit.
  w->fail_next("hide");
  e = {shell::WindowEventKind::close_requested, false};
  window_close_to_tray(rt.app, &settings, *w, e);
  EXPECT_TRUE(e.prevent_close);
  EXPECT_TRUE(logs.has("[vuvudazid] WARN window.hidden_to_tray hide_failed err=failed to hide window"));

  // A right click opens the menu and does not show the window; a left click shows it.
  tray->deliver_icon_event({shell::TrayIconEvent::Kind::click, shell::MouseButton::right, shell::ButtonState::up});
  EXPECT_FALSE(*w->is_visible());
  EXPECT_EQ(tray->menu_opened(), 1u);
  tray->deliver_icon_event({shell::TrayIconEvent::Kind::click, shell::MouseButton::left, shell::ButtonState::up});
  EXPECT_TRUE(*w->is_visible());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO window.shown from=trayIcon mode=normal"));
  // Choices arrive by menu id. The same window is shown as by the icon click, and only the `from`
  // part of the line differs.
  tray->deliver_menu_choice("tray-show");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO window.shown from=trayMenu mode=normal"));
  tray->deliver_menu_choice("tray-quit");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO tray.quit"));
  // The quit was chosen before the loop ever ran. run() must honour it and return 0, or this test
  // would hang.
  EXPECT_EQ(rt.app.run(), 0);
}

TEST(Commands, LogEventLocalBuildAndReleaseJob) {
  // The event gets the prefix "ui.", so lines from the page can be told from the shell's own.
  EXPECT_EQ(log_event_line("warn", "send_refused", "reason=childBusy"), "[vuvudazid] WARN ui.send_refused reason=childBusy");
  // Levels match without regard to case, and an empty detail leaves no blank at the end of the
  // line.
  EXPECT_EQ(log_event_line("Warn", "e", ""), "[vuvudazid] WARN ui.e");
  // A level that is not known falls back to INFO, so the line is kept and not lost.
  for (auto l : {"warning", "trace", "", "INFO"}) EXPECT_EQ(log_event_line(l, "e", ""), "[vuvudazid] INFO ui.e") << l;
  EXPECT_EQ(log_event_line("error", "e", ""), "[vuvudazid] ERROR ui.e");
  // The prefix is added even when the event already has it. The two blanks at the end are the
  // separator and the line break turned into a blank.
  EXPECT_EQ(log_event_line("debug", "ui.x", "\n"), "[vuvudazid] DEBUG ui.ui.x  ");
  // Carriage return and line feed are replaced one by one, which gives two blanks and keeps the
  // text on one line.
  EXPECT_EQ(log_event_line("info", "e", "a\r\nb"), "[vuvudazid] INFO ui.e a  b");

  // A build is local when one dot-separated part after the plus sign is exactly "local". "locally"
  // is not, and "-local" before the plus sign belongs to the pre-release part and does not count.
  EXPECT_TRUE(version_is_local_build("1.0.0+local"));
  EXPECT_TRUE(version_is_local_build("1.0.0+abc.local"));
  EXPECT_TRUE(version_is_local_build("1.0.0+local.7"));
  EXPECT_FALSE(version_is_local_build("1.0.0+locally"));
  EXPECT_FALSE(version_is_local_build("1.0.0-local+0a9fc42"));
  EXPECT_FALSE(version_is_local_build("1.0.0"));

  TempDir home;
  platform::MapEnvironment env;
  // As the command answers it.
  auto status = [&] { return json::written_value(release_job_status(env)); };
  // Without HOME there is no path to look at, and with it there is no file yet; both answer null
  // and not an error.
  EXPECT_TRUE(status().is_null());
  env.set("HOME", home.path().string());
  EXPECT_TRUE(status().is_null());
  std::filesystem::create_directories(home / ".quorrin-release");
  auto put = [&](std::string_view s) { std::ofstream(home / ".quorrin-release/last-run.json") << s; };
  // Unknown members are ignored, and absent optional ones are filled in: step and tokenExpiresOn
  // as null, tokenWarning as false.
  put(R"({"status":"ok","version":"v","finishedAt":"t","extra":1})");
  EXPECT_EQ(bj::serialize(status()),
            R"({"status":"ok","step":null,"version":"v","finishedAt":"t","tokenExpiresOn":null,"tokenWarning":false})");
  // A missing required member, a wrong type, a repeated key and a leading byte order mark each
  // make the whole file count as absent; no part of it is used.
  for (auto bad : {R"({"status":"ok","version":"v"})", R"({"status":"ok","version":"v","finishedAt":"t","tokenWarning":"x"})",
                   R"({"status":"ok","status":"ok","version":"v","finishedAt":"t"})", "\xEF\xBB\xBF{}"}) {
    put(bad);
    EXPECT_TRUE(status().is_null()) << bad;
  }
  // The record may also be an array holding its fields in order, so the second entry is the step
  // and the fields left out at the end get their defaults.
  put(R"(["ok","s","v","t"])");
  EXPECT_EQ(status().at("step"), "s");
}

// The About page (the app's information) and the Runtime page (the engine's
// welcome) name one commit: the one checked out when this tree was built.
TEST(Versions, AppAndEngineNameTheBuiltCommit) {
  std::string head;
  if (FILE* p = ::popen("git -C '" QUORRIN_SOURCE_DIR "' rev-parse --short=8 HEAD 2>/dev/null", "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) head += buf;
    ::pclose(p);
  }
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  // Git prints nothing when it fails, so an empty text stops the test here. It may also print more
  // than eight digits when eight are ambiguous.
  ASSERT_EQ(head.size(), 8u) << "not a git checkout";
  EXPECT_EQ(build_commit(), head);
  // The engine's welcome must carry the same eight digits as the app, or the two pages would name
  // different builds.
  EXPECT_EQ(protocol::welcome_build({}).commit, head);
  // The version carries only the first seven digits of the commit, not the eight that build_commit
  // gives.
  EXPECT_TRUE(build_version().ends_with("+" + head.substr(0, 7))) << build_version();
}

TEST(Versions, NightlyOrdering) {
  auto v = semver_parse(build_version());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "nightly.20261027065513");
  EXPECT_EQ(v->build, build_commit().substr(0, 7));
  // In semantic versioning a pre-release sorts before its own release, so a nightly of 0.12.0 is
  // below 0.12.0 and still above 0.11.9. An updater relying on this order moves from a nightly to
  // the release.
  EXPECT_LT(semver_compare(*v, *semver_parse("0.12.0")), 0);
  EXPECT_GT(semver_compare(*v, *semver_parse("0.11.9")), 0);
  // The stamp after "nightly." is all digits and so is compared as a number: the later nightly has
  // the larger stamp and sorts higher.
  EXPECT_LT(semver_compare(*v, *semver_parse("0.12.0-nightly.20261028000000")), 0);
}

// The agents command table is the one list of the commands: the permission
// list grants exactly its names, and the page's checked-in table is the
// table's rendering (the build rewrites it; a hand edit shows here).
TEST(Permissions, TheCommandTableThePermissionListAndThePageAgree) {
  std::set<std::string, std::less<>> table;
  for (const auto& c : agents::command_table()) table.emplace(c.name);
  std::set<std::string, std::less<>> granted;
  auto acl = permission_sets();
  // Grants of other modules are passed over. The prefix is cut off, so the rest can be compared
  // with the table's bare names.
  for (const auto& [key, grants] : acl.granted())
    if (key.starts_with("plugin:agents|")) granted.insert(key.substr(std::string_view("plugin:agents|").size()));
  // Comparing whole sets catches both directions: a command without a grant, and a grant left
  // behind by a removed command.
  EXPECT_EQ(granted, table);
  auto page = fs::read_file(QUORRIN_UI_AGENT_COMMANDS);
  ASSERT_TRUE(page) << QUORRIN_UI_AGENT_COMMANDS;
  // The comparison is byte for byte, so a changed blank or line ending in the page's copy fails
  // too.
  EXPECT_EQ(*page, agents::command_table_ts(agents::command_table()))
      << "app/ui/src/client/agent_commands.ts differs from the command table: build to write it again";
}

// The shell's table: the page's checked-in copy is its rendering, and the
// main window may call every command in it.
TEST(Permissions, TheShellCommandTableThePermissionListAndThePageAgree) {
  auto acl = permission_sets();
  // The shell's own names are admitted as the table writes them, without the "plugin:agents|"
  // prefix used for the agents commands.
  for (const auto& c : shell_command_table()) EXPECT_TRUE(acl.admit(c.name, "main", true)) << c.name;
  auto page = fs::read_file(QUORRIN_UI_SHELL_COMMANDS);
  ASSERT_TRUE(page) << QUORRIN_UI_SHELL_COMMANDS;
  EXPECT_EQ(*page, shell_command_table_ts())
      << "app/ui/src/client/shell_commands.ts differs from the shell's command table: build to write it again";
}

TEST(Permissions, TheMainWindowHasEveryAgentsCommandAndTheListedModules) {
  auto acl = permission_sets();
  // The count is fixed on purpose: adding or removing a command needs a change here as well, so it
  // cannot happen unnoticed.
  EXPECT_EQ(agents::command_table().size(), 211u);
  EXPECT_TRUE(acl.admit("plugin:agents|gui_send", "main", true));
  // The refusal text reaches the page as it is, and the window label decides: a popup is refused
  // what the main window may call.
  EXPECT_EQ(acl.admit("plugin:agents|gui_send", "popup-1", true).error(), "Command plugin:agents|gui_send not allowed by ACL");
  // The last argument can refuse by itself: with false even the main window is turned away.
  EXPECT_FALSE(acl.admit("plugin:agents|gui_send", "main", false));
  EXPECT_FALSE(acl.admit("plugin:agents|nope", "main", true));
  for (auto ok : {"plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize",
                  "plugin:window|start_dragging", "plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url"})
    EXPECT_TRUE(acl.admit(ok, "main", true)) << ok;
  // These belong to modules that are partly or wholly closed to the page: a grant for one command
  // of a module does not open the others.
  for (auto no : {"plugin:window|set_title", "plugin:window|set_size", "plugin:dialog|save", "plugin:updater|check",
                  "plugin:updater|download_and_install", "plugin:window-state|save_window_state"})
    EXPECT_FALSE(acl.admit(no, "main", true)) << no;
  EXPECT_TRUE(acl.admit("log_event", "main", true));
  // Links are judged by scheme: https and tel may be opened, while file paths and the quorrin
  // scheme may not.
  EXPECT_TRUE(acl.url_allowed("https://x.org"));
  EXPECT_TRUE(acl.url_allowed("tel:123"));
  EXPECT_FALSE(acl.url_allowed("file:///etc"));
  EXPECT_FALSE(acl.url_allowed("quorrin://x"));
}

// Calls go through the shell's dispatch (the permission check first) on
// the loop, which runs on its own thread for the test.
class ShellCommands : public ::testing::Test {
 protected:
  // Builds what a real start would set up, but without running app_setup, so each test begins with
  // default settings, an idle updater and no background checks.
  void SetUp() override {
    rt = std::make_unique<Runtime>(test_config());
    rt->env = &env;
    // Sends settings files to the temporary folder. It is set before agents_state_build is called
    // with this Runtime, so nothing is looked up in the user's real folder.
    rt->config_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
    rt->app.set_invoke_handler([this](shell::Invocation& inv) { return shell_invoke_handler(*rt, inv); });
    rt->agents.manage(agents_state_build(*rt));
    rt->agents.manage(std::make_shared<agents::CommandRuns>());
    rt->app.register_plugin("agents", [this](shell::Invocation& inv) { return agents_invoke_handler(*rt, inv); });
    rt->settings.doc = shell_vuvudazid_default();
    rt->settings_registered = true;
    rt->updates.current = std::string(build_version());
    rt->updates.enabled = true;
    rt->updates.status = UpdateIdle{std::string(build_version())};
    // The loop starts last. Handlers and state are written above without a lock, which holds only
    // while no other thread uses them.
    loop = std::thread([this] { rt->app.run(); });
  }
  // The pool is joined first, while the loop still runs, so a task that needs the loop can finish.
  // Then the loop is stopped and joined, because destroying a thread that is still joinable ends
  // the process.
  void TearDown() override {
    rt->pool.join();
    rt->app.exit(0);
    loop.join();
  }

  // The answer: ok and the JSON value.
  std::pair<bool, bj::value> call(std::string cmd, bj::value args = bj::object{}, std::string label = "main") {
    // The promise is shared because the answer comes on another thread, and the callback must
    // still own it whenever that happens.
    auto p = std::make_shared<std::promise<shell::IpcAnswer>>();
    auto f = p->get_future();
    shell::Invocation inv;
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    inv.window_label = std::move(label);
    inv.responder = shell::Responder([p](shell::IpcAnswer a) { p->set_value(std::move(a)); });
    rt->app.invoke(std::move(inv));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto a = f.get();
    // Refusals are JSON too, as plain strings, so both outcomes are parsed alike and the flag
    // tells them apart.
    return {a.ok, bj::parse(a.body)};
  }

  // Members are destroyed in reverse order, so the folder and the environment outlive the Runtime
  // that refers to them.
  TempDir dir;
  platform::MapEnvironment env;
  std::unique_ptr<Runtime> rt;
  LogCapture logs;
  std::thread loop;
};

TEST_F(ShellCommands, AppInfoLogEventAndArgumentRefusals) {
  auto [ok, info] = call("shell_app_info");
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.at("version"), bj::value(std::string(build_version())));
  EXPECT_EQ(info.at("channel"), "nightly");
  EXPECT_EQ(info.at("commit"), bj::value(std::string(build_commit())));
  EXPECT_EQ(info.at("isLocalBuild"), false);
  EXPECT_EQ(info.at("otherChannel").at("name"), "Quorrin");
  EXPECT_TRUE(std::string(info.at("otherChannel").at("downloadUrl").as_string()).ends_with("/#stable"));

  auto [lok, lv] = call("log_event", bj::object{{"level", "warn"}, {"event", "send_refused"}, {"detail", "reason=childBusy"}});
  EXPECT_TRUE(lok);
  EXPECT_TRUE(lv.is_null());
  EXPECT_TRUE(logs.has("[vuvudazid] WARN ui.send_refused reason=childBusy"));
  // A missing key is refused by name, unlike an empty detail, which is allowed.
  auto [mok, missing] = call("log_event", bj::object{{"level", "warn"}, {"event", "x"}});
  EXPECT_FALSE(mok);
  EXPECT_EQ(missing, "command log_event missing required key detail");
  auto [nok, num] = call("log_event", bj::object{{"level", 3}, {"event", "x"}, {"detail", ""}});
  EXPECT_FALSE(nok);
  EXPECT_EQ(num, "invalid args `level` for command `log_event`: expected a string");
  // Both refused calls named the event "x". No such line exists, so the arguments are read in full
  // before anything is logged.
  EXPECT_FALSE(logs.has("ui.x"));
  // Command names are matched exactly: one letter missing, another case or a blank at the end is a
  // different, unknown command.
  for (auto name : {"shell_app_inf", "Shell_app_info", "shell_app_info "}) {
    auto [uok, u] = call(name);
    EXPECT_FALSE(uok);
    EXPECT_EQ(u, bj::value("Command " + std::string(name) + " not found"));
  }
}

TEST_F(ShellCommands, AgentsCommandsAreAdmittedOnlyForMainAndGoThroughTheDispatcher) {
  auto [ok, v] = call("plugin:agents|vuvudazid_load");
  ASSERT_TRUE(ok) << v;
  EXPECT_TRUE(v.at("projects").as_array().empty());
  auto [pok, pv] = call("plugin:agents|ui_state_patch", bj::object{{"patch", bj::object{}}});
  EXPECT_TRUE(pok) << pv;
  // A record argument read by its own reader names that record, with no
  // position; the patch may also be the array of its fields, each of them
  // free to be left out.
  EXPECT_EQ(call("plugin:agents|ui_state_patch", bj::object{{"patch", 7}}).second,
            "invalid args `patch` for command `ui_state_patch`: invalid type: integer `7`, expected struct UiStatePatch");
  EXPECT_TRUE(call("plugin:agents|ui_state_patch", bj::object{{"patch", bj::array{}}}).first);
  EXPECT_EQ(call("plugin:agents|ssh_import_windows", bj::object{{"keys", bj::array{7}}}).second,
            "invalid args `keys` for command `ssh_import_windows`: invalid type: integer `7`, expected struct KeyChoice");
  // The nested list as JSON text: a braced list of one array is a copy of it
  // for some compilers.
  EXPECT_EQ(call("plugin:agents|ssh_import_windows", bj::object{{"keys", bj::parse(R"([["id_rsa"]])")}}).second,
            "invalid args `keys` for command `ssh_import_windows`: invalid length 1, expected struct KeyChoice with 2 elements");
  // Not every record takes the array form. This one refuses an empty array by its type, while the
  // patch above accepts it.
  EXPECT_EQ(call("plugin:agents|agent_defaults_set", bj::object{{"defaults", bj::array{}}}).second,
            "invalid args `defaults` for command `agent_defaults_set`: invalid type: sequence, expected struct AgentDefaults");
  // The arguments are complete here, so the call reaches the handler and the refusal is about the
  // project.
  EXPECT_EQ(call("plugin:agents|agent_reorder", bj::object{{"projectId", "p"}, {"orderedIds", bj::array{}}}).second,
            "project not found");
  EXPECT_EQ(call("plugin:agents|host_list").second, bj::array{});
  EXPECT_EQ(call("plugin:agents|host_claude_ready", bj::object{{"hostId", "h"}}).second, "host not found");
  // The same unknown project, but without orderedIds: the missing key is reported first, so
  // arguments are checked before any lookup.
  EXPECT_EQ(call("plugin:agents|agent_reorder", bj::object{{"projectId", "p"}}).second,
            "command agent_reorder missing required key orderedIds");
  // A near-miss name is outside the permission sets, so the shell refuses it first.
  EXPECT_EQ(call("plugin:agents|Agent_reorder").second, "Command plugin:agents|Agent_reorder not allowed by ACL");
  // The command that succeeded at the top of this test; only the window label differs.
  auto [ook, ov] = call("plugin:agents|vuvudazid_load", bj::object{}, "popup-1");
  EXPECT_FALSE(ook);
  EXPECT_EQ(ov, "Command plugin:agents|vuvudazid_load not allowed by ACL");
  auto [tok, tv] = call("plugin:window|set_title", bj::object{{"value", "x"}});
  EXPECT_EQ(tv, "Command plugin:window|set_title not allowed by ACL");
  auto [cok, cv] = call("plugin:clipboard-manager|write_text", bj::object{{"text", "hi"}});
  EXPECT_TRUE(cok);
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").second, "hi");
  // The command itself is granted to the main window; it is the url's scheme that is refused.
  EXPECT_EQ(call("plugin:opener|open_url", bj::object{{"url", "file:///etc/passwd"}}).second,
            "Not allowed to open url file:///etc/passwd");
  // These two pass the permission check, and the platform then answers that it has no dialogs. A
  // granted command still gets a clear refusal and is not left waiting.
  EXPECT_EQ(call("plugin:dialog|open").second, "file dialogs are not available on this platform");
  EXPECT_EQ(call("plugin:dialog|message").second, "dialogs are not available on this platform");
}

// Each command's record is read before its handler runs, refused in the
// shell's words; the platform answers every command the table leaves to it.
TEST_F(ShellCommands, TheTablesRecordsAreRefusedInTheShellsWordsAndEveryCommandIsAnswered) {
  struct Case {
    const char* cmd;
    bj::object args;
    const char* refusal;
  };
  // Most rows are refused while the record is read. folder_picker|list and
  // plugin:window|is_maximized have good records and are refused by the handler, which shows that
  // valid arguments get through.
  const Case cases[] = {
      {"shell_set_app_enabled", {{"appId", "a"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `shell_set_app_enabled`: expected a boolean"},
      {"shell_set_app_enabled", {{"enabled", true}}, "command shell_set_app_enabled missing required key appId"},
      {"shell_set_last_active_app", {{"appId", nullptr}},
       "invalid args `appId` for command `shell_set_last_active_app`: expected a string"},
      {"shell_set_close_to_tray", {{"enabled", bj::array{}}},
       "invalid args `enabled` for command `shell_set_close_to_tray`: expected a boolean"},
      {"folder_picker|list", {{"path", "/"}}, "no folder dialog is open in this window"},
      {"plugin:clipboard-manager|write_text", {{"text", 1}},
       "invalid args `text` for command `plugin:clipboard-manager|write_text`: expected a string"},
      {"plugin:window|is_maximized", {{"label", "no-such-window"}}, "window not found"},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call(c.cmd, c.args);
    EXPECT_FALSE(ok) << c.cmd;
    EXPECT_EQ(v, bj::value(c.refusal)) << c.cmd;
  }
  // A label of another type names the calling window.
  EXPECT_EQ(call("plugin:window|is_maximized", bj::object{{"label", 5}}), std::pair(true, bj::value(false)));
  // Named so that no window is closed or changed.
  for (const auto& c : shell_command_table()) {
    bool platform = false;
    // Goes through the compile-time list of command types and sets the flag when one has this name
    // and is marked for the platform. The runtime table alone is not asked, because the mark is
    // read from the type.
    std::apply([&](auto... t) { ((platform = platform || (decltype(t)::name == c.name &&
                                                          decltype(t)::by == HandledBy::Platform)), ...); },
               ShellCommandList{});
    if (!platform) continue;
    auto [ok, v] = call(std::string(c.name), bj::object{{"label", "no-such-window"}});
    // Success or any other refusal is fine; only "not found" would mean that the table names a
    // command nobody answers.
    EXPECT_NE(v, bj::value("Command " + std::string(c.name) + " not found")) << c.name;
  }
}

// An app id from the page is written as it is, but a line break in it
// becomes a space: it cannot end its line and forge another.
TEST_F(ShellCommands, AppIdsCannotForgeLogLines) {
  // The id holds a line feed followed by a complete false log line, then a carriage return, a
  // quote and an equals sign.
  const std::string forged = "x enabled=true\n[vuvudazid] ERROR app.forged user=root\r\"=";
  ASSERT_TRUE(call("shell_set_app_enabled", bj::object{{"appId", forged}, {"enabled", false}}).first);
  ASSERT_TRUE(call("shell_set_last_active_app", bj::object{{"appId", forged}}).first);
  // The line feed and the carriage return each become one blank; the quote and the equals sign
  // stay, so the id can still be recognised.
  const std::string quoted = "x enabled=true [vuvudazid] ERROR app.forged user=root \"=";
  auto lines = logs.matching("INFO shell.");
  // Exactly one line for each call: the false ERROR text is only part of the app= value.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[vuvudazid] INFO shell.app-enabled app=" + quoted + " enabled=false");
  EXPECT_EQ(lines[1], "[vuvudazid] INFO shell.last-active app=" + quoted);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

TEST_F(ShellCommands, SettingsCommandsChangeFileAndMemory) {
  auto [ok, v] = call("shell_set_app_enabled", bj::object{{"appId", "agents"}, {"enabled", false}});
  ASSERT_TRUE(ok) << v;
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.app-enabled app=agents enabled=false"));
  // An empty id is accepted, and the reload below shows it stored as an empty string.
  EXPECT_TRUE(call("shell_set_last_active_app", bj::object{{"appId", ""}}).first);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.last-active app="));
  // The label holds a line break. The answer to the caller repeats it unchanged, while the log
  // line has a blank in its place.
  auto [rok, refused] = call("shell_set_close_to_tray", bj::object{{"enabled", false}}, "popup-a\nb");
  EXPECT_FALSE(rok);
  EXPECT_EQ(refused, "shell_set_close_to_tray not allowed from webview 'popup-a\nb': main window only");
  EXPECT_TRUE(logs.has("[vuvudazid] WARN shell.close-to-tray refused=1 caller=popup-a b"));
  // The same call from the main window, which the refused one above must not have carried out
  // already.
  EXPECT_TRUE(call("shell_set_close_to_tray", bj::object{{"enabled", false}}).first);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.close-to-tray enabled=false"));
  auto [lok, doc] = call("shell_vuvudazid_load");
  ASSERT_TRUE(lok);
  EXPECT_EQ(bj::serialize(doc),
            R"({"schemaVersion":1,"enabledApps":{"agents":false},"lastActiveApp":"","windows":{"closeToTray":false}})");
  // The file is read back by itself: the reload above could have been answered from memory, and
  // the next start has only the file.
  auto file = shell_vuvudazid_parse(fs::read_file(dir / "vuvudazid.json").value_or(""));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->windows.close_to_tray);
  EXPECT_EQ(call("shell_set_app_enabled", bj::object{{"appId", "x"}}).second,
            "command shell_set_app_enabled missing required key enabled");
  {
    // The loop's thread uses the same settings, so the flag is changed under their lock. The block
    // ends before the next call, as a handler waiting for this lock would never answer.
    std::lock_guard lk(rt->settings.mu);
    rt->settings.poisoned = true;
  }
  // Once the flag is set the settings are refused and not handed out, though the document in
  // memory is still there.
  EXPECT_EQ(call("shell_vuvudazid_load").second, "shell vuvudazid mutex poisoned");
}

TEST_F(ShellCommands, UpdateCheckEmitsAndEndsNotAvailableRevealLogs) {
  auto [ok, st] = call("shell_update_state");
  EXPECT_EQ(st.at("state"), "idle");
  auto [cok, checking] = call("shell_update_check");
  EXPECT_TRUE(cok);
  // The check runs in the background and may already have failed when the answer is built, so both
  // states are right here.
  EXPECT_TRUE(checking.at("state") == "checking" || checking.at("state") == "failed");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.check_started current=" + std::string(build_version())));
  bj::value after;
  // Asks again every 20 ms, for at least 2 s in all, and leaves early once the state has moved on.
  for (int i = 0; i < 100; ++i) {
    after = call("shell_update_state").second;
    if (after.at("state") != "checking") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.at("state"), "failed");
  // The stage tells a failed check from a failure later in the update.
  EXPECT_EQ(after.at("stage"), "check");
  // A restart needs an update that is ready; after a failed check it is refused and the app keeps
  // running.
  EXPECT_EQ(call("shell_update_restart").second, "no update is ready");
  EXPECT_TRUE(call("shell_reveal_window").first);
  EXPECT_TRUE(call("shell_reveal_window").first);
  // The second reveal also reports shownFocused: in normal mode a visible window is brought
  // forward again and not answered with alreadyVisible.
  EXPECT_EQ(logs.matching("[vuvudazid] INFO window.reveal mode=normal outcome=shownFocused").size(), 2u);
  EXPECT_TRUE(*rt->app.window("main")->is_visible());
  EXPECT_TRUE(call("shell_release_job_status").second.is_null());
}

TEST(Setup, StartLinesSettingsUpdaterAndPendingRecord) {
  TempDir dir;
  LogCapture logs;
  Runtime rt(test_config());
  platform::MapEnvironment env;
  rt.env = &env;
  rt.config_dir = [&]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); };
  // With no logs folder app_setup only warns, so the test process keeps its own standard error.
  rt.logs_dir = []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected(std::string("resolve app config dir")); };
  // The record says an update from the running version to 0.13.0 was begun. Since the old version
  // is the one starting, the install did not happen, and this is how app_setup can tell.
  std::ofstream(dir / "update-pending.json") << R"({"from":")" << build_version() << R"(","to":"0.13.0"})";
  // Shown beforehand, so the fail-safe has nothing to reveal while the test runs.
  rt.app.window("main")->show().value();
  // The plugin's threads and its engine link are noted, not started: this
  // Runtime ends with the test, and they would outlive it (the link's
  // supervisor emitting into the gone shell).
  auto threads = std::make_shared<std::vector<std::string>>();
  rt.plugin_threads = [threads](agents::ThreadSeam& seam) {
    // Notes the name and reports success while dropping the function, so the plugin carries on as
    // if its thread ran. The list is shared because these callbacks may be kept after the lambda
    // has returned.
    seam.spawn = [threads](const std::string& name, std::function<void()>) {
      threads->push_back(name);
      return true;
    };
    seam.link_start = [threads](agents::AppState&) { threads->push_back("engine-link"); };
  };
  app_setup(rt);
  EXPECT_NE(std::find(threads->begin(), threads->end(), "engine-link"), threads->end());
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO start flavor=nightly identifier=com.quorrin.nightly version=" + std::string(build_version())));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO app.started platform=windows flavor=nightly build="));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN update.windows install_failed from=" + std::string(build_version()) + " to=0.13.0 reason=notInstalled"));
  // The record is removed once reported, or each later start would report the same failure again.
  EXPECT_FALSE(std::filesystem::exists(dir / "update-pending.json"));
  // A build given no feed: disabled, and a check never starts.
  EXPECT_EQ(update_state_word(rt.updates.status), "disabled");
  EXPECT_TRUE(logs.has("[vuvudazid] INFO update.disabled reason=no-endpoints-configured"));
  EXPECT_TRUE(rt.updates.last_check);  // the failed install holds automatic checks back 4 h
  {
    // update_check_start_locked expects its caller to hold this lock. It returns false for a
    // disabled updater, and the missing check_started line confirms that nothing was started.
    std::lock_guard lk(rt.updates.mu);
    EXPECT_FALSE(update_check_start_locked(rt));
  }
  EXPECT_FALSE(logs.has("update.check_started"));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO tray.installed ok=1"));
  EXPECT_TRUE(logs.has("shell.vuvudazid-load"));
  EXPECT_TRUE(rt.app.tray("main"));
  // The frame is gone, which shows that app_setup prepared the main window as well.
  EXPECT_FALSE(rt.app.window("main")->decorated());
}

}  // namespace
}  // namespace quorrin::app
