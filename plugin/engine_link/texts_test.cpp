// The fixed answers: texts owned by the caller, and the popup refusal
// against the shell stand-in's new-window requests.
#include "plugin/engine_link/texts.h"

#include <gtest/gtest.h>

#include "platform/shell/app.h"

namespace quorrin::engine_link {
namespace {

namespace shell = platform::shell;

TEST(FixedTexts, WordsAndHeaderAreFreshTextsOfTheirOwn) {
  EXPECT_EQ(keeper_task_trigger_word(true), "logon");
  EXPECT_EQ(keeper_task_trigger_word(false), "startup");
  std::string a = ssh_config_all_hosts_header();
  a += " changed";
  EXPECT_EQ(ssh_config_all_hosts_header(), "Host *");
  EXPECT_EQ(ssh_config_all_hosts_header().size(), 6u);
}

TEST(PopupRefusal, APopupWindowOpensNoWindowsOfItsOwnAndKeepsNoReference) {
  shell::AppConfig c;
  c.product_name = "P";
  c.identifier = "id";
  c.windows.push_back(shell::WindowConfig{"main", "index.html", "t", 800, 600, true, false, true});
  c.open_browser = false;
  shell::App app(std::move(c));
  auto webview = std::make_shared<std::atomic<int>>(0);
  auto environment = std::make_shared<std::atomic<int>>(0);
  auto request = [&](std::string url, std::optional<shell::PhysicalSize> size,
                     std::optional<shell::PhysicalPosition> at) {
    shell::NewWindowRequest r{std::move(url), {size, at, shell::ShellRef(webview), shell::ShellRef(environment)}, {}};
    return r;
  };
  // The main page's popup opens as a window of its own, which gets the refusal.
  auto popup = app.request_new_window(*app.window("main"), request("https://example.test/login", {}, {}));
  ASSERT_TRUE(popup);
  shell::Window* w = app.window(*popup);
  ASSERT_NE(w, nullptr);
  w->set_new_window_handler(browser_popup_refuse_nested);
  EXPECT_EQ(webview->load(), 0);
  EXPECT_EQ(environment->load(), 0);
  // Whatever it asks for, again and again: no window, no reference kept.
  for (int i = 0; i < 1000; ++i) {
    std::optional<shell::PhysicalSize> size;
    std::optional<shell::PhysicalPosition> at;
    if (i % 2) size = shell::PhysicalSize{uint32_t(i), 1};
    if (i % 3) at = shell::PhysicalPosition{-i, i};
    std::string url = i % 5 ? "https://popup.test/" + std::to_string(i) : std::string("javascript:void(0)");
    EXPECT_FALSE(app.request_new_window(*w, request(url, size, at)));
    ASSERT_EQ(webview->load(), 0) << i;
    ASSERT_EQ(environment->load(), 0) << i;
  }
  EXPECT_EQ(app.window(*popup + "-popup-1"), nullptr);
  EXPECT_NE(app.window(*popup), nullptr);  // the popup itself stays open
}

}  // namespace
}  // namespace quorrin::engine_link
