// The engine link's receiving rate and round trip against a bare reader,
// in one run over one real tillerd. The engine streams 20,000 events of
// 1 KiB from the fake harness (on SIGUSR1, so the clock starts with the
// stream); the link takes them through its reader, pump, decoder and
// dispatcher to a counting UI handler. Beside it, two bare readers take
// the same kind of stream with no decoding, a substring test per frame:
// a blocking Beast WebSocket stream read in a tight loop into one buffer,
// and the fastest raw-socket reader (bench/raw_ws_client.h: large reads,
// frames cut in place). A baseline counts only when it got every event:
// the engine drops events for a reader that falls behind, and a reader
// that lost some did less work than the link; a lossy round is said so and
// left out of the median. Then the ping round trip: through the link (a
// ping whose pong settles a barrier and reaches the send-outcome handler)
// and through the bare Beast client. Goals: the link's rate at least 0.8x
// the fastest raw-socket reader's; its round trip within 1.1x the bare
// client's. Rounds alternate; medians are reported with their spread.
//
// Usage: link_bench [events, default 20000] [rounds, default 3]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/tillerd_io/writers.h"
#include "bench/raw_ws_client.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin;
using namespace quorrin::engine_link;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

const std::string kToken = "link-bench-token";

struct Rig {
  test_support::TempDir dir{"quorrin-link-bench"};
  uint16_t port = test_support::free_loopback_port();
  std::optional<test_support::EngineProcess> engine;
  int scenarios = 0;

  bool start() {
    std::filesystem::create_directories(dir / "work");
    std::vector<std::string> args{"serve", "--port", std::to_string(port), "--engine-dir", (dir / "e").string()};
    auto p = test_support::EngineProcess::start(TILLERD_BIN, {args, {{"QUORRIN_TILLERD_TOKEN", kToken}}, {}},
                                                dir / "out.log");
    if (!p) return false;
    engine.emplace(std::move(*p));
    return engine->wait_healthy(test_support::Endpoint::tcp(port));
  }
  protocol::client::Spawn spawn(uint64_t events) {
    auto path = dir / ("scenario-" + std::to_string(++scenarios));
    std::ofstream(path) << "start\n  emit {\"type\":\"bench-ready\"}\nsignal USR1\n  flood " << events
                        << " 1024\n  emit {\"type\":\"bench-end\"}\neof\n  exit 0\n";
    protocol::client::Spawn s;
    s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", path.string()};
    s.cwd = (dir / "work").string();
    return s;
  }
};

// The link's side: a client, its connection and its I/O thread.
struct Link {
  testing::RecordingServices svc;
  ClientRef c = engine_client_new();
  std::thread io;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t floods = 0;
  bool ready = false, ended = false, ponged = false;
  Clock::time_point ponged_at;
  uint32_t pid = 0;

  bool open(uint16_t port) {
    svc.record_forwards = false;
    svc.on_forward = [this](std::string_view, const protocol::ServerMsg& m) {
      if (const auto* s = std::get_if<protocol::server::Spawned>(&m)) {
        std::lock_guard g(mu);
        pid = s->pid;
        return;
      }
      const auto* ev = std::get_if<protocol::server::Event>(&m);
      if (!ev || !ev->payload->is_object()) return;
      std::string_view t = ev->payload->get_object().at("type").as_string();
      std::lock_guard g(mu);
      // A count only: the waiter waits for readiness and the end, and a
      // wake-up per event would be the benchmark's cost, not the link's.
      if (t == "flood") {
        ++floods;
        return;
      }
      if (t == "bench-ready") ready = true;
      else if (t == "bench-end") ended = true;
      cv.notify_all();
    };
    svc.on_send_outcome = [this](std::string_view, std::string_view, bool) {
      auto now = Clock::now();  // where the link has handled the pong
      std::lock_guard g(mu);
      ponged = true;
      ponged_at = now;
      cv.notify_all();
    };
    auto conn = engine_link_connect(LocalEndpoint{port}, kToken, ConnectContext{});
    if (!conn) return false;
    engine_link_attach_connection(*c, *conn);
    if (engine_link_send(*c, std::nullopt, engine_link_hello_main())) return false;
    io = std::thread([this, conn = *conn] { engine_link_io_run(svc, c, conn); });
    return svc.wait_note("status ready", 10s) == "status ready";
  }
  ~Link() {
    engine_link_shutdown(*c);
    if (io.joinable()) io.join();
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = 60s) {
    std::unique_lock g(mu);
    return cv.wait_for(g, limit, pred);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median and the spread of the runs that counted (a lossy one is < 0).
std::string figure(std::vector<double> v, double* med) {
  std::erase_if(v, [](double x) { return x <= 0; });
  std::sort(v.begin(), v.end());
  *med = median(v);
  char b[96];
  if (v.empty()) return "no lossless run";
  std::snprintf(b, sizeof b, "%10.0f events/s (%.0f-%.0f, %zu runs)", *med, v.front(), v.back(), v.size());
  return b;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Events per second through the link; 0 on failure.
double link_rate(Rig& rig, Link& l, uint64_t events, int round) {
  std::string agent = "link-" + std::to_string(round);
  {
    std::lock_guard g(l.mu);
    l.floods = 0;
    l.ready = l.ended = false;
    l.pid = 0;
  }
  engine_link_ui_follow(*l.c, agent, true);
  if (engine_link_send(*l.c, agent, protocol::client::Subscribe{})) return 0;
  if (engine_link_send(*l.c, agent, rig.spawn(events))) return 0;
  if (!l.wait([&] { return l.ready && l.pid != 0; })) return 0;
  auto t0 = Clock::now();
  ::kill(static_cast<pid_t>(l.pid), SIGUSR1);
  if (!l.wait([&] { return l.ended; })) return 0;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  uint64_t n;
  {
    std::lock_guard g(l.mu);
    n = l.floods;
  }
  (void)engine_link_send(*l.c, agent, protocol::client::Release{});
  if (n != events) std::fprintf(stderr, "link round %d: %llu of %llu events\n", round, (unsigned long long)n, (unsigned long long)events);
  return static_cast<double>(n) / secs;
}

// Reads frames with `read` (a frame's text, empty at the end) until the
// end record; the flood events counted. The spawn and its readiness go
// through `send`/`read` too.
template <class Send, class Read>
double bare_stream_rate(Rig& rig, uint64_t events, const std::string& agent, const char* what, Send&& send,
                        Read&& read) {
  send(test_support::envelope(R"({"type":"subscribe"})", agent));
  send(tillerd_io::engine_envelope_agent_serialize({2, agent, rig.spawn(events)}).value());
  int64_t pid = 0;
  bool ready = false;
  while (!(ready && pid)) {
    std::string f = read();
    if (f.empty()) return 0;
    boost::system::error_code ec;
    auto v = bj::parse(f, ec);
    if (ec) continue;
    if (test_support::msg_type(v) == "spawned") pid = v.at("msg").at("pid").to_number<int64_t>();
    if (auto* p = test_support::payload_of(v); p && p->at("type") == "bench-ready") ready = true;
  }
  auto t0 = Clock::now();
  ::kill(static_cast<pid_t>(pid), SIGUSR1);
  uint64_t n = 0;
  for (;;) {
    std::string f = read();
    if (f.empty()) return 0;
    if (f.find("\"bench-end\"") != std::string::npos) break;
    if (f.find("\"type\":\"flood\"") != std::string::npos) ++n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  send(test_support::envelope(R"({"type":"release"})", agent));
  if (n != events) {
    std::fprintf(stderr, "%s: %llu of %llu events: lossy, left out\n", what, (unsigned long long)n,
                 (unsigned long long)events);
    return -1;
  }
  return static_cast<double>(n) / secs;
}

// A blocking Beast WebSocket stream, read in a tight loop into one buffer.
double beast_rate(Rig& rig, uint64_t events, int round) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), rig.port}, ec);
  if (ec) return 0;
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "Bearer " + kToken);
  }));
  ws.handshake("127.0.0.1", "/ws", ec);
  if (ec) return 0;
  ws.read_message_max(64u << 20);
  boost::beast::flat_buffer buf;
  auto send = [&](const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text), ec);
  };
  auto read = [&]() -> std::string {
    buf.clear();
    ws.read(buf, ec);
    if (ec) return {};
    return boost::beast::buffers_to_string(buf.data());
  };
  std::string hello = test_support::envelope(
      R"({"type":"hello","protocolVersion":2,"clientVersion":"bench","clientRunId":"beast-)" + std::to_string(round) +
      R"(","clientLabel":"bare","capabilities":[]})");
  send(hello);
  for (;;) {
    std::string f = read();
    if (f.empty()) return 0;
    if (f.find("\"welcome\"") != std::string::npos) break;
  }
  double r = bare_stream_rate(rig, events, "beast-" + std::to_string(round), "bare Beast reader", send, read);
  ws.close(websocket::close_code::normal, ec);
  return r;
}

// The fastest raw-socket reader.
double raw_rate(Rig& rig, uint64_t events, int round) {
  auto c = quorrin::bench::RawWsClient::connect(test_support::Endpoint::tcp(rig.port), kToken);
  if (!c || !c->hello("raw", "raw-" + std::to_string(round))) return 0;
  return bare_stream_rate(
      rig, events, "raw-" + std::to_string(round), "raw-socket reader", [&](const std::string& t) { c->send_text(t); },
      [&]() -> std::string { return c->read_frame(30s).value_or(std::string()); });
}

// Median ping round trip in microseconds over `n` pings.
double link_rtt_us(Link& l, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    uint64_t gen = l.c->generation.load();
    l.c->pending_barriers->with([&](auto& q) { q.push_back(BarrierEntry{"rtt", "p", gen, false, false}); });
    {
      std::lock_guard g(l.mu);
      l.ponged = false;
    }
    auto t0 = Clock::now();
    if (engine_link_send(*l.c, "rtt", protocol::client::Ping{})) return 0;
    if (!l.wait([&] { return l.ponged; }, 5s)) return 0;
    std::lock_guard g(l.mu);
    us.push_back(std::chrono::duration<double, std::micro>(l.ponged_at - t0).count());
  }
  return median(us);
}

double bare_rtt_us(Rig& rig, int n) {
  auto c = test_support::WsClient::connect(test_support::Endpoint::tcp(rig.port), kToken);
  if (!c || !(*c)->hello("bare-rtt")) return 0;
  std::string ping = test_support::envelope(R"({"type":"ping"})", "rtt");
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    (*c)->send_text(ping);
    auto f = (*c)->read_frame(5s);
    if (!f) return 0;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(us);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  quorrin::log::set_sink([](std::string_view) {});
  Rig rig;
  if (!rig.start()) {
    std::fprintf(stderr, "engine did not start\n");
    return 1;
  }
  Link link;
  if (!link.open(rig.port)) {
    std::fprintf(stderr, "link did not connect\n");
    return 1;
  }
  std::vector<double> lr, br, rr;
  for (int r = 0; r < rounds; ++r) {
    br.push_back(beast_rate(rig, events, r));
    rr.push_back(raw_rate(rig, events, r));
    lr.push_back(link_rate(rig, link, events, r));
  }
  std::vector<double> bare_rtts, link_rtts;
  for (int r = 0; r < rounds; ++r) {
    bare_rtts.push_back(bare_rtt_us(rig, 2000));
    link_rtts.push_back(link_rtt_us(link, 2000));
  }
  double l = 0, b = 0, raw = 0;
  std::string lf = figure(lr, &l), bf = figure(br, &b), rf = figure(rr, &raw);
  std::sort(bare_rtts.begin(), bare_rtts.end());
  std::sort(link_rtts.begin(), link_rtts.end());
  double bare_rtt = median(bare_rtts), link_rtt = median(link_rtts);
  std::printf("events of 1 KiB per run: %llu, rounds: %d, load %s\n", (unsigned long long)events, rounds,
              loadavg().c_str());
  std::printf("raw-socket reader:  %s\n", rf.c_str());
  std::printf("bare Beast reader:  %s\n", bf.c_str());
  std::printf("engine link:        %s  (%.2fx the raw-socket reader, goal >= 0.80x %s; %.2fx the Beast reader)\n",
              lf.c_str(), raw > 0 ? l / raw : 0, raw > 0 && l / raw >= 0.8 ? "met" : "MISSED", b > 0 ? l / b : 0);
  std::printf("ping round trip, median of %d medians: bare %.1f us (%.1f-%.1f), link %.1f us (%.1f-%.1f)  "
              "(%.2fx; goal <= 1.10x %s); load %s\n",
              rounds, bare_rtt, bare_rtts.front(), bare_rtts.back(), link_rtt, link_rtts.front(), link_rtts.back(),
              bare_rtt > 0 ? link_rtt / bare_rtt : 0, bare_rtt > 0 && link_rtt / bare_rtt <= 1.1 ? "met" : "MISSED",
              loadavg().c_str());
  return 0;
}
