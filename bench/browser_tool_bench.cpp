// browser_tool_bench: an agent's browser tools over the whole road, the real
// tillerd's MCP endpoint, its relay to the real quorrin and the app's own
// Chromium tab on a loopback page, against a bare DevTools client doing the
// same on a Chromium of its own.
//  - A click and a text read: tools/call browser_click and browser_read,
//    each POSTed on a fresh connection with the agent's token as Claude Code
//    sends them, 1,000 times each, against the bare client's
//    Runtime.evaluate of the button's click() and of the body's innerText
//    (goal: p50 at most 2x).
//  - Captures: browser_screenshot of the parked 1280 x 800 tab, calls a
//    second, against a bare Page.captureScreenshot loop at 1280 x 800
//    (goal: at least 0.5x).
//  - Navigations: browser_navigate to a local page until its answer,
//    against the bare client's Page.navigate to the same page until its
//    Page.loadEventFired (Page.enable'd once beforehand), the two roads
//    taking turns; two pages with one title, one after the other, so each
//    call is a new document whose title is the last one's (goal: p50 at
//    most 1.5x).
// The agent is a bare chat agent whose harness is the fake harness behind a
// "claude" on PATH: what is measured is the road, not a CLI. The harness
// leaves the token the engine gave it in a file of the bench's own folder.
//
//   browser_tool_bench [calls] [captures] [navigations]   (default 1000, 40 and 60)
// QUORRIN_BENCH_QUORRIN names another build's quorrin to measure instead.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "bench/support/app.h"
#include "bench/support/bench.h"
#include "platform/shell/chromium_browser.h"
#include "tests/support/page_server.h"
#include "tests/support/raw_socket.h"

namespace {

namespace bj = boost::json;
namespace ts = quorrin::test_support;
namespace sh = quorrin::platform::shell;
using namespace std::chrono_literals;
using quorrin::bench::Clock;
using quorrin::bench::invoke;
using quorrin::bench::ms_since;

const std::string kToken = "browser-tool-bench-token-0123";
constexpr const char* kPage =
    "<!doctype html><title>bench</title><p id=\"t\">count 0</p><p>A loopback page the tools act on.</p>"
    "<button onclick=\"document.getElementById('t').textContent = 'count ' + (window.n = (window.n || 0) + 1)\">Go</button>";

// One tools/call as Claude Code POSTs it, on a fresh connection: the body of
// a 200, or none.
std::optional<std::string> tool_call(uint16_t port, const std::string& agent, const std::string& token, int id,
                                     const std::string& name, const bj::object& args) {
  const std::string body = bj::serialize(bj::object{{"method", "tools/call"},
                                                    {"params", bj::object{{"name", name}, {"arguments", args}}},
                                                    {"jsonrpc", "2.0"},
                                                    {"id", id}});
  int fd = ts::loopback_connect(port, std::chrono::seconds(30));
  if (fd < 0) return std::nullopt;
  const std::string req = "POST /mcp/" + agent + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                          "Authorization: Bearer " + token + "\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in = ts::recv_to_end(fd);
  ::close(fd);
  if (!in.starts_with("HTTP/1.1 200")) return std::nullopt;
  size_t at = in.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : in.substr(at + 4);
}

// The result's first text, or none when the call failed or was an error.
std::optional<std::string> result_text(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::value* r = v.as_object().if_contains("result");
  if (!r || !r->is_object()) return std::nullopt;
  const bj::value* e = r->as_object().if_contains("isError");
  if (e && e->is_bool() && e->get_bool()) return std::nullopt;
  for (const auto& c : r->at("content").as_array())
    if (c.at("type") == "text") return std::string(c.at("text").as_string());
  return std::string();
}

// The bare client: one Chromium of its own, one page attached at 1280 x 800.
struct Bare {
  std::unique_ptr<sh::ChromiumProcess> proc;
  std::string session;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t loads = 0;  // the page's load events so far

  explicit Bare(const std::filesystem::path& dir, const std::string& url) {
    auto p = sh::ChromiumProcess::launch(sh::ChromiumLaunch{"/usr/bin/chromium", dir, {}});
    if (!p) throw std::runtime_error(p.error());
    proc = std::move(*p);
    proc->pipe().start(
        [this](sh::DevToolsEvent& e) {
          if (e.method != "Page.loadEventFired") return;
          {
            std::lock_guard lk(mu);
            ++loads;
          }
          cv.notify_all();
        },
        [](const std::string&) {});
    auto c = proc->pipe().call_wait("Target.createTarget", {{"url", "about:blank"}}, {}, 10s);
    auto a = proc->pipe().call_wait("Target.attachToTarget", {{"targetId", c->at("targetId")}, {"flatten", true}}, {}, 10s);
    session = a->at("sessionId").as_string().c_str();
    call("Emulation.setDeviceMetricsOverride", {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}});
    call("Page.enable", {});
    call("Page.navigate", {{"url", url}});
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (eval("document.readyState") == "complete" && eval("document.title") == "bench") break;
  }
  sh::DevToolsReply call(std::string_view method, bj::object params) {
    return proc->pipe().call_wait(method, std::move(params), session, 10s);
  }
  // Page.navigate to `url`, until its load event: false when none came.
  bool navigate(const std::string& url) {
    uint64_t before;
    {
      std::lock_guard lk(mu);
      before = loads;
    }
    if (!call("Page.navigate", {{"url", url}})) return false;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 15s, [&] { return loads != before; });
  }
  std::string eval(const std::string& expr) {
    auto r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
    if (!r) return {};
    const bj::value* v = r->as_object().at("result").as_object().if_contains("value");
    return v && v->is_string() ? std::string(v->as_string()) : v ? bj::serialize(*v) : std::string();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int captures = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  const int navigations = argc > 3 ? std::max(2, std::atoi(argv[3])) : 60;
  ts::TempDir root("quorrin-browser-tool-bench");
  auto data = root / "data";
  auto home = root / "home";
  auto proj = root / "proj";
  auto bin = root / "bin";
  for (const auto& d : {data / "quorrin/apps/agents", proj, bin, home}) std::filesystem::create_directories(d);
  ::mkdir((root / "run").c_str(), 0700);
  auto token = data / "quorrin/apps/agents/tillerd-token";
  std::ofstream(token) << kToken;
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto agent_token = root / "agent-token";
  {
    std::ofstream(bin / "claude") << "#!/bin/sh\numask 077\nprintf '%s' \"$QUORRIN_BROWSER_MCP_TOKEN\" > '" << agent_token.string()
                                  << "'\nexec " << QUORRIN_FAKE_HARNESS << " --script 'on any\n  sleep 1\n'\n";
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  }
  bj::object agent{{"id", "bench-1"}, {"kind", "claude"}, {"label", "bench"}, {"createdAt", 1}, {"uiMode", "gui"},
                   {"bare", true}, {"model", "opus"}, {"effort", "default"}, {"permissionMode", "default"}, {"portSlot", 0}};
  bj::object doc{{"schemaVersion", 1},
                 {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "p"}, {"path", proj.string()}, {"agents", bj::array{agent}}, {"createdAt", 1}}}}};
  std::ofstream(data / "quorrin/apps/agents/agents.json") << bj::serialize(doc);

  ts::PageServer pages;
  pages.put_html("/bench", kPage);
  const std::string url = pages.url("/bench");
  // Two pages of one title the navigations alternate between.
  pages.put_html("/nav-a", "<!doctype html><title>bench</title><p>page a</p>");
  pages.put_html("/nav-b", "<!doctype html><title>bench</title><p>page b</p>");
  const std::string nav_urls[] = {pages.url("/nav-a"), pages.url("/nav-b")};

  const uint16_t port = ts::free_loopback_port();
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto engine = quorrin::bench::engine_start(TILLERD_BIN, root.path(), port, token, {{"HOME", home.string()}, {"PATH", path}});
  if (!engine) return std::fprintf(stderr, "%s\n", engine.error().c_str()), 1;
  const char* other_app = std::getenv("QUORRIN_BENCH_QUORRIN");
  auto linked = quorrin::bench::linked_app_open(other_app && *other_app ? other_app : QUORRIN_BIN, root.path(), data, home,
                                                port, token);
  if (!linked) return std::fprintf(stderr, "app: %s\n", linked.error().c_str()), 1;
  (void)invoke(linked->page, "plugin:agents%7Cgui_subscribe", R"({"agentId":"bench-1"})");
  auto spawned = invoke(linked->page, "plugin:agents%7Cgui_spawn", R"({"projectId":"p1","agentId":"bench-1"})");
  if (!spawned.first) return std::fprintf(stderr, "spawn: %s\n", spawned.second.c_str()), 1;
  std::string tok;
  for (auto until = Clock::now() + 20s; tok.empty() && Clock::now() < until; std::this_thread::sleep_for(50ms))
    tok = quorrin::fs::read_file(agent_token).value_or("");
  if (tok.empty()) return std::fprintf(stderr, "the harness was given no token\n"), 1;
  // The app that sends the agent's turn drives its browser.
  (void)invoke(linked->page, "plugin:agents%7Cgui_send", R"({"agentId":"bench-1","content":"go","messageId":"m1"})");
  std::this_thread::sleep_for(300ms);

  int id = 1;
  auto nav = result_text(tool_call(port, "bench-1", tok, id++, "browser_navigate", {{"url", url}}));
  if (!nav || nav->find("status=loaded") == std::string::npos) {
    auto raw = tool_call(port, "bench-1", tok, id++, "browser_navigate", {{"url", url}});
    std::fprintf(stderr, "navigate: %s\n%s\n", raw ? raw->c_str() : "no answer",
                 quorrin::fs::read_file(data / "com.quorrin.nightly/logs/vuvudazid.log").value_or("").c_str());
    return 1;
  }
  auto listing = result_text(tool_call(port, "bench-1", tok, id++, "browser_read", {}));
  std::smatch m;
  if (!listing || !std::regex_search(*listing, m, std::regex("\\[(\\d+)\\] button \"Go\"")))
    return std::fprintf(stderr, "read: %s\n", listing ? listing->c_str() : "failed"), 1;
  const int64_t ref = std::stoll(m[1]);

  Bare bare(root / "bare", url);
  if (bare.eval("document.title") != "bench") return std::fprintf(stderr, "the bare page did not load\n"), 1;

  // Each road in turn per block of calls, so load swings fall on both.
  std::vector<double> click, read, bare_click, bare_read;
  int failed = 0;
  const std::string load_before = quorrin::bench::loadavg();
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < calls / 10; ++i) {
      auto t = Clock::now();
      failed += !result_text(tool_call(port, "bench-1", tok, id++, "browser_click", {{"ref", ref}}));
      click.push_back(ms_since(t));
      t = Clock::now();
      auto r = result_text(tool_call(port, "bench-1", tok, id++, "browser_read", {}));
      failed += !r || r->find("count ") == std::string::npos;
      read.push_back(ms_since(t));
      t = Clock::now();
      failed += bare.eval("document.querySelector('button').click(), 1") != "1";
      bare_click.push_back(ms_since(t));
      t = Clock::now();
      failed += bare.eval("document.body.innerText").find("count ") == std::string::npos;
      bare_read.push_back(ms_since(t));
    }
  }
  // Captures a second: the same count each, the road first.
  auto rate = [&](const std::function<bool()>& one) {
    auto t = Clock::now();
    for (int i = 0; i < captures; ++i) failed += !one();
    return captures / quorrin::bench::secs(Clock::now() - t);
  };
  double shots = rate([&] {
    auto body = tool_call(port, "bench-1", tok, id++, "browser_screenshot", {});
    return body && body->find("1280x800 png") != std::string::npos;
  });
  double bare_shots = rate([&] {
    auto r = bare.call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}, {"captureBeyondViewport", false}});
    return r && r->as_object().contains("data");
  });
  // Navigations, the two roads in turn, each to the page the last one did
  // not show.
  std::vector<double> navs, bare_navs;
  for (int i = 0; i < navigations; ++i) {
    const std::string& to = nav_urls[i % 2];
    auto t = Clock::now();
    auto r = result_text(tool_call(port, "bench-1", tok, id++, "browser_navigate", {{"url", to}}));
    navs.push_back(ms_since(t));
    failed += !r || r->find("title=\"bench\" status=loaded") == std::string::npos;
    t = Clock::now();
    failed += !bare.navigate(to);
    bare_navs.push_back(ms_since(t));
  }
  const std::string load_after = quorrin::bench::loadavg();

  using quorrin::bench::p50;
  using quorrin::bench::quantile;
  const double click_x = p50(click) / p50(bare_click), read_x = p50(read) / p50(bare_read), shot_x = shots / bare_shots;
  std::printf("loadavg before: %s\nloadavg after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("browser_click via the relay: p50 %.3f ms  p99 %.3f ms; bare Runtime.evaluate click(): p50 %.3f ms  p99 %.3f ms; %.2fx (goal 2x) %s\n",
              p50(click), quantile(click, 0.99), p50(bare_click), quantile(bare_click, 0.99), click_x, click_x <= 2 ? "met" : "MISSED");
  std::printf("browser_read via the relay:  p50 %.3f ms  p99 %.3f ms; bare Runtime.evaluate innerText: p50 %.3f ms  p99 %.3f ms; %.2fx (goal 2x) %s\n",
              p50(read), quantile(read, 0.99), p50(bare_read), quantile(bare_read, 0.99), read_x, read_x <= 2 ? "met" : "MISSED");
  std::printf("browser_screenshot 1280x800 via the relay: %.1f/s; bare Page.captureScreenshot: %.1f/s; %.2fx (goal 0.5x) %s\n", shots,
              bare_shots, shot_x, shot_x >= 0.5 ? "met" : "MISSED");
  const double nav_x = p50(navs) / p50(bare_navs);
  std::printf("browser_navigate via the relay: p50 %.3f ms  p99 %.3f ms; bare Page.navigate to its load event: p50 %.3f ms  p99 %.3f ms; %.2fx (goal 1.5x) %s\n",
              p50(navs), quantile(navs, 0.99), p50(bare_navs), quantile(bare_navs, 0.99), nav_x, nav_x <= 1.5 ? "met" : "MISSED");
  std::printf("calls failed: %d%s\n", failed, failed ? " (INVALID: a failed call ends early)" : "");
  return failed ? 1 : 0;
}
