/*
 * Runs the folder dialog end to end: each test starts an App on its own thread and calls its
 * server over HTTP with the key of the window it plays. An open call stays unanswered while its
 * dialog is up, so the picker tests send it from a background future, wait for the dialog to
 * appear, and then list, choose or cancel from the test thread. The future then holds what the
 * asking page receives. The answer comes from a file named in the environment, from a picker
 * window, or from the asking page itself.
 */
#include "platform/shell/folder_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/shell/app.h"
#include "tests/support/ws_client.h"

namespace quorrin::platform::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test_support::Endpoint;
using test_support::http_exchange;

// Grants the open command to "main" alone. The folder_picker calls have no entry here, yet the
// tests expect them to work, so what decides them is whether the caller holds a dialog.
Acl dialog_acl() {
  std::map<std::string, std::vector<Grant>, std::less<>> g;
  g["plugin:dialog|open"].push_back(Grant{true, {"main"}, {}});
  return Acl(std::move(g), {});
}

class FolderDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig c;
    // "main" asks for folders; "other" is there to be a page with a valid key that did not ask.
    c.windows.push_back(WindowConfig{"main", "index.html", "t", 800, 600, true, false, true});
    c.windows.push_back(WindowConfig{"other", "index.html", "t", 800, 600, true, false, true});
    c.acl = dialog_acl();
    c.open_browser = false;
    app_ = std::make_unique<App>(std::move(c));
    app_->dialogs().set_headless_allowed(true);
    ASSERT_TRUE(app_->start());
    loop_ = std::thread([this] { app_->run(); });
    host_ = app_->origin().substr(7);
    port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
  }
  void TearDown() override {
    ::unsetenv("QUORRIN_TEST_FOLDER_DIALOG");
    // The order matters: exit lets run() return so that the join can finish, and the App is
    // destroyed only once the loop thread no longer uses it.
    app_->exit(0);
    loop_.join();
    app_.reset();
  }
  // The key is what follows "#key=" (5 characters) in the window's URL; a URL without one gives an
  // empty key, and the request is still sent.
  std::string key_of(std::string_view label) {
    auto url = app_->window_url(label);
    auto at = url.find("#key=");
    return at == std::string::npos ? "" : url.substr(at + 5);
  }
  // One call through the server, as a page makes it: {ok, body}.
  std::pair<bool, bj::value> post(std::string_view cmd, std::string_view body, std::string_view label) {
    // The command goes into the path as given, so callers write the bar of a key as %7C. The label
    // only picks the key, which is how a test speaks as one window or another.
    std::string req = "POST /ipc/" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                      "\r\nx-quorrin-key: " + key_of(label) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    auto a = http_exchange(Endpoint::tcp(port_), req, 10s);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    if (!a) return {false, nullptr};
    boost::system::error_code ec;
    auto v = bj::parse(a->body, ec);
    // Success is read from the response header, not from the HTTP status. A body that does not
    // parse as JSON comes back as a plain string value, so a failed check can still print it.
    return {a->raw.find("x-quorrin-ipc: ok") != std::string::npos, ec ? bj::value(a->body) : v};
  }
  // Starts an open in the background; the future holds {ok, body}.
  std::future<std::pair<bool, bj::value>> open_async(std::string body) {
    // The body is captured by copy because the task outlives this call. A future from std::async
    // also waits in its destructor, so a test that stops early still blocks until the post
    // returns.
    return std::async(std::launch::async, [this, body] { return post("plugin:dialog%7Copen", body, "main"); });
  }
  // Polls up to 500 times, 10 ms apart, so for about 5 seconds; `present` false waits for the
  // window to go away.
  bool wait_window(std::string_view label, bool present) {
    for (int i = 0; i < 500; ++i) {
      if ((app_->window(label) != nullptr) == present) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<App> app_;
  std::thread loop_;
  std::string host_;
  uint16_t port_ = 0;
};

// The variable is set once while the file changes between calls, so each open has to read it
// afresh. One trailing newline is dropped and spaces, `$` and quotes are kept; an empty or absent
// file is a cancel, which is a successful null and not a refusal.
TEST_F(FolderDialogTest, TheTestHookAnswersWithTheFilesFirstLineOrACancel) {
  test_support::TempDir d("folder-dialog");
  auto answer = d / "answer";
  ::setenv("QUORRIN_TEST_FOLDER_DIALOG", answer.c_str(), 1);
  constexpr std::string_view kOpen = R"({"options":{"directory":true,"multiple":false}})";
  struct Case {
    std::optional<std::string> content;
    bj::value expect;
  } cases[] = {{"/srv/a b/$x'q\"\n", bj::value("/srv/a b/$x'q\"")}, {"", nullptr}, {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    std::filesystem::remove(answer);
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the open is posted.
    if (c.content) std::ofstream(answer) << *c.content;
    auto [ok, v] = post("plugin:dialog%7Copen", kOpen, "main");
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, c.expect) << c.content.value_or("(no file)");
  }
  // The same single path comes back inside an array once `multiple` is true.
  std::ofstream(answer) << "/srv/x";
  EXPECT_EQ(post("plugin:dialog%7Copen", R"({"options":{"directory":true,"multiple":true}})", "main").second,
            bj::array{"/srv/x"});
  // The answer file still holds a path here, so the refusal shows that the kind of dialog is
  // checked ahead of the hook.
  auto files = post("plugin:dialog%7Copen", R"({"options":{"directory":false}})", "main");
  EXPECT_FALSE(files.first);
  EXPECT_EQ(files.second, "file dialogs are not available on this platform");
  EXPECT_EQ(app_->window("folder-picker-1"), nullptr);
}

TEST_F(FolderDialogTest, ThePickerWindowListsChoosesAndOnlyItsOwnKeyAnswers) {
  test_support::TempDir d("folder-dialog");
  std::filesystem::create_directories(d / "b dir" / "inner");
  std::filesystem::create_directories(d / "a");
  std::ofstream(d / "file.txt") << "x";
  std::filesystem::create_directory_symlink(d / "a", d / "link-to-a");

  auto open = open_async(R"({"options":{"directory":true,"title":"Add project","defaultPath":")" + d.path().string() +
                         R"("}})");
  ASSERT_TRUE(wait_window("folder-picker-1", true));

  // The page and its files come from the shell, under their own policy.
  auto page = http_exchange(Endpoint::tcp(port_), "GET /__dialog/folder.html HTTP/1.1\r\nHost: " + host_ +
                                                      "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->raw.find("content-security-policy: default-src 'none'; script-src 'self'"), std::string::npos);
  EXPECT_NE(page->body.find("/__dialog/folder.js"), std::string::npos);

  auto [sok, state] = post("folder_picker%7Cstate", "{}", "folder-picker-1");
  ASSERT_TRUE(sok) << state;
  EXPECT_EQ(state.at("title"), "Add project");
  EXPECT_EQ(state.at("start"), bj::value(d.path().string()));

  // The path is sent with "/./" at its end and must come back normalised, without it.
  auto [lok, listing] = post("folder_picker%7Clist", R"({"path":")" + d.path().string() + R"(/./"})", "folder-picker-1");
  ASSERT_TRUE(lok) << listing;
  EXPECT_EQ(listing.at("path"), bj::value(d.path().string()));
  EXPECT_EQ(listing.at("parent"), bj::value(d.path().parent_path().string()));
  // Only direct children are listed, in name order: "inner" is too deep and file.txt is no folder,
  // while a link to a folder counts as one.
  EXPECT_EQ(listing.at("dirs"), (bj::array{"a", "b dir", "link-to-a"}));
  EXPECT_EQ(post("folder_picker%7Clist", R"({"path":"/"})", "folder-picker-1").second.at("parent"), nullptr);

  struct Refusal {
    std::string cmd, body, label, text;
  } refusals[] = {
      {"folder_picker%7Clist", R"({"path":"relative"})", "folder-picker-1", "the folder must be an absolute path"},
      {"folder_picker%7Clist", R"({"path":")" + (d / "file.txt").string() + R"("})", "folder-picker-1",
       "not a folder: " + (d / "file.txt").string()},
      {"folder_picker%7Cchoose", R"({"path":")" + (d / "gone").string() + R"("})", "folder-picker-1",
       "not a folder: " + (d / "gone").string()},
      // The main page holds no picker: it cannot answer the dialog itself.
      {"folder_picker%7Cchoose", R"({"path":"/"})", "main", "no folder dialog is open in this window"},
  };
  for (const auto& r : refusals) {
    auto [ok, v] = post(r.cmd, r.body, r.label);
    EXPECT_FALSE(ok) << r.cmd << " " << r.body;
    EXPECT_EQ(v, bj::value(r.text)) << r.cmd << " " << r.body;
  }
  // A refused choice must leave the dialog open. With launch::async a zero wait reports timeout
  // while the call is pending, never deferred.
  ASSERT_EQ(open.wait_for(0s), std::future_status::timeout);

  // The trailing slash is dropped from the answer: ".../b dir/" is returned as ".../b dir".
  auto [cok, chosen] = post("folder_picker%7Cchoose", R"({"path":")" + (d / "b dir").string() + R"(/"})", "folder-picker-1");
  EXPECT_TRUE(cok) << chosen;
  auto [ook, answer] = open.get();
  EXPECT_TRUE(ook);
  EXPECT_EQ(answer, bj::value((d / "b dir").string()));
  EXPECT_TRUE(wait_window("folder-picker-1", false));
  // The window's key died with it.
  EXPECT_FALSE(post("folder_picker%7Cstate", "{}", "folder-picker-1").first);
}

TEST_F(FolderDialogTest, ClosingOrCancellingThePickerAnswersNull) {
  auto first = open_async(R"({"options":{"directory":true}})");
  ASSERT_TRUE(wait_window("folder-picker-1", true));
  // The close request is posted to the App instead of being made from the test thread, and the
  // window is looked up again when the task runs, as it may be gone by then.
  app_->post([this] {
    if (auto* w = app_->window("folder-picker-1")) app_->window_event(*w, WindowEventKind::close_requested);
  });
  EXPECT_EQ(first.get(), (std::pair<bool, bj::value>{true, nullptr}));

  auto second = open_async(R"({"options":{"directory":true}})");
  // Dialog numbers are not reused: the second open of this App gets 2 although the first picker
  // has closed.
  ASSERT_TRUE(wait_window("folder-picker-2", true));
  EXPECT_TRUE(post("folder_picker%7Ccancel", "{}", "folder-picker-2").first);
  EXPECT_EQ(second.get(), (std::pair<bool, bj::value>{true, nullptr}));
  EXPECT_TRUE(wait_window("folder-picker-2", false));
  EXPECT_NE(app_->window("main"), nullptr);
}

// Without a display the asking page draws the chooser: the same calls,
// naming the dialog, answer the page's open, and only from that page.
TEST_F(FolderDialogTest, WithoutADisplayTheAskingPageDrawsTheChooser) {
  // Changed after SetUp has allowed headless windows, so this open finds no display to put a
  // picker window on.
  app_->dialogs().set_headless_allowed(false);
  test_support::TempDir d("folder-dialog");
  std::filesystem::create_directories(d / "b dir" / "inner");
  auto open = open_async(R"({"options":{"directory":true,"title":"Add project","defaultPath":")" + d.path().string() +
                         R"("}})");
  constexpr std::string_view kDialog = R"({"dialog":"folder-picker-1"})";
  std::pair<bool, bj::value> state;
  // No window will appear to wait for, so the state call is repeated until the dialog exists; the
  // last reply stays in `state` for the checks below.
  for (int i = 0; i < 500 && !(state = post("folder_picker%7Cstate", kDialog, "main")).first; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(state.first) << state.second;
  EXPECT_EQ(state.second.at("title"), "Add project");
  EXPECT_EQ(state.second.at("start"), bj::value(d.path().string()));
  EXPECT_EQ(app_->window("folder-picker-1"), nullptr);

  auto [lok, listing] = post("folder_picker%7Clist", R"({"dialog":"folder-picker-1","path":")" + d.path().string() + R"("})", "main");
  ASSERT_TRUE(lok) << listing;
  EXPECT_EQ(listing.at("dirs"), (bj::array{"b dir"}));

  struct Refusal {
    std::string body, label;
  } refusals[] = {
      {R"({"dialog":"folder-picker-1","path":"/"})", "other"},  // not the page that asked
      {R"({"path":"/"})", "main"},                              // no dialog named
      {R"({"dialog":"folder-picker-9","path":"/"})", "main"},
      {R"({"dialog":"main","path":"/"})", "main"},
  };
  // A wrong page, a missing name, an unknown number and a window label used as a name all get the
  // same text, and none may settle the open.
  for (const auto& r : refusals) {
    auto [ok, v] = post("folder_picker%7Cchoose", r.body, r.label);
    EXPECT_FALSE(ok) << r.body << " from " << r.label;
    EXPECT_EQ(v, bj::value("no folder dialog is open in this window")) << r.body << " from " << r.label;
  }
  ASSERT_EQ(open.wait_for(0s), std::future_status::timeout);

  auto [cok, chosen] = post("folder_picker%7Cchoose",
                            R"({"dialog":"folder-picker-1","path":")" + (d / "b dir").string() + R"(/"})", "main");
  EXPECT_TRUE(cok) << chosen;
  EXPECT_EQ(open.get(), (std::pair<bool, bj::value>{true, bj::value((d / "b dir").string())}));
  EXPECT_FALSE(post("folder_picker%7Cstate", kDialog, "main").first);

  // Closing the asking window cancels the chooser its page drew.
  auto second = open_async(R"({"options":{"directory":true}})");
  // The dialog must exist before the window is reported closed, or there would be nothing to
  // cancel.
  for (int i = 0; i < 500 && !post("folder_picker%7Cstate", R"({"dialog":"folder-picker-2"})", "main").first; ++i)
    std::this_thread::sleep_for(10ms);
  app_->post([this] { app_->dialogs().window_closed("main"); });
  EXPECT_EQ(second.get(), (std::pair<bool, bj::value>{true, nullptr}));
}

}  // namespace
}  // namespace quorrin::platform::shell
