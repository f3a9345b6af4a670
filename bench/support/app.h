// What the C++ benches that measure through the app share: one call over
// the page's IPC as the page sends it, and the engine and app they start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bench/support/bench.h"
#include "platform/process.h"
#include "tests/support/engine_process.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::bench {

using test_support::Page;

// One call over the page's IPC to `cmd` (its key as the URL carries it):
// (passed, the answer's body or why there was none).
inline std::pair<bool, std::string> invoke(const Page& p, std::string_view cmd, std::string_view body) {
  using namespace std::chrono_literals;
  std::string host = "127.0.0.1:" + std::to_string(p.port);
  std::string req = "POST /ipc/" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nx-quorrin-key: " + p.key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  auto a = test_support::http_exchange(test_support::Endpoint::tcp(p.port), req, 30s);
  if (!a) return {false, a.error()};
  return {a->raw.find("x-quorrin-ipc: ok") != std::string::npos, a->body};
}

// The engine a bench measures through: `binary` serving on the loopback
// `port` with its folder in root/engine, its token read from `token_file`
// (never in its environment or command line), its output in
// root/engine.log; once it answers its health check.
inline std::expected<test_support::EngineProcess, std::string> engine_start(
    const std::string& binary, const std::filesystem::path& root, uint16_t port, const std::filesystem::path& token_file,
    std::map<std::string, std::string> env = {}) {
  env["QUORRIN_TILLERD_TOKEN_FILE"] = token_file.string();
  auto engine = test_support::EngineProcess::start(
      binary, {{"serve", "--port", std::to_string(port), "--engine-dir", (root / "engine").string()}, env, {"QUORRIN_TILLERD_TOKEN"}},
      root / "engine.log");
  if (!engine) return std::unexpected(engine.error());
  if (!engine->wait_healthy(test_support::Endpoint::tcp(port))) return std::unexpected("engine did not start");
  return std::move(*engine);
}

// The app headless on `data`, root/run and `home`, linked to the engine on
// `port` alone (its other slot a port from the kernel, off the fixed ones a
// running app uses), its output in root/app.log.
inline std::expected<platform::Child, std::string> app_start_linked(
    const std::string& binary, const std::filesystem::path& root, const std::filesystem::path& data,
    const std::filesystem::path& home, uint16_t port, const std::filesystem::path& token_file) {
  platform::Command c{binary, {}};
  c.env = {{"XDG_DATA_HOME", data.string()}, {"XDG_RUNTIME_DIR", (root / "run").string()}, {"HOME", home.string()},
           {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
           {"QUORRIN_TEST_ENGINE_PORTS", std::to_string(port) + "," + std::to_string(test_support::free_loopback_port())},
           {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()},
           // The browser MCP listener on a port from the kernel, off a running app's.
           {"QUORRIN_TEST_BROWSER_MCP_PORT", "0"}};
  int out = ::open((root / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto app = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::from_fd(out), platform::Stdio::from_fd(out));
  ::close(out);
  if (!app) return std::unexpected(app.error().message());
  return std::move(*app);
}

// The app linked to the engine on `port` (app_start_linked), its page once
// the link is ready, and the page's event socket. The app is ended with it
// as the user's Quit ends it (SIGTERM, so it closes its webviews' Chromium
// and waits for them), and only once it has exited may the bench remove
// the folders it wrote in; killed only when it did not end in time.
struct LinkedApp {
  platform::Child app;
  Page page;
  std::unique_ptr<test_support::WsClient> events;

  LinkedApp(platform::Child a, Page p, std::unique_ptr<test_support::WsClient> e)
      : app(std::move(a)), page(std::move(p)), events(std::move(e)) {}
  LinkedApp(LinkedApp&&) = default;
  LinkedApp& operator=(LinkedApp&&) = delete;
  ~LinkedApp() { end(); }

  void end() {
    using namespace std::chrono_literals;
    events.reset();
    if (app.pid() <= 0) return;
    // Exited already, or reaped elsewhere: its id may name another process now.
    if (auto st = app.try_wait(); !st || *st) return;
    ::kill(app.pid(), SIGTERM);
    if (auto st = app.wait_for(30s); st && *st) return;
    app.terminate();
    (void)app.wait_for(10s);
  }
};
inline std::expected<LinkedApp, std::string> linked_app_open(const std::string& binary, const std::filesystem::path& root,
                                                            const std::filesystem::path& data,
                                                            const std::filesystem::path& home, uint16_t port,
                                                            const std::filesystem::path& token_file) {
  using namespace std::chrono_literals;
  auto app = app_start_linked(binary, root, data, home, port, token_file);
  if (!app) return std::unexpected(app.error());
  // Held from here, so an app that never became ready is ended too.
  LinkedApp linked(std::move(*app), Page{}, nullptr);
  auto found = test_support::page_find(test_support::app_url_file(root / "run"), 30s);
  if (!found) return std::unexpected("no page address");
  linked.page = *found;
  for (auto until = Clock::now() + 30s;
       Clock::now() < until && invoke(*found, "plugin:agents%7Cgui_tillerd_status", "{}").second.find(R"("kind":"ready")") == std::string::npos;)
    std::this_thread::sleep_for(50ms);
  auto events = test_support::page_events_open(*found);
  if (!events) return std::unexpected(events.error());
  linked.events = std::move(*events);
  return linked;
}

}  // namespace quorrin::bench
