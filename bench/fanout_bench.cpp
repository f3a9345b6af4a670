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
// Beside both, the floor: a relay of this program's own (run with
// --floor-relay) with no logic at all, in C++: the harness's stdout read
// in large chunks, each line wrapped in the envelope as it is (never
// parsed) and written to every subscriber in one write per chunk, blocking
// (it never drops). The engine's rate is set against the floor's, its CPU
// per event against the Node relay's.
//
// Records: "flat" (default) is one object with a long string; "claude" is
// shaped as Claude Code writes its stream: an "assistant" record with a
// message holding a content array, usage, and the session id.
//
// Usage: fanout_bench [records per run, default 20000] [--engine <tillerd>]
//        [--reps N] [--no-relay] [--no-floor] [--clients K (one K only)]
//        [--no-memory] [--records flat|claude]
//        [--rate R: the harness writes R records a second, not as fast as
//        its pipe takes them]
//        [--spawn-scale N: spawn N idle agents one after another on each
//        server instead, the cost per spawn from the first to the last]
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
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "bench/raw_ws_client.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin::test_support;
namespace bj = boost::json;
using quorrin::bench::RawWsClient;
using Clock = std::chrono::steady_clock;

const std::string kToken = "fanout-bench-token";
constexpr size_t kRecordBytes = 1024;
// The records' shape, handed to the harness: "flat" or "claude".
std::string g_records = "flat";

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
int harness_main(uint64_t count, uint64_t rate, bool claude) {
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
      if (claude) {
        // The stamp rides in the message id, where a real record has its id.
        line = "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_" + std::to_string(mono_ns()) +
               "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":"
               "\"text\",\"text\":\"";
        const std::string tail =
            "\"}],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":3,"
            "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":14211,\"output_tokens\":12,"
            "\"service_tier\":\"standard\"}},\"parent_tool_use_id\":null,\"session_id\":"
            "\"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b\",\"uuid\":\"5d0c7a52-1b6e-4f7a-9c3d-" +
            std::to_string(100000000000 + seq) + "\"}\n";
        line.append(kRecordBytes - line.size() - tail.size(), 'w');
        line += tail;
      } else {
        line = "{\"type\":\"bench\",\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(mono_ns()) +
               ",\"pad\":\"";
        line.append(kRecordBytes - 3 - line.size(), 'x');
        line += "\"}\n";
      }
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

// ---- the floor: a relay with no logic

// One subscriber socket, written by the connection's thread (answers) and
// by agents' readers (events): one write at a time.
struct FloorSock {
  int fd;
  std::mutex mu;
  bool write(std::string_view b) {
    std::lock_guard g(mu);
    return write_all(fd, b.data(), b.size());
  }
};

struct FloorAgent {
  std::vector<std::shared_ptr<FloorSock>> subs;
  std::vector<std::shared_ptr<FloorSock>> releasing;
  pid_t pid = 0;
  int in_fd = -1;
};

struct FloorRelay {
  std::mutex mu;
  std::map<std::string, FloorAgent> agents;
};

void floor_frame(std::string& out, std::string_view prefix, std::string_view body, std::string_view suffix) {
  size_t n = prefix.size() + body.size() + suffix.size();
  out.push_back(static_cast<char>(0x81));
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out.append(prefix);
  out.append(body);
  out.append(suffix);
}

std::string floor_msg(const std::string& agent, std::string_view msg) {
  std::string f;
  floor_frame(f, agent.empty() ? "{\"v\":2,\"msg\":" : "{\"v\":2,\"agentId\":" + bj::serialize(bj::string_view(agent)) + ",\"msg\":",
              msg, "}");
  return f;
}

// The harness's stdout, chunk by chunk: each whole line becomes an event
// frame as it is; one write per chunk per subscriber.
void floor_pump(FloorRelay& relay, std::string agent, pid_t pid, int out_fd) {
  const std::string prefix = "{\"v\":2,\"agentId\":" + bj::serialize(bj::string_view(agent)) +
                             ",\"msg\":{\"type\":\"event\",\"payload\":";
  std::vector<char> buf(256 * 1024);
  std::string pending, frames;
  for (;;) {
    ssize_t n = ::read(out_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    frames.clear();
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start) floor_frame(frames, prefix, std::string_view(pending).substr(start, nl - start), "}}");
    pending.erase(0, start);
    if (frames.empty()) continue;
    std::vector<std::shared_ptr<FloorSock>> subs;
    {
      std::lock_guard g(relay.mu);
      subs = relay.agents[agent].subs;
    }
    for (auto& s : subs) s->write(frames);
  }
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::shared_ptr<FloorSock>> subs, releasing;
  {
    std::lock_guard g(relay.mu);
    auto& a = relay.agents[agent];
    subs = a.subs;
    releasing = std::move(a.releasing);
    a.releasing.clear();
    if (a.in_fd >= 0) ::close(a.in_fd);
    a.in_fd = -1;
    a.pid = 0;
  }
  std::string exit = floor_msg(agent, "{\"type\":\"procExit\",\"code\":" + std::to_string(WEXITSTATUS(status)) + "}");
  for (auto& s : subs) s->write(exit);
  std::string released = floor_msg(agent, "{\"type\":\"released\"}");
  for (auto& s : releasing) s->write(released);
}

void floor_handle(FloorRelay& relay, const std::string& text, const std::shared_ptr<FloorSock>& sock) {
  boost::system::error_code ec;
  bj::value env = bj::parse(text, ec);
  if (ec || !env.is_object()) return;
  const bj::object& o = env.as_object();
  const bj::value* msg = o.if_contains("msg");
  const bj::value* id = o.if_contains("agentId");
  std::string agent = id && id->is_string() ? std::string(id->as_string()) : "";
  std::string type = msg && msg->is_object() && msg->as_object().contains("type") && msg->at("type").is_string()
                         ? std::string(msg->at("type").as_string())
                         : "";
  if (type == "hello") {
    sock->write(floor_msg("", "{\"type\":\"welcome\",\"protocolVersion\":2,\"daemonVersion\":\"floor\"}"));
  } else if (type == "subscribe") {
    {
      std::lock_guard g(relay.mu);
      relay.agents[agent].subs.push_back(sock);
    }
    sock->write(floor_msg(agent, "{\"type\":\"turnIdle\"}"));
  } else if (type == "spawn") {
    std::vector<std::string> argv;
    for (const auto& a : msg->at("argv").as_array()) argv.emplace_back(a.as_string());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    {
      std::lock_guard g(relay.mu);
      auto& a = relay.agents[agent];
      a.pid = pid;
      a.in_fd = in[1];
    }
    sock->write(floor_msg(agent, "{\"type\":\"spawned\",\"pid\":" + std::to_string(pid) + "}"));
    std::thread(floor_pump, std::ref(relay), agent, pid, out[0]).detach();
  } else if (type == "release") {
    bool now = false;
    {
      std::lock_guard g(relay.mu);
      auto& a = relay.agents[agent];
      if (a.pid == 0) {
        now = true;
      } else {
        a.releasing.push_back(sock);
        if (a.in_fd >= 0) ::close(a.in_fd);
        a.in_fd = -1;
      }
    }
    if (now) sock->write(floor_msg(agent, "{\"type\":\"released\"}"));
  }
}

// One client: the upgrade (the bearer token checked), then its frames.
void floor_conn(FloorRelay& relay, int fd, std::string token) {
  std::string in;
  char buf[65536];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || in.size() > 65536) {
      ::close(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  std::string head = in.substr(0, head_end + 2);
  in.erase(0, head_end + 4);
  auto header = [&](std::string_view name) -> std::string {
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
      std::string_view line = std::string_view(head).substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > name.size() + 1 && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
          line[name.size()] == ':') {
        std::string_view v = line.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
    }
    return "";
  };
  const std::string want = "Bearer " + token, got = header("Authorization");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    const char* no = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(fd, no, std::strlen(no));
    ::close(fd);
    return;
  }
  std::string key = header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
  unsigned char accept[64];
  EVP_EncodeBlock(accept, sha, SHA_DIGEST_LENGTH);
  std::string ok = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: ") +
                   reinterpret_cast<char*>(accept) + "\r\n\r\n";
  write_all(fd, ok.data(), ok.size());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto sock = std::make_shared<FloorSock>();
  sock->fd = fd;
  for (;;) {
    // Client frames: masked, short (the driver's control messages).
    while (in.size() >= 6) {
      const auto* b = reinterpret_cast<const unsigned char*>(in.data());
      uint64_t len = b[1] & 0x7f;
      size_t hl = 2;
      if (len == 126) {
        len = (uint64_t{b[2]} << 8) | b[3];
        hl = 4;
      } else if (len == 127) {
        if (in.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        hl = 10;
      }
      if (in.size() < hl + 4 + len) break;
      const unsigned char* mask = b + hl;
      std::string text(in, hl + 4, len);
      for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ mask[i % 4]);
      int op = b[0] & 0x0f;
      in.erase(0, hl + 4 + len);
      if (op == 0x8) goto done;
      if (op == 0x1) floor_handle(relay, text, sock);
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
done:
  {
    std::lock_guard g(relay.mu);
    for (auto& [id, a] : relay.agents) std::erase(a.subs, sock);
  }
  // The socket stays open until no reader holds it (its fd is not reused
  // under a write); the process ends with the benchmark.
  ::shutdown(fd, SHUT_RDWR);
}

int floor_relay_main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  const char* token = std::getenv("RELAY_TOKEN");
  if (!token || !*token) return 2;
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) return 1;
  socklen_t al = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  std::printf("relay.listen port=%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  FloorRelay relay;
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread(floor_conn, std::ref(relay), fd, std::string(token)).detach();
  }
}

struct ClientResult {
  uint64_t received = 0;
  uint64_t lag_notices = 0;
  std::vector<uint64_t> latency_ns;
  Clock::time_point last{};
};

// Reads until the end record, or until nothing came for a second (the end
// record itself may be lost); the stamp is the number after "t":.
void read_client(RawWsClient& c, ClientResult& r) {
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
    std::string_view head = std::string_view(*f).substr(0, 256);
    size_t at = head.find("\"t\":");
    if (at == std::string::npos) at = head.find("\"msg_");
    if (at == std::string::npos) continue;
    uint64_t t = std::strtoull(f->c_str() + at + (f->compare(at, 4, "\"t\":") == 0 ? 4 : 5), nullptr, 10);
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

std::vector<std::unique_ptr<RawWsClient>> connect_clients(const Endpoint& ep, int clients) {
  std::vector<std::unique_ptr<RawWsClient>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = RawWsClient::connect(ep, kToken);
    if (!c || !c->hello("bench", "bench-" + std::to_string(i))) return {};
    cs.push_back(std::move(c));
  }
  return cs;
}

// Subscribes `c` to `agent` and spawns this program's harness there; the
// harness's pid once it said it is ready.
std::optional<pid_t> spawn_harness(RawWsClient& c, const std::string& agent, const std::string& self, uint64_t count,
                                   uint64_t rate = 0) {
  c.send_text(envelope(R"({"type":"subscribe"})", agent));
  if (!c.read_type("turnIdle")) return std::nullopt;
  bj::object spawn;
  spawn["type"] = "spawn";
  spawn["argv"] = bj::array{self, "--harness", std::to_string(count), std::to_string(rate), g_records};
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
  std::vector<std::unique_ptr<RawWsClient>> cs = connect_clients(srv.ep, clients);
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
  std::vector<std::unique_ptr<RawWsClient>> cs = connect_clients(srv.ep, 1);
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

// Spawns `n` idle agents one after another on one client, each until its
// harness said it is ready; the milliseconds of each spawn in order.
std::optional<std::vector<double>> spawn_scale(Server& srv, const std::string& self, int n) {
  std::vector<std::unique_ptr<RawWsClient>> cs = connect_clients(srv.ep, 1);
  if (cs.empty()) return std::nullopt;
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!spawn_harness(*cs[0], "scale-" + std::to_string(i), self, 0)) {
      std::fprintf(stderr, "%s: spawn %d failed\n", srv.name.c_str(), i);
      return std::nullopt;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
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

std::optional<Server> start_engine(const std::string& bin, const std::filesystem::path& dir, uint64_t max_procs = 1000) {
  EngineOptions opts;
  opts.args = {"serve", "--port", "0"};
  // The engine logs every event it drops for a slow client; here that is
  // most of them, and the log goes to a file nobody reads.
  opts.env = {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_MAX_CLAUDE_PROCS", std::to_string(max_procs)}};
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

std::optional<Server> start_floor(const std::string& self, const std::filesystem::path& dir) {
  EngineOptions opts;
  opts.args = {"--floor-relay"};
  opts.env = {{"RELAY_TOKEN", kToken}};
  auto relay = EngineProcess::start(self, opts, dir / "floor.log");
  if (!relay || !relay->wait_output("relay.listen port=", std::chrono::seconds(10))) {
    std::fprintf(stderr, "the floor relay did not start\n");
    return std::nullopt;
  }
  std::string out = relay->output();
  uint16_t port = static_cast<uint16_t>(std::strtoul(out.c_str() + out.find("port=") + 5, nullptr, 10));
  return Server{"floor", std::move(*relay), Endpoint::tcp(port)};
}

// Spawning at scale: per repetition a fresh engine and a fresh Node relay,
// one after the other, each spawning the same idle emitters. Prints per
// server the whole time, the mean cost of the first and of the last
// hundred spawns (flat when nothing grows with the agents already there),
// then medians, their spread and the ratio.
int spawn_scale_main(const std::string& engine_bin, const std::string& self, const std::filesystem::path& dir, int n,
                     int reps, bool with_relay) {
  std::printf("fanout_bench --spawn-scale: %d idle agents one after another, %d repetitions, load %s\n", n, reps,
              loadavg().c_str());
  struct Fig {
    double total_s, first_ms, last_ms;
  };
  std::map<std::string, std::vector<Fig>> figs;
  auto mean = [](const std::vector<double>& v, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += v[i];
    return sum / static_cast<double>(to - from);
  };
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<std::string> names{"engine"};
    if (with_relay) names.push_back("node");
    for (const auto& name : names) {
      auto sub = dir / ("scale-" + name + "-" + std::to_string(rep));
      std::filesystem::create_directories(sub);
      auto srv = name == "engine" ? start_engine(engine_bin, sub, static_cast<uint64_t>(n) + 24) : start_relay(sub);
      if (!srv) return 1;
      auto ms = spawn_scale(*srv, self, n);
      if (!ms) {
        std::fprintf(stderr, "%s\n", srv->proc.output().c_str());
        return 1;
      }
      double total = 0;
      for (double x : *ms) total += x;
      Fig f{total / 1000.0, mean(*ms, 0, 100), mean(*ms, ms->size() - 100, ms->size())};
      std::printf("rep %d %-6s total %7.2f s  first 100 %6.2f ms/spawn  last 100 %6.2f ms/spawn  (load %s)\n", rep,
                  name.c_str(), f.total_s, f.first_ms, f.last_ms, loadavg().c_str());
      std::fflush(stdout);
      figs[name].push_back(f);
    }
  }
  auto med = [&](const std::string& name, auto get) {
    std::vector<double> v;
    for (const auto& f : figs[name]) v.push_back(get(f));
    std::sort(v.begin(), v.end());
    return std::tuple{v[v.size() / 2], v.front(), v.back()};
  };
  std::printf("\nmedians of %d repetitions (load %s)\n%-22s %22s %22s %8s\n", reps, loadavg().c_str(), "figure",
              "engine (min-max)", "node (min-max)", "e/node");
  auto row = [&](const char* label, auto get) {
    auto [e, elo, ehi] = med("engine", get);
    double nm = 0, nlo = 0, nhi = 0;
    if (with_relay) std::tie(nm, nlo, nhi) = med("node", get);
    std::printf("%-22s %8.2f (%5.2f-%5.2f) %8.2f (%5.2f-%5.2f) %8.2f\n", label, e, elo, ehi, nm, nlo, nhi,
                nm > 0 ? e / nm : 0.0);
  };
  row("total s", [](const Fig& f) { return f.total_s; });
  row("first 100 ms/spawn", [](const Fig& f) { return f.first_ms; });
  row("last 100 ms/spawn", [](const Fig& f) { return f.last_ms; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--harness")
    return harness_main(std::strtoull(argv[2], nullptr, 10), argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0,
                        argc >= 5 && std::string_view(argv[4]) == "claude");
  if (argc >= 2 && std::string_view(argv[1]) == "--floor-relay") return floor_relay_main();
  uint64_t count = 20000;
  std::string engine_bin = TILLERD_BIN;
  int reps = 3;
  bool with_relay = true;
  bool with_floor = true;
  bool with_memory = true;
  uint64_t rate = 0;
  int scale = 0;
  std::vector<int> ks{1, 8, 32};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--engine" && i + 1 < argc) {
      engine_bin = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-relay") {
      with_relay = false;
    } else if (a == "--no-floor") {
      with_floor = false;
    } else if (a == "--records" && i + 1 < argc) {
      g_records = argv[++i];
      if (g_records != "flat" && g_records != "claude") {
        std::fprintf(stderr, "--records: flat or claude\n");
        return 2;
      }
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--spawn-scale" && i + 1 < argc) {
      scale = std::max(100, std::atoi(argv[++i]));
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
  auto start_servers = [&](const std::string& tag, bool floor) -> std::optional<std::vector<Server>> {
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
    if (floor) {
      auto r = start_floor(self, dir / tag);
      if (!r) return std::nullopt;
      servers.push_back(std::move(*r));
    }
    return servers;
  };
  if (scale > 0) return spawn_scale_main(engine_bin, self, dir.path(), scale, reps, with_relay);
  std::printf("fanout_bench: %llu %s records of %zu bytes per run (%s), %d repetitions, engine %s, load %s\n",
              static_cast<unsigned long long>(count), g_records.c_str(), kRecordBytes,
              rate ? (std::to_string(rate) + " a second").c_str() : "flat out", reps, engine_bin.c_str(),
              loadavg().c_str());

  // Memory first, on servers of its own that have served nothing yet.
  std::vector<std::vector<uint64_t>> memory;
  if (with_memory) {
    auto servers = start_servers("memory", false);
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

  auto servers = start_servers("runs", with_floor);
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
  std::printf("%-4s %-22s %12s %12s %12s %8s %8s\n", "K", "figure", "engine", "node", "floor", "e/node",
              "e/floor");
  for (int clients : ks) {
    auto col = [&](const std::string& name, auto get) {
      std::vector<double> v;
      for (const auto& f : figures[{clients, name}]) v.push_back(get(f));
      return median(v);
    };
    auto row = [&](const char* label, auto get, const char* fmt) {
      double e = col("engine", get);
      double n = with_relay ? col("node", get) : 0.0;
      double fl = with_floor ? col("floor", get) : 0.0;
      char eb[32], nb[32], fb[32];
      std::snprintf(eb, sizeof eb, fmt, e);
      std::snprintf(nb, sizeof nb, fmt, n);
      std::snprintf(fb, sizeof fb, fmt, fl);
      std::printf("%-4d %-22s %12s %12s %12s %8.2f %8.2f\n", clients, label, eb, with_relay ? nb : "-",
                  with_floor ? fb : "-", n > 0 ? e / n : 0.0, fl > 0 ? e / fl : 0.0);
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
