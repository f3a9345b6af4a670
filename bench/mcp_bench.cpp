// Browser tool calls through the real tillerd: 1,000 tools/call round trips,
// each a fresh HTTP POST to the agent's MCP endpoint (as an MCP client over
// HTTP makes them), relayed as browserCall to an app connection that answers
// at once with browserResult. Baseline in the same run: the floor relay
// below (the same trips between threads with no logic), 1,000 POSTs of the
// same body on a fresh connection each. Prints p50 and p99 of each road and
// the ratio of the p50s (goal: at most 1.5x the floor relay); a plain Beast
// HTTP echo is printed beside it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ws_client.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using namespace quorrin::test_support;
using namespace std::chrono_literals;

namespace {

// The engine under test: the one built beside the bench, or another build's
// (QUORRIN_BENCH_TILLERD) so two builds can be measured in turn by one bench.
std::string bench_engine() {
  const char* e = std::getenv("QUORRIN_BENCH_TILLERD");
  return e && *e ? std::string(e) : std::string(TILLERD_BIN);
}

constexpr int kCalls = 1000;
const std::string kToken = "mcp-bench-token-0123456789";
const std::string kBody =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})";

// One POST on a fresh connection; true when a 200 came back.
bool post(uint16_t port, const std::string& path, const std::string& token, const std::string& body = kBody) {
  int fd = loopback_connect(port);
  if (fd < 0) return false;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " + token +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in = recv_to_end(fd);
  ::close(fd);
  return in.starts_with("HTTP/1.1 200");
}

struct Stats {
  double p50_us = 0, p99_us = 0;
  int failed = 0;
};

Stats measure(const std::function<bool()>& one) {
  std::vector<double> us;
  Stats s;
  for (int i = 0; i < 50; ++i) one();  // warm up
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    if (!one()) ++s.failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[us.size() * 99 / 100];
  return s;
}

// A plain HTTP echo on Beast: every request answered with its own body.
class Echo {
 public:
  Echo() : acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) continue;
        beast::flat_buffer b;
        http::request<http::string_body> req;
        http::read(s, b, req, ec);
        if (ec) continue;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = req.body();
        res.prepare_payload();
        http::write(s, res, ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    post(port_, "/", "");
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor of a relayed call: the same four trips between threads as the
// engine's road (the caller to the endpoint, the endpoint to the app, the
// app back, the answer to the caller) with no logic at all. An HTTP front
// on Beast hands each body as one line over a loopback socket to an
// answering thread, which sends one line back; the front answers with it.
// The echo above takes two of these trips, so it is no floor for this road.
class FloorRelay {
 public:
  FloorRelay() : acc_(io_, {asio::ip::address_v4::loopback(), 0}), link_acc_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acc_.local_endpoint().port();
    app_ = std::thread([this, link_port = link_acc_.local_endpoint().port()] {
      int fd = loopback_connect(link_port);
      int nodelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      std::string in;
      char buf[8192];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
          static const std::string answer =
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"tab 1"}]}})" "\n";
          (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    });
    link_acc_.accept(link_);
    int one = 1;
    ::setsockopt(link_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    front_ = std::thread([this] {
      std::string pending;
      while (!stop_) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) continue;
        beast::flat_buffer b;
        http::request<http::string_body> req;
        http::read(s, b, req, ec);
        if (ec) continue;
        std::string line = req.body() + "\n";
        asio::write(link_, asio::buffer(line), ec);
        size_t nl;
        while ((nl = pending.find('\n')) == std::string::npos) {
          char buf[8192];
          size_t n = link_.read_some(asio::buffer(buf), ec);
          if (ec) break;
          pending.append(buf, n);
        }
        if (nl == std::string::npos) continue;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        res.prepare_payload();
        http::write(s, res, ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
    });
  }
  ~FloorRelay() {
    stop_ = true;
    post(port_, "/", "");
    front_.join();
    boost::system::error_code ec;
    link_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    app_.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  asio::ip::tcp::acceptor link_acc_;
  asio::ip::tcp::socket link_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread app_, front_;
};

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string l;
  std::getline(f, l);
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  // --profile ROAD N: only N requests of one road (relay, ping or health),
  // with the engine's pid printed first, for a profiler attached to it.
  const std::string profile_road = argc > 3 && std::string(argv[1]) == "--profile" ? argv[2] : "";
  const int profile_n = profile_road.empty() ? 0 : std::atoi(argv[3]);
  TempDir dir("mcp-bench");
  std::vector<std::string> args{"serve", "--port", "0", "--engine-dir", (dir / "e").string()};
  auto p = EngineProcess::start(bench_engine(), {args, {{"QUORRIN_TILLERD_TOKEN", kToken}}, {"QUORRIN_TILLERD_TOKEN_FILE"}},
                                dir / "out.log");
  if (!p) return std::fprintf(stderr, "start: %s\n", p.error().c_str()), 1;
  auto ep = p->wait_serving(dir / "e" / "logs" / "engine.log");
  if (!ep) return std::fprintf(stderr, "serving: %s\n", ep.error().c_str()), 1;
  WsClient::Options o;
  o.token = kToken;
  auto app = WsClient::connect(*ep, o);
  if (!app || !(*app)->hello("Desk", "run-bench", {"browserRelay"})) return std::fprintf(stderr, "no app\n"), 1;
  WsClient& ws = **app;
  std::ofstream(dir / "scenario") << "start\n  emit {\"type\":\"relay\",\"token\":${@env:QUORRIN_BROWSER_MCP_TOKEN}}\n"
                                     "on json type=user\n  emit {\"type\":\"seen\"}\neof\n  exit 0\n";
  ws.send_text(envelope(R"({"type":"subscribe"})", "ag"));
  bj::object spawn{{"type", "spawn"}, {"cwd", dir.path().string()}, {"browserRelay", true},
                   {"argv", bj::array{QUORRIN_FAKE_HARNESS, "--scenario", (dir / "scenario").string()}}};
  ws.send_text(envelope(bj::serialize(spawn), "ag"));
  auto payload_is = [](std::string_view t) {
    return [t](const bj::value& v) {
      const bj::object* pl = payload_of(v);
      return pl && pl->contains("type") && pl->at("type") == bj::string_view(t);
    };
  };
  auto relay = ws.read_until(payload_is("relay"), 10s);
  if (!relay) return std::fprintf(stderr, "no child\n"), 1;
  std::string token(payload_of(*relay)->at("token").as_string());
  ws.send_text(envelope(R"({"type":"userMessage","content":"go"})", "ag"));
  if (!ws.read_until(payload_is("seen"), 10s)) return std::fprintf(stderr, "no user message\n"), 1;

  // The app: answers every call at once, from its own thread.
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      auto v = ws.read_json(200ms);
      if (!v || !v->is_object()) continue;
      const bj::value* m = v->as_object().if_contains("msg");
      if (!m || !m->is_object() || !m->as_object().contains("type") || m->at("type") != "browserCall") continue;
      bj::object res{{"jsonrpc", "2.0"}, {"id", m->at("request").at("id")},
                     {"result", bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", "tab 1"}}}}}}};
      bj::object r{{"type", "browserResult"}, {"callId", m->at("callId")}, {"response", res}};
      ws.send_text(envelope(bj::serialize(r)));
    }
  });
  if (!profile_road.empty()) {
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    std::printf("tillerd pid %d\n", static_cast<int>(p->pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
    int failed = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < profile_n; ++i) {
      bool ok = profile_road == "relay"  ? post(ep->port, "/mcp/ag", token)
                : profile_road == "ping" ? post(ep->port, "/mcp/ag", token, ping)
                                         : post(ep->port, "/health", token, ping);
      if (!ok) ++failed;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / std::max(profile_n, 1);
    std::printf("%s: %d requests, mean %.0f us, failed %d\n", profile_road.c_str(), profile_n, us, failed);
    done = true;
    answering.join();
    return 0;
  }
  std::string before = load();
  Stats relayed = measure([&] { return post(ep->port, "/mcp/ag", token); });
  const std::string list = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  Stats local = measure([&] { return post(ep->port, "/mcp/ag", token, list); });
  // The engine's own plain answer, for what its connection path costs without MCP.
  Stats health = measure([&] { return post(ep->port, "/health", token, list); });
  Echo echo;
  Stats plain = measure([&] { return post(echo.port(), "/echo", "x"); });
  FloorRelay floor;
  Stats floored = measure([&] { return post(floor.port(), "/mcp", "x"); });
  done = true;
  answering.join();
  std::printf("loadavg before: %s\nloadavg after:  %s\n", before.c_str(), load().c_str());
  std::printf("mcp tools/call via relay: p50 %.0f us  p99 %.0f us  failed %d of %d\n", relayed.p50_us, relayed.p99_us,
              relayed.failed, kCalls);
  std::printf("mcp ping, answered locally: p50 %.0f us  p99 %.0f us\n", local.p50_us, local.p99_us);
  std::printf("engine /health (no MCP):   p50 %.0f us  p99 %.0f us\n", health.p50_us, health.p99_us);
  std::printf("plain beast POST echo:    p50 %.0f us  p99 %.0f us  failed %d of %d\n", plain.p50_us, plain.p99_us,
              plain.failed, kCalls);
  std::printf("floor relay (no logic):   p50 %.0f us  p99 %.0f us  failed %d of %d\n", floored.p50_us,
              floored.p99_us, floored.failed, kCalls);
  std::printf("p50 over the floor relay %.2fx; the floor over the echo %.2fx\n", relayed.p50_us / floored.p50_us,
              floored.p50_us / plain.p50_us);
  double ratio = relayed.p50_us / floored.p50_us;
  // Failed calls end early and would look fast: such a run measures nothing.
  const bool valid = relayed.failed == 0 && plain.failed == 0 && floored.failed == 0;
  std::printf("p50 ratio over the floor relay %.2fx (goal: within 1.5x) %s; over the echo %.2fx\n", ratio,
              !valid ? "INVALID: calls failed" : ratio <= 1.5 ? "met" : "MISSED", relayed.p50_us / plain.p50_us);
  return valid ? 0 : 1;
}
