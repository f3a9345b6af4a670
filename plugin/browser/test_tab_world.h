// A browser state on real Chromium webviews for the browser's tests: agents
// "a" (default profile) and "w" (profile "work") of project "p1", the
// profile stores and the webviews' default folder in a fresh folder, page
// scripts off (a test that runs them turns them on), the loopback page
// server and a second one standing for the app's own origin, the page's
// events recorded, the log captured (printed when the test failed).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/browser/browser_state.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {

// Whether `f` came true within `limit`, asked every 10 ms.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TabWorld : public ::testing::Test {
 protected:
  explicit TabWorld(const char* tmp_name) : tmp(tmp_name) {}
  void SetUp() override {
    ::setenv("QUORRIN_BROWSER_NO_INIT", "1", 1);
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    vuvudazid::Project p;
    p.id = "p1";
    for (const char* id : {"a", "w"}) {
      vuvudazid::Agent a;
      a.id = id;
      if (std::string_view(id) == "w") a.browser_profile_id = "work";
      p.agents.push_back(a);
    }
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.browser_profiles.push_back({"work", "Work", {}});
    platform::shell::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    c.refused_origins = {app.origin()};
    host = platform::shell::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<BrowserShell>();
    shell->webviews = host.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [this] { return app.origin(); };
    b.shell = shell;
  }
  void TearDown() override {
    ::unsetenv("QUORRIN_BROWSER_NO_INIT");
    if (HasFailure())
      for (const auto& l : logs.lines()) std::fprintf(stderr, "%s\n", l.c_str());
    host->close_all();
    b.shell.reset();
    host.reset();
  }
  boost::json::value eval(platform::shell::Webview& v, std::string js) {
    auto f = v.evaluate(std::move(js));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return boost::json::value("timeout");
    auto r = f.get();
    return r ? *r : boost::json::value("error: " + r.error());
  }

  // Windows refused after their first request was failed: nothing of such
  // a window reaches a server after its line.
  size_t windows_retired() const {
    auto l = logs.matching("shell.webview_window_retired ");
    return std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.ends_with(" how=requestFailed"); });
  }

  test_support::LogCapture logs;
  test_support::TempDir tmp;
  test_support::PageServer pages;
  test_support::PageServer app;  // stands for the app's own page server
  AppState st;
  BrowserState& b = st.get<BrowserState>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<platform::shell::WebviewHost> host;
};

}  // namespace quorrin::agents::browser
