// For end-to-end suites of the app: the real quorrin executable started
// headless in folders of the test's own, its page's address read from the
// address file as the page would have it, calls over the page's IPC and the
// page's event socket. Every app e2e suite reaches quorrin through these.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {

using AppEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Polls `pred` every 20 ms until it holds or `limit` passed; its last answer.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Where one quorrin keeps its files, and how it is started.
struct AppStart {
  std::string binary;              // the quorrin executable
  std::vector<std::string> args;   // its command line after the program
  std::filesystem::path data;      // XDG_DATA_HOME
  std::filesystem::path run;       // XDG_RUNTIME_DIR
  std::filesystem::path home;      // HOME
  std::filesystem::path output;    // its standard output and error, appended
  // Set (or, without a value, removed) after the above: each suite names
  // here the engine its quorrin reaches, or that none is.
  AppEnv env;
};

// Starts quorrin headless (no display) with the start's folders.
inline std::expected<platform::Child, std::string> app_start(const AppStart& s) {
  platform::Command c{s.binary, s.args};
  // Its temporary files (the elevated runs' scripts, the CLIs' sockets) in a
  // folder of the test's own, not the machine's /tmp that other suites share.
  std::error_code ec;
  std::filesystem::create_directories(s.run / "tmp", ec);
  c.env = {{"XDG_DATA_HOME", s.data.string()},
           {"XDG_RUNTIME_DIR", s.run.string()},
           {"HOME", s.home.string()},
           {"TMPDIR", (s.run / "tmp").string()},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt},
           // The runner's own base folders would be every test's: the app
           // and what it runs (a distribution's Rere Doru) take them before
           // HOME.
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_STATE_HOME", std::nullopt},
           {"XDG_CACHE_HOME", std::nullopt},
           // The engine's cap counts every app's harnesses on the machine,
           // other tests' too: not this test's limit.
           {"QUORRIN_MAX_CLAUDE_PROCS", "100000"}};
  // This PC's two engine slots on ports from the kernel rather than the fixed
  // 3044 and 3045, so that the app never probes (or asks to retire) an engine
  // of `make run` or of another suite there. A suite may name its own.
  uint16_t first = free_loopback_port(), second = free_loopback_port();
  while (second == first) second = free_loopback_port();
  c.env.emplace_back("QUORRIN_TEST_ENGINE_PORTS", std::to_string(first) + "," + std::to_string(second));
  // Its browser MCP listener likewise, on a port of the kernel's choice.
  c.env.emplace_back("QUORRIN_TEST_BROWSER_MCP_PORT", "0");
  // Claude Code's built-in release feed and the built-in installer
  // addresses are the vendors': a test asks a port of this machine where
  // nothing answers, unless it serves them.
  const std::string nobody = "127.0.0.1:" + std::to_string(free_loopback_port());
  c.env.emplace_back("QUORRIN_CLAUDE_RELEASE_FEED_URL", "https://" + nobody + "/claude-code-releases/latest");
  c.env.emplace_back("QUORRIN_CLAUDE_INSTALLER_URL", "https://" + nobody + "/install.sh");
  c.env.emplace_back("QUORRIN_NVM_INSTALLER_HOST", nobody);
  for (const auto& e : s.env) c.env.push_back(e);
  // An app that attaches to nothing (port 1) never sees an engine: its store
  // decision, which waits up to 20 s for one, need not wait at all.
  std::optional<std::string> attach, engine_wait;
  for (const auto& [k, v] : c.env) {
    if (k == "QUORRIN_TEST_ENGINE_ATTACH") attach = v;
    if (k == "QUORRIN_TEST_STORE_ENGINE_WAIT_MS") engine_wait = v;
  }
  if (attach == "1" && !engine_wait) c.env.emplace_back("QUORRIN_TEST_STORE_ENGINE_WAIT_MS", "1");
  int out = ::open(s.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::from_fd(out),
                                      platform::Stdio::from_fd(out));
  ::close(out);
  if (!child) return std::unexpected(child.error().message());
  return std::move(*child);
}

// The address file of a quorrin whose runtime folder is `run`.
inline std::filesystem::path app_url_file(const std::filesystem::path& run) {
  return run / "com.quorrin.nightly-window-url";
}
// Its log file under its data folder.
inline std::filesystem::path app_log_file(const std::filesystem::path& data) {
  return data / "com.quorrin.nightly/logs/vuvudazid.log";
}
// A process killed with SIGKILL leaves its event's name behind.
inline void app_names_remove(const std::filesystem::path& run) {
  platform::NamedEvent::remove(run, "Local\\com.quorrin.nightly-show-window");
}

// The page's port and key, as the address file gives them.
struct Page {
  uint16_t port = 0;
  std::string key;
};

// Waits (bounded) for the address file to name a keyed address.
inline std::optional<Page> page_find(const std::filesystem::path& url_file, std::chrono::milliseconds limit = 20s) {
  std::string url;
  if (!wait_for(
          [&] {
            url = ::quorrin::fs::read_file(url_file).value_or("");
            return url.find("#key=") != std::string::npos;
          },
          limit))
    return std::nullopt;
  Page p;
  auto colon = url.find(':', 7);
  p.port = static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  p.key = url.substr(url.find("#key=") + 5);
  while (!p.key.empty() && p.key.back() == '\n') p.key.pop_back();
  return p;
}

// The same, a test failure when no address came.
inline Page page_of(const std::filesystem::path& url_file, std::chrono::milliseconds limit = 20s) {
  auto p = page_find(url_file, limit);
  EXPECT_TRUE(p) << "no page address in " << url_file;
  return p.value_or(Page{});
}

// One call over the page's IPC, as the page sends it: ("ok" | "error" |
// "transport", the answer's body).
// `extra_headers` are whole header lines, each ending in "\r\n".
inline std::pair<std::string, std::string> page_call(const Page& p, std::string_view key, std::string_view body,
                                                     std::chrono::milliseconds timeout = 10s,
                                                     std::string_view type = "application/json",
                                                     std::string_view extra_headers = {},
                                                     const std::function<void()>& written = {}) {
  std::string host = "127.0.0.1:" + std::to_string(p.port);
  std::string encoded;
  for (char c : key) encoded += c == '|' ? std::string("%7C") : std::string(1, c);
  std::string req = "POST /ipc/" + encoded + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nx-quorrin-key: " + p.key + "\r\nContent-Type: " + std::string(type) + "\r\n" +
                    std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + std::string(body);
  auto a = http_exchange(Endpoint::tcp(p.port), req, timeout, written);
  if (!a) return {"transport", a.error()};
  bool ok = a->raw.find("x-quorrin-ipc: ok") != std::string::npos;
  return {ok ? "ok" : "error", a->body};
}

// One agents command over the page's IPC: ("ok" | "error" | "transport",
// the answer's body).
inline std::pair<std::string, std::string> agents_call(const Page& p, std::string_view cmd,
                                                       const boost::json::object& args,
                                                       std::chrono::milliseconds timeout = 30s) {
  return page_call(p, "plugin:agents|" + std::string(cmd), boost::json::serialize(args), timeout);
}

// The page, once the app has set up its plugins: the address is written
// before that, and a call in between is answered "Command … not found".
inline Page page_ready(const std::filesystem::path& url_file) {
  Page p = page_of(url_file);
  wait_for([&] {
    return agents_call(p, "pty_is_alive", {{"sessionKey", "none"}}).second.find("not found") == std::string::npos;
  }, 10s);
  return p;
}

// The page's event socket, as the page opens it.
inline std::expected<std::unique_ptr<WsClient>, std::string> page_events_open(const Page& p) {
  WsClient::Options o;
  o.path = "/events";
  std::string host = "127.0.0.1:" + std::to_string(p.port);
  o.headers = {{"Host", host}, {"Origin", "http://" + host}, {"Sec-WebSocket-Protocol", "quorrin-key." + p.key}};
  return WsClient::connect(Endpoint::tcp(p.port), o);
}

inline std::unique_ptr<WsClient> page_events(const Page& p) {
  auto ws = page_events_open(p);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error());
  return ws ? std::move(*ws) : nullptr;
}

}  // namespace quorrin::test_support
