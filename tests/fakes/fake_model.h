// The fake model server (fake_model_server.mjs, run by node) from C++
// tests: started with a scenario on 127.0.0.1, its port read from its
// first line, its request log read back, stopped when the object goes.
// Also the environment under which the real Claude Code CLI runs offline
// against it.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "engine/fleet/spawn.h"

namespace quorrin::test_support {

class FakeModelServer {
 public:
  // `scenario`: the JSON text described in fake_model_server.mjs.
  explicit FakeModelServer(const std::string& scenario);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string base_url() const;
  // One object per request the server has seen, in order.
  std::vector<boost::json::value> requests() const;

 private:
  TempDir dir_{"fake-model"};
  fleet::ProcHandle proc_;
  fleet::Fd in_;
  uint16_t port_ = 0;
};

// The installed Claude Code CLI of tests/harness, and whether it is there.
std::string claude_cli_path();
bool claude_cli_available();

// HOME and CLAUDE_CONFIG_DIR under `home`, telemetry and other traffic
// off, the fake server as the model service with a made-up key.
std::map<std::string, std::string> claude_cli_env(const std::filesystem::path& home, const FakeModelServer& model);

// The installed Codex CLI of tests/harness, and whether it is there.
std::string codex_cli_path();
bool codex_cli_available();

// HOME and CODEX_HOME under `home`, with a config.toml there whose model
// provider is the fake server (responses API, no retries, no update check,
// no plugins: nothing reaches the network), and the provider's key variable.
std::map<std::string, std::string> codex_cli_env(const std::filesystem::path& home, const FakeModelServer& model);

}  // namespace quorrin::test_support
