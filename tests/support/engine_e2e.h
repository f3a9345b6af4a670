// For end-to-end suites: a real tillerd serving in a folder of the test's
// own, and the WebSocket clients that talk to it. Every e2e suite starts its
// engine here, so the start (its token in the environment or in a file the
// engine reads, never on the command line; its port taken from its
// listening socket once its listen line is out, or its unix socket), the
// wait until it serves and the sanitizer check of its output when the test
// ends are written once. A suite says
// what its engine is with an EngineBuilder:
//   EngineE2e e(EngineBuilder(kToken).prefix("quorrin-mcp-e2e").env(env));
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/stopped.h"
#include "tests/support/ws_client.h"

// Every engine e2e suite is built with the engine it starts.
#ifndef TILLERD_BIN
#error "TILLERD_BIN names the engine binary"
#endif

namespace quorrin::test_support {

// A client of the engine: hello'd with this label, run id and capabilities.
struct EngineClientOptions {
  std::string_view label = "test";
  std::string_view run_id = {};
  std::vector<std::string> capabilities = {};
  std::optional<int> receive_buffer = std::nullopt;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  bool greet = true;
};

struct EngineE2eOptions {
  std::string binary;            // the tillerd to run
  std::string token;             // given as QUORRIN_TILLERD_TOKEN
  // Read by the engine from this file instead, as the app starts it: the
  // file is the test's to write (mode 0600).
  std::filesystem::path token_file;
  std::filesystem::path root;    // its files go here; a fresh temporary folder when empty
  std::string temp_prefix = "quorrin-e2e";
  // root/engines/dev-1 (a layout that gives the engine a family, and so an
  // identity and a store) when empty; a relative path lies in root.
  std::filesystem::path engine_dir;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;     // after the engine folder
  // A unix socket instead of a loopback port; a relative path lies in root.
  std::optional<std::filesystem::path> socket;
  uint16_t port = 0;  // 0: the engine picks one, read from its listening socket
  // A port that was free a moment ago instead, kept for the starts after a
  // kill (tried again on another when it was taken before the first start).
  bool restartable_port = false;
  std::string output = "out.log";  // the engine's standard output and error, in root
  // What client() says hello with: the suite's label, capabilities, timeout.
  EngineClientOptions client = {};
};

// The options of a suite's engine: the build's tillerd (TILLERD_BIN) and the
// suite's token, then what the suite changes.
class EngineBuilder {
 public:
  explicit EngineBuilder(std::string token) {
    o_.binary = TILLERD_BIN;
    o_.token = std::move(token);
  }
  EngineBuilder& binary(std::string b) { return o_.binary = std::move(b), *this; }
  EngineBuilder& token_file(std::filesystem::path f) { return o_.token_file = std::move(f), *this; }
  EngineBuilder& prefix(std::string p) { return o_.temp_prefix = std::move(p), *this; }
  EngineBuilder& root(std::filesystem::path r) { return o_.root = std::move(r), *this; }
  EngineBuilder& engine_dir(std::filesystem::path d) { return o_.engine_dir = std::move(d), *this; }
  EngineBuilder& env(std::map<std::string, std::string> e) { return o_.env = std::move(e), *this; }
  EngineBuilder& args(std::vector<std::string> a) { return o_.args = std::move(a), *this; }
  EngineBuilder& socket(std::optional<std::filesystem::path> s) { return o_.socket = std::move(s), *this; }
  EngineBuilder& port(uint16_t p) { return o_.port = p, *this; }
  EngineBuilder& restartable_port() { return o_.restartable_port = true, *this; }
  EngineBuilder& output(std::string name) { return o_.output = std::move(name), *this; }
  EngineBuilder& client(EngineClientOptions c) { return o_.client = std::move(c), *this; }
  operator EngineE2eOptions() const { return o_; }

 private:
  EngineE2eOptions o_;
};

class EngineE2e {
 public:
  explicit EngineE2e(EngineE2eOptions o) : opts_(std::move(o)) {
    if (opts_.root.empty()) {
      temp_.emplace(opts_.temp_prefix);
      opts_.root = temp_->path();
    }
    if (opts_.engine_dir.empty()) opts_.engine_dir = std::filesystem::path("engines") / "dev-1";
    if (opts_.engine_dir.is_relative()) opts_.engine_dir = opts_.root / opts_.engine_dir;
    if (opts_.socket && opts_.socket->is_relative()) opts_.socket = opts_.root / *opts_.socket;
    std::filesystem::create_directories(work());
    bool pick = opts_.restartable_port && !opts_.socket;
    for (int attempt = 0;; ++attempt) {
      if (pick) opts_.port = free_loopback_port();
      if (start()) break;
      if (pick && attempt < 2 && proc_->output().find("bind 127.0.0.1") != std::string::npos) continue;
      throw std::runtime_error("engine did not come up: " + (proc_ ? proc_->output() : std::string()));
    }
  }
  EngineE2e(const EngineE2e&) = delete;
  EngineE2e& operator=(const EngineE2e&) = delete;

  // A sanitizer build reports into the engine's own output.
  virtual ~EngineE2e() {
    if (!proc_) return;
    std::string out = proc_->output();
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }

  // Starts the engine (again, after a kill): false when it did not serve.
  bool start() {
    std::vector<std::string> args{"serve", "--engine-dir", opts_.engine_dir.string()};
    args.insert(args.end(), opts_.args.begin(), opts_.args.end());
    if (opts_.socket) args.insert(args.end(), {"--socket", opts_.socket->string()});
    else args.insert(args.end(), {"--port", std::to_string(opts_.port)});
    auto env = opts_.env;
    // Its harnesses' temporary files and sockets in the test's folder, not
    // the machine's /tmp, unless the suite names a folder (or set its own).
    if (!env.contains("TMPDIR") && !std::getenv("TMPDIR")) {
      env["TMPDIR"] = (opts_.root / "tmp").string();
      ::mkdir(env["TMPDIR"].c_str(), 0700);
    }
    std::vector<std::string> unset{"QUORRIN_TILLERD_TOKEN_FILE"};
    if (opts_.token_file.empty()) {
      env["QUORRIN_TILLERD_TOKEN"] = opts_.token;
    } else {
      env["QUORRIN_TILLERD_TOKEN_FILE"] = opts_.token_file.string();
      unset = {"QUORRIN_TILLERD_TOKEN"};
    }
    std::filesystem::path out = opts_.root / opts_.output;
    if (++starts_ > 1) out += "." + std::to_string(starts_);
    proc_.reset();
    auto p = EngineProcess::start(opts_.binary, EngineOptions{args, env, unset}, out);
    if (!p) throw std::runtime_error(p.error());
    proc_.emplace(std::move(*p));
    if (opts_.socket) {
      ep_ = Endpoint::unix_socket(opts_.socket->string());
      return proc_->wait_healthy(ep_);
    }
    if (opts_.port != 0) {
      ep_ = Endpoint::tcp(opts_.port);
      return proc_->wait_healthy(ep_);
    }
    auto ep = proc_->wait_serving(log_path());
    if (!ep) throw std::runtime_error(ep.error());
    ep_ = *ep;
    return true;
  }

  const Endpoint& ep() const { return ep_; }
  uint16_t port() const { return ep_.port; }
  EngineProcess& proc() { return *proc_; }
  std::string out() const { return proc_->output(); }
  const std::filesystem::path& root() const { return opts_.root; }
  const std::filesystem::path& engine_dir() const { return opts_.engine_dir; }
  std::filesystem::path work() const { return opts_.root / "work"; }
  std::filesystem::path log_path() const { return opts_.engine_dir / "logs" / "engine.log"; }
  const std::string& token() const { return opts_.token; }
  std::filesystem::path dir() const { return opts_.root; }
  const std::string& socket() const { return ep_.socket_path; }
  std::string output() const { return out(); }
  // The engine's own log file as it stands.
  std::string log_text() const {
    std::ifstream f(log_path());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits (bounded) until the engine's log holds `needle`.
  bool wait_log(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (log_text().find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  // The engine's resident memory in KiB (0 when it cannot be read).
  long rss_kib() {
    std::ifstream f("/proc/" + std::to_string(proc().pid()) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }
  // SIGSTOP, then waits until the kernel shows every thread of the engine
  // stopped: the signal alone may land after the next request was already
  // answered. False when it never showed stopped.
  bool pause() { return stop_and_wait(proc().pid()); }

  void kill() {
    proc_->signal(SIGKILL);
    (void)proc_->wait_exit(10s);
  }
  // Retires as a daemon does on SIGTERM, ending its children first.
  void retire(std::chrono::milliseconds limit = 20s) {
    proc_->signal(SIGTERM);
    (void)proc_->wait_exit(limit);
  }

  // A client that said hello and got its welcome; throws otherwise.
  using ClientOptions = EngineClientOptions;
  std::unique_ptr<WsClient> connect(ClientOptions c) const {
    WsClient::Options o;
    o.token = opts_.token;
    o.receive_buffer = c.receive_buffer;
    o.timeout = c.timeout;
    auto ws = WsClient::connect(ep_, o);
    if (!ws) throw std::runtime_error("connect: " + ws.error());
    if (c.greet && !(*ws)->hello(c.label, c.run_id, std::move(c.capabilities))) throw std::runtime_error("no welcome");
    return std::move(*ws);
  }

  // A client with the suite's hello (its builder's client options), on this
  // run id and, when given, these capabilities.
  std::unique_ptr<WsClient> client(std::string_view run_id = {},
                                   std::optional<std::vector<std::string>> capabilities = std::nullopt) const {
    ClientOptions c = opts_.client;
    if (!run_id.empty()) c.run_id = run_id;
    if (capabilities) c.capabilities = std::move(*capabilities);
    return connect(std::move(c));
  }

#ifdef QUORRIN_FAKE_HARNESS
  // The command line of a fake harness playing `scenario` (written into the root).
  std::vector<std::string> fake_argv(std::string_view scenario, std::string_view name = {}) {
    return {QUORRIN_FAKE_HARNESS, "--scenario", scenario_file(scenario, name).string()};
  }
#endif

  // Writes a scenario of the fake harness into the root; its path.
  std::filesystem::path scenario_file(std::string_view scenario, std::string_view name = {}) {
    auto path = opts_.root / ("scenario-" + (name.empty() ? std::string() : std::string(name) + "-") +
                              std::to_string(++scenarios_));
    std::ofstream(path) << scenario;
    return path;
  }

 private:
  EngineE2eOptions opts_;
  std::optional<TempDir> temp_;
  Endpoint ep_;
  std::optional<EngineProcess> proc_;
  int starts_ = 0;
  int scenarios_ = 0;
};

// This PC's engine for an app the test starts: the build's tillerd in
// `root`, and the environment that attaches the app to it with the token
// read from a file of this user's only.
class AppEngine {
 public:
  explicit AppEngine(const std::filesystem::path& root, std::string token = "app-engine-token-0123")
      : token_file_(root / "engine-token"),
        engine_((std::filesystem::create_directories(root), write_token(token_file_, token),
                 EngineBuilder(token).root(root).engine_dir("engine").token_file(token_file_))) {}
  EngineE2e& engine() { return engine_; }
  std::vector<std::pair<std::string, std::string>> app_env() const {
    return {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(engine_.port())},
            {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file_.string()}};
  }

 private:
  static void write_token(const std::filesystem::path& f, const std::string& token) {
    std::ofstream(f, std::ios::trunc) << token << "\n";
    std::filesystem::permissions(f, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::path token_file_;
  EngineE2e engine_;
};

}  // namespace quorrin::test_support
