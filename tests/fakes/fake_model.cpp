/*
 * Runs a scripted model server as a node child process and prepares the environments that point
 * two command line tools at it. Scenario, request log and child share one temporary directory. The
 * constructor writes the scenario, spawns the server and learns the port from its stdout; that
 * port then feeds base_url(), which both environment builders embed. Construct the server and
 * check ok() before building an environment, because a failed start leaves the port at 0.
 */
#include "tests/fakes/fake_model.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json/tape.h"

namespace quorrin::test_support {

namespace {

// The first stdout line within `limit`, or empty.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  // The deadline covers the whole line, so output trickling in without a newline can't extend it.
  // End of stream before a newline gives empty even if some text arrived, and bytes after the
  // newline are dropped.
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check instead of ending the read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

FakeModelServer::FakeModelServer(const std::string& scenario) {
  auto sc = dir_.path() / "scenario.json";
  // The temporary stream closes at the end of this statement, so the scenario is fully written
  // before node starts.
  std::ofstream(sc) << scenario;
  fleet::ProcCommand cmd;
  cmd.program = "node";
  cmd.args = {QUORRIN_FAKE_MODEL_SERVER, "--scenario", sc.string(), "--log", (dir_.path() / "requests.jsonl").string()};
  cmd.in = fleet::Stdio::pipe;
  cmd.out = fleet::Stdio::pipe;
  cmd.err = fleet::Stdio::inherit;
  auto p = fleet::proc_spawn_locked(cmd);
  if (!p) return;
  proc_ = std::move(*p);
  // Held as a member because the open pipe is what keeps the server running.
  in_ = proc_.take_stdin();
  fleet::Fd out = proc_.take_stdout();
  std::string first = read_first_line(out.get(), std::chrono::seconds(20));
  // "listening 41873" gives 41873: the prefix is 10 characters long. Another first line, or none,
  // leaves port_ at 0.
  if (first.rfind("listening ", 0) == 0) port_ = static_cast<uint16_t>(std::stoul(first.substr(10)));
}

FakeModelServer::~FakeModelServer() {
  // This must come before the wait, or the server would have no reason to exit and the full five
  // seconds would pass before the kill.
  in_.reset();  // the server ends at the end of its stdin
  if (proc_.pid() > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto st = proc_.try_wait();
      if (!st || st->has_value()) return;
      ::usleep(5000);
    }
    proc_.kill(SIGKILL);
    (void)proc_.wait();
  }
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<boost::json::value> FakeModelServer::requests() const {
  std::vector<boost::json::value> out;
  std::ifstream in(dir_.path() / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Reads the log afresh on each call and skips lines that don't parse; with no log file the
    // result is empty.
    if (auto v = json::parse_value(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::string claude_cli_path() { return QUORRIN_CLAUDE_CLI; }

bool claude_cli_available() { return ::access(QUORRIN_CLAUDE_CLI, X_OK) == 0; }

std::map<std::string, std::string> claude_cli_env(const std::filesystem::path& home, const FakeModelServer& model) {
  // The CLI's own temporary files (its sockets, its probes) under the home
  // the test gives it, not the machine's /tmp.
  std::error_code ec;
  std::filesystem::create_directories(home / "tmp", ec);
  return {
      {"HOME", home.string()},
      {"TMPDIR", (home / "tmp").string()},
      {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
      {"DISABLE_TELEMETRY", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"ANTHROPIC_BASE_URL", model.base_url()},
      {"ANTHROPIC_API_KEY", "sk-quorrin-fake-model"},
  };
}

std::string codex_cli_path() { return QUORRIN_CODEX_CLI; }

bool codex_cli_available() { return ::access(QUORRIN_CODEX_CLI, X_OK) == 0; }

std::map<std::string, std::string> codex_cli_env(const std::filesystem::path& home, const FakeModelServer& model) {
  std::filesystem::path codex_home = home / ".codex";
  std::filesystem::create_directories(codex_home);
  // The stream is closed when the function returns, so the config is on disk before the caller can
  // start the CLI.
  std::ofstream cfg(codex_home / "config.toml");
  cfg << "model = \"gpt-fake\"\n"
         "model_provider = \"quorrin_fake\"\n"
         "check_for_update_on_startup = false\n"
         "\n[model_providers.quorrin_fake]\n"
         "name = \"quorrin fake\"\n"
         "base_url = \""
      << model.base_url()
      << "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"QUORRIN_FAKE_OPENAI_KEY\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n"
         "\n[features]\n"
         "plugins = false\n";
  // The key variable's name must match env_key in the config above.
  return {
      {"HOME", home.string()},
      {"CODEX_HOME", codex_home.string()},
      {"QUORRIN_FAKE_OPENAI_KEY", "sk-quorrin-fake-model"},
  };
}

}  // namespace quorrin::test_support
