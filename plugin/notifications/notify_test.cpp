// The notification queue's tables (toast XML) and its thread on the windows
// of a running shell: status words become tray states, toasts and flashes,
// a clicked toast finds its agent, and the URL protocol in the registry
// stand-in.
#include "plugin/notifications/notify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/registry.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/kernel/notify_hook.h"
#include "plugin/window/show.h"
#include "plugin/window/test_shell_world.h"

namespace quorrin::agents {
namespace {

using test_support::LogCapture;
using window_testing::ShellWorld;
using window_testing::soon;
using namespace std::chrono_literals;

TEST(ToastXml, EscapesTheFiveCharactersAndControlBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {std::string("bell\x07!"), "bell !"},
      {"line\nbreak\ttab\rcr", "line\nbreak\ttab\rcr"},
      {std::string("nul\0x", 5), "nul x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(toast_xml_escape(c.in), c.out) << c.in;
  EXPECT_EQ(toast_xml_build("R&D <1>", "Needs your input", "com.quorrin.nightly:notify?thread=a-1"),
            "<toast activationType=\"protocol\" launch=\"com.quorrin.nightly:notify?thread=a-1\"><visual>"
            "<binding template=\"ToastGeneric\"><text>R&amp;D &lt;1&gt;</text><text>Needs your input</text>"
            "</binding></visual><audio silent=\"true\"/></toast>");
  EXPECT_EQ(notify_scheme("Com.Quorrin.NIGHTLY-\xc3\x89"), "com.quorrin.nightly-\xc3\x89");
}

TEST(Notifications, StatusWordsBecomeTrayStatesToastsAndFlashes) {
  ShellWorld w;
  // An installed copy: "uninstall.exe" beside the executable.
  auto exe = w.dir.path() / "bin" / "quorrin";
  std::filesystem::create_directories(exe.parent_path() / "uninstall.exe");
  EXPECT_FALSE(app_is_installed(exe));  // a folder of that name is not it
  std::filesystem::remove(exe.parent_path() / "uninstall.exe");
  std::ofstream(exe.parent_path() / "uninstall.exe") << "x";
  EXPECT_TRUE(app_is_installed(exe));
  {
    auto edit = w.st->vuvudazid->document.mutex.try_lock();
    ASSERT_TRUE(edit);
    auto& doc = w.st->vuvudazid->document.doc;
    doc.projects.emplace_back();
    doc.projects[0].agents.emplace_back();
    doc.projects[0].agents[0].id = "a1";
    doc.projects[0].agents[0].label = "Fix <the> bug";
    doc.projects[0].agents.emplace_back();
    doc.projects[0].agents[1].id = "a2";
    doc.projects[0].agents[1].label = " \xc2\xa0 ";
    w.st->vuvudazid->document.mutex.unlock();
  }
  LogCapture logs;
  notify_queue_push({NotifyItem::Kind::status, "early", "busy"});  // no context yet: dropped quietly
  EXPECT_FALSE(notify_tray_listener_set([](const NotifyTray&) {}));
  notify_protocol_register(AppHandle{&w.app, w.st}, "com.Quorrin.nightly", exe);
  EXPECT_TRUE(logs.has("INFO notify.protocol registered=1"));
  EXPECT_TRUE(logs.has("INFO notify.installed installed=1"));
  EXPECT_EQ(platform::registry_get_string("Software\\Classes\\com.quorrin.nightly", std::nullopt),
            "URL:com.quorrin.nightly");
  EXPECT_EQ(platform::registry_get_string("Software\\Classes\\com.quorrin.nightly", std::string_view("URL Protocol")),
            "");
  EXPECT_EQ(platform::registry_get_string("Software\\Classes\\com.quorrin.nightly\\shell\\open\\command", std::nullopt),
            "\"" + exe.string() + "\" \"%1\"");
  std::vector<NotifyTray> trays;
  std::mutex trays_mu;
  ASSERT_TRUE(notify_tray_listener_set([&](const NotifyTray& t) {
    std::lock_guard lk(trays_mu);
    trays.push_back(t);
  }));
  auto* main = w.app.window("main");
  (void)main->minimize();  // behind: a flash with the toast
  // Through the link's entry, as the engine link pushes.
  notify_hook_push("a1", "busy");
  notify_hook_push("a2", "busy");
  notify_hook_push("a2", "busy");
  notify_hook_push("a1", "attention");
  notify_hook_push("a1", "done");
  notify_hook_push("a2", "done");
  ASSERT_TRUE(soon([&] { return w.toasts().size() >= 3; }));
  ASSERT_TRUE(soon([&] { return logs.matching("INFO notify.toast").size() >= 3; }));
  auto t = w.toasts();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].at("appId"), "com.Quorrin.nightly");
  EXPECT_EQ(t[0].at("launch"), "com.quorrin.nightly:notify?thread=a1");
  EXPECT_NE(std::string(t[0].at("xml").as_string()).find("<text>Fix &lt;the&gt; bug</text><text>Needs your input</text>"),
            std::string::npos);
  EXPECT_NE(std::string(t[1].at("xml").as_string()).find("<text>Fix &lt;the&gt; bug</text><text>Finished</text>"),
            std::string::npos);
  EXPECT_NE(std::string(t[2].at("xml").as_string()).find("<text>A thread</text><text>Finished</text>"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(w.dir.path() / "run" / "toasts.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(logs.matching("INFO notify.flash on=1").size(), 1u);
  EXPECT_EQ(main->attention_requests(), 1u);
  EXPECT_TRUE(logs.has("INFO tray.state state=busy running=1 waiting=0"));
  EXPECT_TRUE(logs.has("INFO tray.state state=busy running=2 waiting=0"));
  EXPECT_TRUE(logs.has("INFO tray.state state=attention running=1 waiting=1"));
  EXPECT_EQ(logs.matching("running=2 waiting=0").size(), 1u);  // the repeat reports nothing
  {
    std::lock_guard lk(trays_mu);
    ASSERT_FALSE(trays.empty());
    EXPECT_EQ(trays.back().state, 0);
  }

  // The agent in view, the window in front: no toast, no flash.
  window_show_main(w.app, "trayIcon");
  w.st->get<TerminalState>().focused_agent.lock()->agent = "a1";
  notify_hook_push("a1", "busy");
  notify_hook_push("a1", "attention");
  ASSERT_TRUE(soon([&] { return logs.has("INFO notify.toast kind=attention thread=a1 shown=0 reason=focused"); }));
  EXPECT_EQ(logs.matching("INFO notify.flash on=1").size(), 1u);

  // A forget of the only waiting agent leaves attention.
  notify_hook_push("a1", "");
  ASSERT_TRUE(soon([&] { return logs.has("INFO tray.state state=idle running=0 waiting=0"); }));

  // An activation: the window shown from "toast", the page told; an unknown
  // thread is shown and not told.
  notify_queue_push({NotifyItem::Kind::activate, "a2", {}});
  notify_queue_push({NotifyItem::Kind::activate, "gone", {}});
  ASSERT_TRUE(soon([&] { return logs.has("INFO notify.activate thread=gone found=0"); }));
  EXPECT_TRUE(logs.has("INFO notify.activate thread=a2 found=1"));
  EXPECT_EQ(logs.matching("INFO window.shown from=toast mode=normal").size(), 2u);

  // A start-up activation: the last one set goes out 1.5 s after the reveal, once.
  notify_pending_set("first");
  notify_pending_set("a1");
  auto revealed = std::chrono::steady_clock::now();
  notify_thread_start();
  notify_thread_start();
  ASSERT_TRUE(soon([&] { return logs.has("INFO notify.activate thread=a1 found=1"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - revealed, 1400ms);
  EXPECT_FALSE(logs.has("thread=first"));

  // Uninstall: the key goes with everything below it, once.
  EXPECT_TRUE(notify_protocol_unregister("com.quorrin.nightly"));
  EXPECT_FALSE(platform::registry_get_string("Software\\Classes\\com.quorrin.nightly\\shell\\open\\command", std::nullopt));
  EXPECT_FALSE(notify_protocol_unregister("com.quorrin.nightly"));
}

}  // namespace
}  // namespace quorrin::agents
