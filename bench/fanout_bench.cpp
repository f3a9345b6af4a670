// Fan-out of one agent's events to many WebSocket clients, end to end, for
// the real tillerd and, side by side in the same run and with the same load
// driver, for the plain Node.js relay in bench/relay_baseline (spawn the
// harness, split its stdout into lines, parse each, wrap it in the same
// envelope, send it to every subscriber over `ws`). One agent whose harness
// (this program, run with --harness) writes 1 KiB records as fast as its
// stdout takes them, and 1, 8 and 32 clients on loopback subscribed to that
// agent, each reading in a thread of its own; three repetitions each.
// Prints, per run, the events per second delivered to all clients
// together, how many each client lost (both servers drop ordinary events
// for a client that cannot keep up, and say so), the p50 and p99 latency
// from the harness's write of a record to a client's read of it, the
// server's CPU seconds per 100,000 events delivered, and the driver's own
// CPU use (to show it is not the bottleneck); then the medians side by side
// with their ratio, and the resident memory of both servers idle and with
// 10 and 50 idle agents.
//
// Usage: fanout_bench [records per run, default 20000] [--engine <tillerd>]
//        [--reps N] [--no-relay] [--clients K (one K only)] [--no-memory]
//        [--rate R: the harness writes R records a second, not as fast as
//        its pipe takes them]
//
// Flat out, the latency is mostly the backlog ahead of a record: a server
// slower than its clients leaves the backlog in the harness, before the
// stamp, and one faster than a client holds it in its queues and the
// socket buffers, after the stamp. At a rate below both servers' capacity
// (--rate) the latency is that of the path itself.
#include <signal.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/ws_frame.h"
#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin::test_support;
namespace bj = boost::json;
namespace net = quorrin::net;
using Clock = std::chrono::steady_clock;

const std::string kToken = "fanout-bench-token";
constexpr size_t kRecordBytes = 1024;

uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The harness: on SIGUSR1, `count` records of 1 KiB, each stamped with the
// monotonic clock as it is written, then an end record; with a count of 0
// it only says it is ready and idles. With a rate (records per second) it
// writes each record at its time instead of as fast as the pipe takes
// them. Exits when its stdin closes (the server's release), or with its
// server.
int harness_main(uint64_t count, uint64_t rate) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const std::string ready = "{\"type\":\"bench-ready\"}\n";
  write_all(1, ready.data(), ready.size());
  if (count > 0) {
    int sig = 0;
    sigwait(&set, &sig);
    std::string line;
    const uint64_t start = mono_ns();
    for (uint64_t seq = 0; seq < count; ++seq) {
      if (rate > 0) {
        uint64_t due = start + seq * 1000000000ull / rate;
        timespec at{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
      }
      line = "{\"type\":\"bench\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(mono_ns()) +
             ",\"pad\":\"";
      line.append(kRecordBytes - 3 - line.size(), 'x');
      line += "\"}\n";
      if (!write_all(1, line.data(), line.size())) return 1;
    }
    const std::string end = "{\"type\":\"bench-end\"}\n";
    write_all(1, end.data(), end.size());
  }
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

// The load driver's client: a plain blocking socket, the upgrade written by
// hand and server frames parsed straight out of large reads, so one thread
// reads far faster than either server sends (the driver must not be what
// is measured). Frames are base/net's, in the client's role.
class BenchClient {
 public:
  static std::unique_ptr<BenchClient> connect(const Endpoint& ep) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<BenchClient> c(new BenchClient(fd));
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
                      kToken + "\r\n\r\n";
    if (!write_all(fd, req.data(), req.size())) return nullptr;
    size_t head_end;
    while ((head_end = c->in_.find("\r\n\r\n")) == std::string::npos)
      if (!c->fill(std::chrono::seconds(5))) return nullptr;
    if (c->in_.compare(0, 12, "HTTP/1.1 101") != 0) return nullptr;
    c->pos_ = head_end + 4;
    return c;
  }
  ~BenchClient() { ::close(fd_); }

  bool send_text(std::string_view text) {
    std::string f;
    net::ws_frame(f, net::kWsText, text, net::WsRole::client);
    return write_all(fd_, f.data(), f.size());
  }

  // The next text frame's payload; none at the time-out or the end.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto f = take_frame()) {
        if (f->first == 0x1) return std::move(f->second);
        if (f->first == 0x8) return std::nullopt;
        continue;  // pings and the like: the runs are too short to need answers
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }
  std::optional<bj::value> read_json(std::chrono::milliseconds timeout) {
    auto f = read_frame(timeout);
    if (!f) return std::nullopt;
    boost::system::error_code ec;
    auto v = bj::parse(*f, ec);
    if (ec) return std::nullopt;
    return v;
  }
  std::optional<bj::value> read_type(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto v = read_json(left);
      if (!v) return std::nullopt;
      if (msg_type(*v) == type) return v;
    }
  }
  std::optional<bj::value> hello(std::string_view label, std::string_view run_id) {
    bj::object msg;
    msg["type"] = "hello";
    msg["protocolVersion"] = 2;
    msg["clientVersion"] = "bench";
    msg["clientRunId"] = run_id;
    msg["clientLabel"] = label;
    msg["capabilities"] = bj::array{};
    if (!send_text(envelope(bj::serialize(msg)))) return std::nullopt;
    return read_type("welcome");
  }

 private:
  explicit BenchClient(int fd) : fd_(fd) {}

  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, timeout.count())));
    if (r <= 0) return false;
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > (1u << 20)) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    ssize_t n = ::read(fd_, rbuf_.get(), kRead);
    if (n <= 0) return false;
    in_.append(rbuf_.get(), static_cast<size_t>(n));
    return true;
  }

  // One whole frame from what was read, by the client's rules (server
  // frames are not masked); the frame rules the engine keeps are the tests'.
  std::optional<std::pair<int, std::string>> take_frame() {
    net::WsHeaderRead h = net::ws_read_header(std::string_view(in_).substr(pos_), net::WsRole::client);
    if (h.size == 0 || h.fault != net::WsFault::none) return std::nullopt;
    if (in_.size() - pos_ - h.size < h.fh.len) return std::nullopt;
    std::pair<int, std::string> f{h.fh.op, in_.substr(pos_ + h.size, h.fh.len)};
    pos_ += h.size + h.fh.len;
    return f;
  }

  static constexpr size_t kRead = 256 * 1024;
  int fd_;
  std::unique_ptr<char[]> rbuf_{new char[kRead]};
  std::string in_;
  size_t pos_ = 0;
};

struct ClientResult {
  uint64_t received = 0;
  uint64_t lag_notices = 0;
  std::vector<uint64_t> latency_ns;
  Clock::time_point last{};
};

// Reads until the end record, or until nothing came for a second (the end
// record itself may be lost); the stamp is the number after "t":.
void read_client(BenchClient& c, ClientResult& r) {
  r.latency_ns.reserve(1 << 16);
  for (;;) {
    auto f = c.read_frame(r.received == 0 ? std::chrono::seconds(30) : std::chrono::seconds(1));
    if (!f) return;
    uint64_t now = mono_ns();
    // The end record and the lag notices are short; a record's stamp is
    // near its start: no frame is scanned whole.
    if (f->size() < 512) {
      if (f->find("\"bench-end\"") != std::string::npos) {
        r.last = Clock::now();
        return;
      }
      if (f->find("\"lagged\"") != std::string::npos) ++r.lag_notices;
      continue;
    }
    size_t at = std::string_view(*f).substr(0, 256).find("\"t\":");
    if (at == std::string::npos) continue;
    uint64_t t = std::strtoull(f->c_str() + at + 4, nullptr, 10);
    ++r.received;
    r.latency_ns.push_back(now > t ? now - t : 0);
    r.last = Clock::now();
  }
}

double percentile_us(std::vector<uint64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

// A server's CPU time so far (user + system), in seconds.
double process_cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of one process (not its children), in KiB.
uint64_t process_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

double self_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Server {
  std::string name;
  EngineProcess proc;
  Endpoint ep;
};

struct RunFigures {
  double events_per_s = 0;
  double lost_pct = 0;
  uint64_t notices = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_per_100k = 0;     // server CPU seconds per 100,000 events delivered
  double driver_cores = 0;     // the driver's CPU seconds per wall second
};

std::vector<std::unique_ptr<BenchClient>> connect_clients(const Endpoint& ep, int clients) {
  std::vector<std::unique_ptr<BenchClient>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = BenchClient::connect(ep);
    if (!c || !c->hello("bench", "bench-" + std::to_string(i))) return {};
    cs.push_back(std::move(c));
  }
  return cs;
}

// Subscribes `c` to `agent` and spawns this program's harness there; the
// harness's pid once it said it is ready.
std::optional<pid_t> spawn_harness(BenchClient& c, const std::string& agent, const std::string& self, uint64_t count,
                                   uint64_t rate = 0) {
  c.send_text(envelope(R"({"type":"subscribe"})", agent));
  if (!c.read_type("turnIdle")) return std::nullopt;
  bj::object spawn;
  spawn["type"] = "spawn";
  spawn["argv"] = bj::array{self, "--harness", std::to_string(count), std::to_string(rate)};
  spawn["cwd"] = "/";
  c.send_text(envelope(bj::serialize(spawn), agent));
  // The spawn's answer and the harness's first record come in either order.
  std::optional<bj::value> spawned;
  bool ready = false;
  while (!spawned || !ready) {
    auto v = c.read_json(std::chrono::seconds(10));
    if (!v) return std::nullopt;
    if (bj::serialize(*v).find("bench-ready") != std::string::npos) ready = true;
    const auto* msg = v->is_object() ? v->as_object().if_contains("msg") : nullptr;
    const auto* type = msg && msg->is_object() ? msg->as_object().if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "spawned") spawned = std::move(*v);
  }
  return static_cast<pid_t>(spawned->at("msg").at("pid").to_number<int64_t>());
}

std::optional<RunFigures> run(Server& srv, const std::string& self, int clients, uint64_t count, int round,
                              uint64_t rate) {
  std::string agent = "bench-" + std::to_string(round);
  auto fail = [&](const char* what) -> std::optional<RunFigures> {
    std::fprintf(stderr, "%s: %s\n", srv.name.c_str(), what);
    return std::nullopt;
  };
  std::vector<std::unique_ptr<BenchClient>> cs = connect_clients(srv.ep, clients);
  if (cs.empty()) return fail("connect");
  // The first client follows the agent from its spawn and sees it ready;
  // the others subscribe to the running agent (their replay ends with the
  // turn state).
  std::optional<pid_t> pid = spawn_harness(*cs[0], agent, self, count, rate);
  if (!pid) return fail("spawn");
  for (size_t i = 1; i < cs.size(); ++i) {
    cs[i]->send_text(envelope(R"({"type":"subscribe"})", agent));
    if (!cs[i]->read_type("turnIdle")) return fail("subscribe");
  }

  std::vector<ClientResult> results(cs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cs.size(); ++i) threads.emplace_back([&, i] { read_client(*cs[i], results[i]); });
  double cpu0 = process_cpu_s(srv.proc.pid());
  double self0 = self_cpu_s();
  Clock::time_point t0 = Clock::now();
  ::kill(*pid, SIGUSR1);
  for (auto& t : threads) t.join();
  double cpu1 = process_cpu_s(srv.proc.pid());
  double self1 = self_cpu_s();

  uint64_t delivered = 0, lost = 0, notices = 0;
  Clock::time_point last = t0;
  std::vector<uint64_t> all;
  for (auto& r : results) {
    delivered += r.received;
    lost += count - std::min(count, r.received);
    notices += r.lag_notices;
    last = std::max(last, r.last);
    all.insert(all.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  double secs = std::chrono::duration<double>(last - t0).count();
  RunFigures fig;
  fig.events_per_s = secs > 0 ? static_cast<double>(delivered) / secs : 0.0;
  fig.lost_pct = 100.0 * static_cast<double>(lost) / static_cast<double>(count * cs.size());
  fig.notices = notices;
  fig.p50_us = percentile_us(all, 0.50);
  fig.p99_us = percentile_us(all, 0.99);
  fig.cpu_per_100k = delivered > 0 ? (cpu1 - cpu0) * 100000.0 / static_cast<double>(delivered) : 0.0;
  // The wait after the last frame (up to a second when the end record was
  // lost) is not the driver's work: its CPU is set against the measured span.
  fig.driver_cores = secs > 0 ? (self1 - self0) / secs : 0.0;
  std::printf("%-6s %3d client(s): %9.0f events/s delivered, %6.2f%% lost (%llu lag notices), latency p50 %8.1f us  "
              "p99 %8.1f us, server CPU %.2f s/100k events, driver %.2f cores\n",
              srv.name.c_str(), clients, fig.events_per_s, fig.lost_pct, static_cast<unsigned long long>(notices),
              fig.p50_us, fig.p99_us, fig.cpu_per_100k, fig.driver_cores);
  std::fflush(stdout);
  cs[0]->send_text(envelope(R"({"type":"release"})", agent));
  (void)cs[0]->read_type("released", std::chrono::seconds(15));
  return fig;
}

// Resident memory idle, then with 10 and 50 idle agents (each spawned and
// followed by one client, its harness waiting), in KiB.
std::optional<std::vector<uint64_t>> idle_memory(Server& srv, const std::string& self) {
  std::vector<uint64_t> rss{process_rss_kib(srv.proc.pid())};
  std::vector<std::unique_ptr<BenchClient>> cs = connect_clients(srv.ep, 1);
  if (cs.empty()) return std::nullopt;
  int spawned = 0;
  for (int target : {10, 50}) {
    for (; spawned < target; ++spawned)
      if (!spawn_harness(*cs[0], "idle-" + std::to_string(spawned), self, 0)) return std::nullopt;
    // Let what the spawns allocated for a moment settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss.push_back(process_rss_kib(srv.proc.pid()));
  }
  return rss;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::optional<Server> start_engine(const std::string& bin, const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.args = {"serve", "--port", "0"};
  // The engine logs every event it drops for a slow client; here that is
  // most of them, and the log goes to a file nobody reads.
  opts.env = {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_MAX_CLAUDE_PROCS", "1000"}};
  opts.unset = {"QUORRIN_TILLERD_TOKEN_FILE"};
  auto engine = EngineProcess::start(bin, opts, dir / "engine.log");
  auto serving = engine ? engine->wait_serving() : std::unexpected(engine.error());
  if (!serving) {
    std::fprintf(stderr, "tillerd did not start: %s\n", serving.error().c_str());
    return std::nullopt;
  }
  return Server{"engine", std::move(*engine), *serving};
}

std::optional<Server> start_relay(const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.args = {RELAY_DIR "/relay.mjs"};
  opts.env = {{"RELAY_TOKEN", kToken}};
  auto relay = EngineProcess::start(NODE_BIN, opts, dir / "relay.log");
  if (!relay) {
    std::fprintf(stderr, "the relay did not start: %s\n", relay.error().c_str());
    return std::nullopt;
  }
  if (!relay->wait_output("relay.listen port=", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the relay did not start (run scripts/setup.sh for its ws package):\n%s\n",
                 relay->output().c_str());
    return std::nullopt;
  }
  std::string out = relay->output();
  uint16_t port = static_cast<uint16_t>(std::strtoul(out.c_str() + out.find("port=") + 5, nullptr, 10));
  return Server{"node", std::move(*relay), Endpoint::tcp(port)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--harness")
    return harness_main(std::strtoull(argv[2], nullptr, 10), argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0);
  uint64_t count = 20000;
  std::string engine_bin = TILLERD_BIN;
  int reps = 3;
  bool with_relay = true;
  bool with_memory = true;
  uint64_t rate = 0;
  std::vector<int> ks{1, 8, 32};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--engine" && i + 1 < argc) {
      engine_bin = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-relay") {
      with_relay = false;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--no-memory") {
      with_memory = false;
    } else if (a == "--clients" && i + 1 < argc) {
      ks = {std::max(1, std::atoi(argv[++i]))};
    } else {
      count = std::strtoull(argv[i], nullptr, 10);
    }
  }
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  quorrin::test_support::TempDir dir("quorrin-fanout-bench");
  auto start_servers = [&](const std::string& tag) -> std::optional<std::vector<Server>> {
    std::filesystem::create_directories(dir / tag);
    std::vector<Server> servers;
    auto e = start_engine(engine_bin, dir / tag);
    if (!e) return std::nullopt;
    servers.push_back(std::move(*e));
    if (with_relay) {
      auto r = start_relay(dir / tag);
      if (!r) return std::nullopt;
      servers.push_back(std::move(*r));
    }
    return servers;
  };
  std::printf("fanout_bench: %llu records of %zu bytes per run (%s), %d repetitions, engine %s, load %s\n",
              static_cast<unsigned long long>(count), kRecordBytes,
              rate ? (std::to_string(rate) + " a second").c_str() : "flat out", reps, engine_bin.c_str(),
              loadavg().c_str());

  // Memory first, on servers of its own that have served nothing yet.
  std::vector<std::vector<uint64_t>> memory;
  if (with_memory) {
    auto servers = start_servers("memory");
    if (!servers) return 1;
    for (auto& srv : *servers) {
      auto rss = idle_memory(srv, self);
      if (!rss) {
        std::fprintf(stderr, "%s: idle agents failed\n%s\n", srv.name.c_str(), srv.proc.output().c_str());
        return 1;
      }
      memory.push_back(*rss);
    }
  }

  auto servers = start_servers("runs");
  if (!servers) return 1;
  std::map<std::pair<int, std::string>, std::vector<RunFigures>> figures;
  int round = 0;
  for (int clients : ks) {
    for (int rep = 0; rep < reps; ++rep) {
      ++round;
      for (auto& srv : *servers) {
        auto fig = run(srv, self, clients, count, round, rate);
        if (!fig) {
          std::fprintf(stderr, "run with %d clients failed\n%s\n", clients, srv.proc.output().c_str());
          return 1;
        }
        figures[{clients, srv.name}].push_back(*fig);
      }
    }
  }

  std::printf("\nmedians of %d repetitions (load %s)\n", reps, loadavg().c_str());
  std::printf("%-4s %-22s %12s %12s %8s\n", "K", "figure", "engine", "node", "ratio");
  for (int clients : ks) {
    auto col = [&](const std::string& name, auto get) {
      std::vector<double> v;
      for (const auto& f : figures[{clients, name}]) v.push_back(get(f));
      return median(v);
    };
    auto row = [&](const char* label, auto get, const char* fmt) {
      double e = col("engine", get);
      double n = with_relay ? col("node", get) : 0.0;
      char eb[32], nb[32];
      std::snprintf(eb, sizeof eb, fmt, e);
      std::snprintf(nb, sizeof nb, fmt, n);
      std::printf("%-4d %-22s %12s %12s %8.2f\n", clients, label, eb, with_relay ? nb : "-", n > 0 ? e / n : 0.0);
    };
    row("events/s", [](const RunFigures& f) { return f.events_per_s; }, "%.0f");
    row("CPU s / 100k events", [](const RunFigures& f) { return f.cpu_per_100k; }, "%.2f");
    row("latency p50 us", [](const RunFigures& f) { return f.p50_us; }, "%.1f");
    row("latency p99 us", [](const RunFigures& f) { return f.p99_us; }, "%.1f");
    row("lost %", [](const RunFigures& f) { return f.lost_pct; }, "%.2f");
    row("driver cores", [](const RunFigures& f) { return f.driver_cores; }, "%.2f");
  }

  if (memory.empty()) return 0;
  // Per idle agent: (50 agents - idle) / 50, which carries the cost of the
  // first agents too (code first run, per-thread state); beside it the
  // cost of one more agent once some run: (50 agents - 10 agents) / 40.
  std::printf("\nresident memory, KiB (fresh servers)\n%-8s %10s %10s %10s %16s %14s\n", "server", "idle",
              "10 agents", "50 agents", "per idle agent", "10 to 50");
  for (size_t i = 0; i < memory.size(); ++i) {
    const auto& rss = memory[i];
    std::printf("%-8s %10llu %10llu %10llu %16.1f %14.1f\n", (*servers)[i].name.c_str(),
                static_cast<unsigned long long>(rss[0]), static_cast<unsigned long long>(rss[1]),
                static_cast<unsigned long long>(rss[2]), static_cast<double>(rss[2] - std::min(rss[2], rss[0])) / 50.0,
                (static_cast<double>(rss[2]) - static_cast<double>(rss[1])) / 40.0);
  }
  return 0;
}
