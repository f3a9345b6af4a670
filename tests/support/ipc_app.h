// For end-to-end suites of the app: one real quorrin, headless, in folders
// of the test's own (its document written before it starts, when a suite
// gives one), reached only through its page's IPC and event socket, and
// killed with the test.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {

class IpcApp {
 public:
  struct Options {
    // The data folder of another app, when two share one.
    std::optional<std::filesystem::path> shared_data = std::nullopt;
    // agents.json as it is before the app starts.
    std::optional<std::string> document = std::nullopt;
    // Its backup (under the home folder) as it is before the app starts.
    std::optional<std::string> backup = std::nullopt;
    std::string temp_name = "quorrin-app";
  };

  IpcApp(std::string binary, AppEnv extra, Options o)
      : root_(o.temp_name.c_str()), shared_data_(std::move(o.shared_data)) {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(home());
    ::mkdir(run().c_str(), 0700);
    if (o.document) {
      std::filesystem::create_directories(doc_file().parent_path());
      std::ofstream(doc_file(), std::ios::binary) << *o.document;
    }
    if (o.backup) {
      std::filesystem::create_directories(backup_file().parent_path());
      std::ofstream(backup_file(), std::ios::binary) << *o.backup;
    }
    AppStart a;
    a.binary = std::move(binary);
    a.data = data();
    a.run = run();
    a.home = home();
    a.output = root_ / "out.txt";
    // No engine: nothing answers on the port, none is started.
    a.env = {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}};
    for (auto& e : extra) a.env.push_back(std::move(e));
    auto child = app_start(a);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
    page_ = page_of(app_url_file(run()));
    // Set-up answers the page once the plugin is registered.
    wait_for([&] { return call("plugin:agents|vuvudazid_load", "{}").first; });
  }
  ~IpcApp() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait_for(std::chrono::seconds(10));
    }
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
  }
  IpcApp(const IpcApp&) = delete;
  IpcApp& operator=(const IpcApp&) = delete;

  std::filesystem::path root() const { return root_.path(); }
  uint16_t port() const { return page_.port; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const Page& page() const { return page_; }
  std::filesystem::path data() const { return shared_data_ ? *shared_data_ : root_ / "data"; }
  std::filesystem::path run() const { return root_ / "run"; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path doc_file() const { return data() / "quorrin/apps/agents/agents.json"; }
  std::filesystem::path backup_file() const { return home() / ".quorrin/vuvudazid-backup.json"; }
  std::string log() const { return quorrin::fs::read_file(app_log_file(data())).value_or(""); }

  std::pair<bool, boost::json::value> call(std::string_view cmd, const boost::json::object& args) {
    return call(cmd, std::string_view(boost::json::serialize(args)));
  }
  std::pair<bool, boost::json::value> call(std::string_view cmd, std::string_view body) {
    auto [kind, text] = page_call(page_, cmd, body, std::chrono::seconds(30));
    if (kind == "transport") return {false, boost::json::value(text)};
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    return {kind == "ok", ec ? boost::json::value(text) : v};
  }
  // The answer of a call that must pass, or the refusal of one that must not.
  boost::json::value ok(std::string_view cmd, const boost::json::object& args) {
    auto [good, v] = call(cmd, args);
    EXPECT_TRUE(good) << cmd << ": " << v;
    return v;
  }
  std::string refusal(std::string_view cmd, const boost::json::object& args) {
    auto [good, v] = call(cmd, args);
    EXPECT_FALSE(good) << cmd << " passed: " << v;
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
  }
  // The page's event socket, as the page opens it.
  std::unique_ptr<WsClient> events() { return page_events(page_); }

 private:
  TempDir root_;
  std::optional<std::filesystem::path> shared_data_;
  std::optional<platform::Child> child_;
  Page page_;
};

}  // namespace quorrin::test_support
