// For end-to-end suites of the app: the folders one quorrin keeps its files
// in, under a temporary root of the test's own (XDG_DATA_HOME, an 0700
// XDG_RUNTIME_DIR, HOME, the wsl.exe stand-in's root and its tmux folder),
// the files the app reads and writes there, and its headless start on them:
// either the suite's own (start_of, app_start) or start(), which keeps the
// app, waits for its page and reaches it through the page's IPC and event
// socket until the sandbox ends. Every app e2e suite lays out its app here;
// what it adds (a project, a document, hosts) is its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/socket_dir.h"
#include "tests/support/tmux_end.h"

namespace quorrin::test_support {

// A path as one word for sh: in single quotes, each quote spelt '\''.
inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes `bytes` to `p`, making its folders first.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The app's tmux server in a socket folder of its own (a temporary one, or
// `d`), as the distribution stand-in runs it; killed with the value.
struct PrivateTmux {
  TempDir own{"quorrin-tmux"};
  std::filesystem::path dir = own.path();
  PrivateTmux() = default;
  explicit PrivateTmux(std::filesystem::path d) : dir(std::move(d)) { std::filesystem::create_directories(dir); }
  std::string run(const std::string& args) const {
    std::string out;
    std::string cmd = "TMUX_TMPDIR=" + shell_quote(dir) + " tmux -L quorrin " + args + " 2>/dev/null";
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  }
  void make(const std::string& name) const { run("new-session -d -s " + name + " sleep 600"); }
  bool has(const std::string& name) const { return run("list-sessions -F '#S'").find(name + "\n") != std::string::npos; }
  ~PrivateTmux() { run("kill-server"); }
};

// Where the sandbox's folders lie: flat under the root, or as `make run`
// lays them out (scripts/run.sh): a home inside the root as deep as a
// user's "/home/<name>", the app's data folder its ".local/share/quorrin/
// sandbox" and the stand-in's distributions under that, found through
// XDG_DATA_HOME as the stand-in finds them there.
enum class SandboxLayout : uint8_t { flat, make_run };

class AppSandbox {
 public:
  // `shared_data`: the data folder of another sandbox, when two apps share one.
  explicit AppSandbox(const char* temp_prefix, SandboxLayout layout = SandboxLayout::flat,
                      std::optional<std::filesystem::path> shared_data = std::nullopt)
      : root(temp_prefix), layout_(layout), shared_data_(std::move(shared_data)) {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(home());
    ::mkdir(run().c_str(), 0700);
  }
  // A process killed with SIGKILL leaves its event's name behind, and the
  // tmux servers it started (its engine's in the distribution, its own
  // here) outlive it: both end with the sandbox.
  ~AppSandbox() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait_for(std::chrono::seconds(10));
    }
    app_names_remove(run());
    for (const auto& dir : {distro() / "tmp", tmux_dir()}) {
      std::error_code ec;
      if (std::filesystem::is_directory(dir, ec)) tmux_server_end(dir);
    }
    // A sandbox on another's data folder shares its distribution: the
    // other one's socket folder stays. The stand-in's own root under the
    // data folder holds this PC's distribution when no root is named.
    if (!shared_data_)
      for (const auto& d : {distro(), data() / "quorrin/wsl-standin/Quorrin"}) ssh_socket_dir_remove(d / "home" / "quorrin");
  }
  AppSandbox(const AppSandbox&) = delete;
  AppSandbox& operator=(const AppSandbox&) = delete;

  TempDir root;

  std::filesystem::path data() const {
    if (shared_data_) return *shared_data_;
    return layout_ == SandboxLayout::make_run ? home() / ".local/share/quorrin/sandbox" : root / "data";
  }
  std::filesystem::path run() const { return root / "run"; }
  std::filesystem::path home() const {
    return layout_ == SandboxLayout::make_run ? root / "home" / "quorrin-user" : root / "home";
  }
  // The wsl.exe stand-in's root and this PC's distribution in it.
  std::filesystem::path wsl() const {
    return layout_ == SandboxLayout::make_run ? data() / "quorrin/wsl-standin" : root / "wsl";
  }
  std::filesystem::path distro() const { return wsl() / "Quorrin"; }
  // TMUX_TMPDIR of the app's tmux server on this machine.
  std::filesystem::path tmux_dir() const { return root / "tmux"; }
  std::filesystem::path agents_dir() const { return data() / "quorrin/apps/agents"; }
  std::filesystem::path doc() const { return agents_dir() / "agents.json"; }
  // The document's backup under the home folder.
  std::filesystem::path backup() const { return home() / ".quorrin/vuvudazid-backup.json"; }
  std::filesystem::path log() const { return app_log_file(data()); }
  std::filesystem::path url_file() const { return app_url_file(run()); }
  std::filesystem::path output() const { return root / "out.txt"; }
  std::string log_text() const { return ::quorrin::fs::read_file(log()).value_or(""); }

  // What `c` writes on its standard output (bounded: 10 s), read back from
  // a file in the root; "" when it did not start.
  std::string output_of(const platform::Command& c) const {
    auto out = root / "command.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::from_fd(fd), platform::Stdio::null());
    ::close(fd);
    if (!child) return "";
    (void)child->wait_for(std::chrono::seconds(10));
    return ::quorrin::fs::read_file(out).value_or("");
  }

  // The engine folder of the app's flavour in this PC's distribution: the
  // distribution inherits the app's XDG_DATA_HOME.
  std::filesystem::path distro_engine_dir() const { return data() / "quorrin/engines/channels"; }
  // Leaves `exe` installed there as the app's engine install does: in bin/
  // under its build's name, and current.json naming it. What the relay of
  // an SSH host's engine runs.
  void distro_engine_place(const std::filesystem::path& exe) const {
    const auto bin = distro_engine_dir() / "bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    std::filesystem::remove(bin / "quorrin-engine-1-e2ebuild", ec);
    std::filesystem::create_symlink(exe, bin / "quorrin-engine-1-e2ebuild");
    write_file(distro_engine_dir() / "current.json",
               R"({"build":1,"buildId":"e2ebuild","file":"quorrin-engine-1-e2ebuild"})");
  }

  // The start of `binary` on these folders; the suite adds its environment.
  AppStart start_of(std::string binary, std::vector<std::string> args = {}) const {
    AppStart a;
    a.binary = std::move(binary);
    a.args = std::move(args);
    a.data = data();
    a.run = run();
    a.home = home();
    a.output = output();
    return a;
  }

  // What puts this PC's distribution in the wsl.exe stand-in of
  // `standins_dir` under wsl(), its tmux in tmux_dir().
  AppEnv standin_env(std::string_view standins_dir) const {
    const char* path = std::getenv("PATH");
    // `make run` names no stand-in root: the stand-in's own default, under
    // XDG_DATA_HOME, is wsl().
    std::optional<std::string> standin_root;
    if (layout_ == SandboxLayout::flat) standin_root = wsl().string();
    return {{"PATH", std::string(standins_dir) + ":" + (path ? path : "/usr/bin:/bin")},
            {"QUORRIN_WSL_STANDIN_ROOT", standin_root},
            {"TMUX_TMPDIR", tmux_dir().string()},
            {"TMUX", std::nullopt}};
  }

  // Starts `binary` headless on these folders with no engine (nothing
  // answers on its port, none is started) and `extra` in its environment,
  // and waits until its page answers the plugin's set-up. The app is killed
  // with the sandbox.
  void start(std::string binary, AppEnv extra = {}) {
    AppStart a = start_of(std::move(binary));
    a.env = {{"QUORRIN_TEST_ENGINE_ATTACH", "1"}};
    for (auto& e : extra) a.env.push_back(std::move(e));
    auto child = app_start(a);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_.emplace(std::move(*child));
    page_ = page_of(url_file());
    wait_for([&] { return call("plugin:agents|vuvudazid_load", "{}").first; });
  }

  // Ends the app start() started (SIGKILL) and what it left of its names,
  // so start() can begin again on the same folders.
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait_for(std::chrono::seconds(10));
    child_.reset();
    app_names_remove(run());
    std::error_code ec;
    std::filesystem::remove(url_file(), ec);
  }

  // The app start() started: its process, its page.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const Page& page() const { return page_; }
  uint16_t port() const { return page_.port; }

  // A command through the page's IPC: whether it passed, and its answer
  // (the text of a transport failure as a string).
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
  SandboxLayout layout_;
  std::optional<std::filesystem::path> shared_data_;
  std::optional<platform::Child> child_;
  Page page_;
};

}  // namespace quorrin::test_support
