// The window code's tables (caption rectangles, failure kinds, navigations)
// and its pieces on the windows of a running shell: the main window shown,
// concealed or ordered back in each window mode, the title bar's hit tests
// and hover states.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/registry.h"
#include "platform/shell/opener.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/kernel/notify_hook.h"
#include "plugin/plugin.h"
#include "plugin/window/hooks.h"
#include "plugin/window/recovery.h"
#include "plugin/window/show.h"
#include "kit/spawn_gate.h"
#include "plugin/window/test_shell_world.h"
#include "plugin/window/titlebar.h"

namespace quorrin::agents {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
namespace wm = platform::shell::wm;
using namespace std::chrono_literals;

using window_testing::ShellWorld;
using window_testing::soon;

TEST(CaptionRect, CssPixelsToDevicePixels) {
  struct Case {
    double x, y, w, h, s;
    std::optional<CaptionRect> want;
  } cases[] = {
      {100.5, 0, 46, 32, 1.5, CaptionRect{150, 0, 220, 48}},
      {0, 0, 46, 32, 1, CaptionRect{0, 0, 46, 32}},
      {0, 0, 0, 32, 1, std::nullopt},
      {0, 0, 46, -1, 1, std::nullopt},
      {0, 0, 46, 32, 0, std::nullopt},
      {std::nan(""), 0, 46, 32, 1, std::nullopt},
      {0, 0, 46, 32, INFINITY, std::nullopt},
      {3e9, 0, 46, 32, 1, std::nullopt},  // both ends saturate to one value
      {-3e9, 0, 46, 32, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = caption_rect_from(c.x, c.y, c.w, c.h, c.s);
    EXPECT_EQ(got, c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h << " @" << c.s;
  }
}

TEST(WebviewRecovery, KindsAndTheirRecovery) {
  struct Case {
    uint32_t kind;
    std::string_view word;
    RecoveryAction action;
  } cases[] = {{0, "browserExited", RecoveryAction::relaunch}, {1, "renderExited", RecoveryAction::reload},
               {2, "renderUnresponsive", RecoveryAction::reload}, {3, "frameRenderExited", RecoveryAction::none},
               {4, "utilityExited", RecoveryAction::none},       {5, "sandboxHelperExited", RecoveryAction::none},
               {6, "gpuExited", RecoveryAction::reload},          {7, "other", RecoveryAction::none},
               {9, "other", RecoveryAction::none}};
  for (const auto& c : cases) {
    auto f = webview_failure_classify(c.kind);
    EXPECT_EQ(f.kind, c.word) << c.kind;
    EXPECT_EQ(f.action, c.action) << c.kind;
  }
}

TEST(WebviewRecovery, OneRunAtATimeAfterTheGateAndThreeRelaunchesThenGaveUp) {
  LogCapture logs;
  std::atomic<int> reloads{0};
  RecoveryShell shell;
  shell.main_exists = [] { return true; };
  shell.reload_main = [&]() -> std::expected<void, std::string> {
    ++reloads;
    return {};
  };
  shell.exit = [](int) { ADD_FAILURE() << "no exit expected"; };
  shell.exe = [] { return std::optional<std::filesystem::path>("/bin/false"); };
  shell.gate_poll = 20ms;
  shell.check_after = 200ms;
  shell.pause = 50ms;
  kit::spawn_gate_hold("test");
  webview_process_failed(shell, 1);
  webview_process_failed(shell, 6);  // while the reload waits on the gate: logged only
  std::this_thread::sleep_for(100ms);
  kit::spawn_gate_release("test");
  ASSERT_TRUE(soon([&] { return logs.has("INFO webview.recovered recovery=reload waited_ms="); }));
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_TRUE(logs.has("WARN webview.process_failed kind=gpuExited recovery=reload"));
  EXPECT_EQ(logs.matching("webview.recovered").size(), 1u);
  EXPECT_FALSE(logs.has("waited_ms=0"));
  webview_process_failed(shell, 4);
  EXPECT_TRUE(logs.has("WARN webview.process_failed kind=utilityExited recovery=none"));

  // A copy that exits at once, three times: the app keeps running.
  webview_process_failed(shell, 0);
  ASSERT_TRUE(soon([&] { return logs.has("INFO webview.recovered recovery=relaunch waited_ms=0"); }, 10s));
  for (int a = 1; a <= 3; ++a)
    EXPECT_TRUE(logs.has("WARN webview.relaunch outcome=exited attempt=" + std::to_string(a) + " code=0x00000001"));
  EXPECT_TRUE(logs.has("ERROR webview.relaunch outcome=gaveUp"));
  EXPECT_EQ(std::string(std::getenv("QUORRIN_RELAUNCH_AFTER_PID")), std::to_string(::getpid()));
}

// A copy started by a relaunch counts on from the attempt that started it,
// when that was recent: past the last one it gives up at once and says why.
TEST(WebviewRecovery, TheAttemptsHoldAcrossTheCopiesARelaunchStarts) {
  const int64_t now = 1'800'000'000'000;
  const int64_t window = std::chrono::milliseconds(kRelaunchChainWindow).count();
  struct Case {
    std::string_view chain;  // as the predecessor set it, "" for none
    int64_t age_ms;          // added to the chain's time: how long ago
    std::vector<int> attempts;
  } cases[] = {
      {"", 0, {1, 2, 3}},
      {"1:", 1000, {2, 3}},
      {"3:", 1000, {}},
      {"3:", window + 1000, {1, 2, 3}},  // long ago: counted afresh
      {"2:", -60000, {1, 2, 3}},         // from the future: not to be trusted
      {"9:", 1000, {1, 2, 3}},           // not a count this app writes
      {"x", 0, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::string text(c.chain);
    if (text.ends_with(':')) text += std::to_string(now - c.age_ms);
    SCOPED_TRACE(text);
    LogCapture logs;
    std::vector<std::string> said;
    RecoveryShell shell;
    shell.exit = [](int) { ADD_FAILURE() << "no exit expected"; };
    shell.exe = [] { return std::optional<std::filesystem::path>("/bin/false"); };
    shell.check_after = 100ms;
    shell.pause = 10ms;
    shell.chain = relaunch_chain_parse(text);
    shell.now_ms = [now] { return now; };
    shell.say = [&](const std::string& why) { said.push_back(why); };
    webview_recovery_run(shell, RecoveryAction::relaunch);
    std::vector<int> tried;
    for (int a = 1; a <= kRelaunchAttempts; ++a)
      if (logs.has("outcome=exited attempt=" + std::to_string(a) + " ")) tried.push_back(a);
    EXPECT_EQ(tried, c.attempts);
    EXPECT_TRUE(logs.has("ERROR webview.relaunch outcome=gaveUp"));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the window cannot open: its browser keeps ending as it starts, and 3 relaunches of the app did not bring it back");
  }
}

TEST(NavigationGuard, OnlyTheShellsOwnOriginStaysInTheMainWindow) {
  const std::string origin = "http://127.0.0.1:43121";
  struct Case {
    std::string_view label, url;
    bool allowed;
    std::string_view line;  // the log line, "" for none
  } cases[] = {
      {"main", "http://127.0.0.1:43121/index.html#x", true, ""},
      {"main", "asset://localhost/x.png", true, ""},
      {"main-popup-1", "file:///etc/passwd", true, ""},
      {"main", "http://127.0.0.1:43122/index.html", false, "INFO browser.stray_nav_denied host=127.0.0.1 label=main"},
      {"main", "https://127.0.0.1:43121/", false, "INFO browser.stray_nav_denied host=127.0.0.1 label=main"},
      {"main", "https://example.org/a?b", false, "INFO browser.stray_nav_denied host=example.org label=main"},
      {"main", "http://user@127.0.0.1:43121@evil.test/", false, "host=evil.test label=main"},
      {"main", "file:///etc/passwd", false, "INFO browser.stray_nav_denied label=main scheme=file"},
      {"main", "javascript:alert(1)", false, "INFO browser.stray_nav_denied label=main scheme=javascript"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    platform::shell::opener_requests_clear();
    EXPECT_EQ(plugin_navigation_guard(c.label, c.url, origin), c.allowed) << c.url;
    if (c.line.empty()) {
      EXPECT_TRUE(logs.lines().empty()) << c.url;
    } else {
      EXPECT_TRUE(logs.has(c.line)) << c.url << " " << (logs.lines().empty() ? "" : logs.lines()[0]);
    }
    // Web pages open outside the app, nothing else does.
    bool web = !c.allowed && (c.url.starts_with("http:") || c.url.starts_with("https:"));
    auto opened = platform::shell::opener_requests();
    ASSERT_EQ(opened.size(), web ? 1u : 0u) << c.url;
    if (web) {
      EXPECT_EQ(opened[0].file, c.url);
    }
  }
}

TEST(ShowMain, EachModeShowsConcealsOrOrdersTheWindowBack) {
  ShellWorld w;
  auto* main = w.app.window("main");
  namespace xs = ex_style;
  // The tasks posted to the main thread have run once a later one has.
  auto settled = [&] {
    std::atomic<bool> done{false};
    main->post_task([&] { done = true; });
    return soon([&] { return done.load(); });
  };
  LogCapture logs;
  {
    // Hidden, not visible: off the taskbar, the conceal bits set and the
    // app-window bit cleared, then shown at the bottom without focus.
    ASSERT_TRUE(main->hide());
    main->set_ex_style(xs::app_window | 0x100);
    window_show_main(w.app, "toast", kit::WindowMode::hidden);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logs.has("INFO window.shown from=toast mode=hidden"));
    EXPECT_TRUE(main->skip_taskbar());
    EXPECT_EQ(main->ex_style(), xs::conceal | 0x100);
    EXPECT_TRUE(*main->is_visible());
    EXPECT_TRUE(main->at_bottom());
    EXPECT_FALSE(main->is_focused());
    EXPECT_EQ(logs.matching("INFO window.foreground op=order_back self_before=false self_after=false").size(), 1u);
    // Visible now: nothing changes, the line still names the mode.
    window_show_main(w.app, "secondInstance", kit::WindowMode::hidden);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logs.has("INFO window.shown from=secondInstance mode=hidden"));
    EXPECT_EQ(logs.matching("window.foreground").size(), 1u);
  }
  {
    // Normal, minimised: revealed (the conceal bits cleared, the app-window
    // bit not given back), on the taskbar, shown and focused.
    ASSERT_TRUE(main->minimize());
    window_show_main(w.app, "trayIcon", kit::WindowMode::normal);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logs.has("INFO window.shown from=trayIcon mode=normal"));
    EXPECT_FALSE(main->is_minimized());
    EXPECT_FALSE(main->skip_taskbar());
    EXPECT_EQ(main->ex_style(), 0x100u);
    EXPECT_TRUE(main->is_focused());
    EXPECT_FALSE(main->at_bottom());
  }
  {
    // Background, not visible: ordered back only, the style and the
    // taskbar button as they were.
    ASSERT_TRUE(main->hide());
    window_show_main(w.app, "trayMenu", kit::WindowMode::background);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logs.has("INFO window.shown from=trayMenu mode=background"));
    EXPECT_TRUE(main->at_bottom());
    EXPECT_FALSE(main->skip_taskbar());
    EXPECT_EQ(main->ex_style(), 0x100u);
    EXPECT_EQ(logs.matching("INFO window.foreground op=order_back self_before=false self_after=false").size(), 2u);
    // A window in front that is ordered back says so as a warning.
    ASSERT_TRUE(main->focus());
    window_order_back(*main);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logs.has("WARN window.foreground op=order_back self_before=true self_after=true"));
  }
}

TEST(Titlebar, HitTestsOverTheButtonAndHoverStatesInOrder) {
  ShellWorld w;
  LogCapture logs;
  // Reported before the install: the install's layout applies it.
  titlebar_set_caption_rect(caption_rect_from(100.5, 0, 46, 32, 1.5));
  std::atomic<bool> recovered{false};
  w.app.post([&] {
    titlebar_install(AppHandle{&w.app, w.st}, nullptr, [&](AppHandle) { recovered = true; });
  });
  ASSERT_TRUE(soon([&] { return logs.has("INFO titlebar.windows hit_test=native snap=1"); }));
  EXPECT_TRUE(soon([&] { return recovered.load(); }));
  auto* main = w.app.window("main");
  auto* overlay = w.app.message_target(kOverlayClass);
  ASSERT_TRUE(overlay);
  auto pos = *main->position();
  auto lp = [&](int x, int y) {
    return static_cast<int64_t>((static_cast<uint32_t>(pos.y + y) & 0xffff) << 16 | (static_cast<uint32_t>(pos.x + x) & 0xffff));
  };
  auto hit = [&](int x, int y) { return w.app.deliver_message("main", wm::nc_hit_test, 0, lp(x, y)); };
  // Not maximised: the top frame rows stay the window's, the overlay below them.
  struct Case {
    int x, y;
    intptr_t want;
  } normal[] = {{150, 7, wm::ht_client}, {150, 8, wm::ht_max_button}, {219, 47, wm::ht_max_button},
                {220, 20, wm::ht_client}, {149, 20, wm::ht_client},   {160, 48, wm::ht_client}};
  for (const auto& c : normal) EXPECT_EQ(hit(c.x, c.y), c.want) << c.x << "," << c.y;
  EXPECT_EQ(*overlay->position(), (platform::shell::PhysicalPosition{150, 8}));
  EXPECT_EQ(*overlay->inner_size(), (platform::shell::PhysicalSize{70, 40}));
  EXPECT_TRUE(*overlay->is_visible());
  EXPECT_EQ(w.app.deliver_message(std::string(kOverlayClass), wm::nc_hit_test, 0, 0), wm::ht_max_button);

  // Enter, move, press, release (maximises), press, leave (no toggle).
  auto to_overlay = [&](uint32_t msg) { w.app.deliver_message(std::string(kOverlayClass), msg, 0, 0); };
  to_overlay(wm::nc_mouse_move);
  to_overlay(wm::nc_mouse_move);
  to_overlay(wm::nc_lbutton_down);
  to_overlay(wm::nc_lbutton_up);
  ASSERT_TRUE(soon([&] { return main->is_maximized(); }));
  // Maximised: the overlay covers the whole rectangle, row 0 is the button.
  ASSERT_TRUE(soon([&] { return *overlay->position() == platform::shell::PhysicalPosition{150, 0}; }));
  EXPECT_EQ(*overlay->inner_size(), (platform::shell::PhysicalSize{70, 48}));
  EXPECT_EQ(hit(150, 0), wm::ht_max_button);
  to_overlay(wm::nc_lbutton_dblclk);
  to_overlay(wm::nc_mouse_leave);
  to_overlay(wm::nc_lbutton_up);  // after the leave: no toggle
  // A turn of the main loop: what the messages posted (a toggle among them)
  // has run once a task posted after them has.
  auto main_turn = [&] {
    auto ran = std::make_shared<std::promise<void>>();
    auto f = ran->get_future();
    w.app.post([ran] { ran->set_value(); });
    return f.wait_for(5s) == std::future_status::ready;
  };
  ASSERT_TRUE(soon([&] { return logs.matching("DEBUG titlebar.hover").size() >= 5; }));
  auto hovers = logs.matching("DEBUG titlebar.hover");
  std::vector<std::string> want = {"hover=1 pressed=0", "hover=1 pressed=1", "hover=1 pressed=0", "hover=1 pressed=1",
                                   "hover=0 pressed=0"};
  ASSERT_EQ(hovers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(hovers[i].find(want[i] + " emitted=1"), std::string::npos) << hovers[i];
  ASSERT_TRUE(main_turn());
  EXPECT_TRUE(main->is_maximized());

  // No rectangle: the overlay hides, hit tests fall to the window.
  titlebar_set_caption_rect(std::nullopt);
  ASSERT_TRUE(soon([&] { return !*overlay->is_visible(); }));
  EXPECT_EQ(hit(150, 20), wm::ht_client);
  // A second install attaches nothing and logs nothing.
  w.app.post([&] { titlebar_install(AppHandle{&w.app, w.st}, nullptr, nullptr); });
  ASSERT_TRUE(main_turn());
  EXPECT_EQ(logs.matching("titlebar.windows").size(), 1u);
}

}  // namespace
}  // namespace quorrin::agents
