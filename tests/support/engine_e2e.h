// For end-to-end suites: a real tillerd serving in a folder of the test's
// own, and the WebSocket clients that talk to it. Every e2e suite starts its
// engine here, so the start (its token in the environment or in a file the
// engine reads, never on the command line; its port taken from its listen
// line, or its unix socket), the wait until it serves and the sanitizer
// check of its output when the test ends are written once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {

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
  uint16_t port = 0;  // 0: the engine picks one and names it in its listen line
  // A port that was free a moment ago instead, kept for the starts after a
  // kill (tried again on another when it was taken before the first start).
  bool restartable_port = false;
  std::string output = "out.log";  // the engine's standard output and error, in root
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
  struct ClientOptions {
    std::string_view label = "test";
    std::string_view run_id = {};
    std::vector<std::string> capabilities = {};
    std::optional<int> receive_buffer = std::nullopt;
    std::chrono::milliseconds timeout = 5s;
    bool greet = true;
  };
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

}  // namespace quorrin::test_support
