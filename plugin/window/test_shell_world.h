// A running shell with its main window, for the window room's tests and
// those of the rooms above it, and a bounded wait for a condition.
#pragma once

#include <stdlib.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/shell/app.h"
#include "plugin/kernel/app_state.h"

namespace quorrin::agents::window_testing {

using namespace std::chrono_literals;

// Whether `f` comes true within `limit`, asked every 10 ms.
template <class F>
bool soon(F&& f, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return f();
}

// A running shell with its main window, the notifier installed on it.
struct ShellWorld {
  test_support::TempDir dir{"quorrin-window-test"};
  platform::shell::App app{[] {
    platform::shell::AppConfig c;
    c.windows = {{"main", "index.html", "main", 800, 600, true, true, false}};
    return c;
  }()};
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::thread loop;
  ShellWorld() {
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    std::filesystem::create_directories(dir.path() / "run");
    loop = std::thread([this] { app.run(); });
  }
  ~ShellWorld() {
    app.exit(0);
    loop.join();
  }
  std::vector<boost::json::object> toasts() const {
    std::vector<boost::json::object> out;
    std::ifstream f(dir.path() / "run" / "toasts.jsonl");
    for (std::string l; std::getline(f, l);) out.push_back(boost::json::parse(l).as_object());
    return out;
  }
};

}  // namespace quorrin::agents::window_testing
