// spawn_bench: the real quorrin and tillerd in throw-away folders, the
// harness a small program standing in for Claude Code (the fake harness
// behind a "claude" on PATH), so what is measured is the road, not a CLI's
// start-up.
//  - `gui_spawn` of a prepared bare chat agent on the page's IPC until its
//    "spawned" reaches the page's event socket, against a raw WebSocket
//    client spawning the same argv in the same folder on tillerd until its
//    "spawned" (goal: p50 at most 1.5 times the raw client's).
//  - `gui_send` of a turn from the page's IPC until the harness's first
//    event for it reaches the page's event socket, against a raw client
//    sending the same turn to its own child on tillerd until that child's
//    first event (goal: p50 at most 1.5 times the raw client's); each call
//    on a fresh connection, then again over one kept connection as the
//    page's fetch sends them, and the floor: an IPC call that only answers.
// Each spawn round's child is released before the next. Prints both
// figures of each road and their ratio. Usage: spawn_bench [send rounds].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "bench/support/app.h"
#include "bench/support/bench.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

namespace bj = boost::json;
namespace ts = quorrin::test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;
const std::string kToken = "spawn-bench-token-01234";

using quorrin::bench::invoke;
using quorrin::bench::ms_since;
using quorrin::bench::p50;
using quorrin::bench::Page;

// One connection kept open for every call, as the page's own fetch keeps
// its connection to the app: the request without "Connection: close", the
// answer read to the end of its body.
class KeptIpc {
 public:
  explicit KeptIpc(const Page& p) : page_(p) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~KeptIpc() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether the call was answered "ok".
  bool call(std::string_view cmd, std::string_view body) {
    if (fd_ < 0) return false;
    std::string host = "127.0.0.1:" + std::to_string(page_.port);
    std::string req = "POST /ipc/" + std::string(cmd) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nx-quorrin-key: " + page_.key + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    for (size_t at = 0; at < req.size();) {
      ssize_t n = ::send(fd_, req.data() + at, req.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    std::string in;
    size_t head_end = std::string::npos, want = 0;
    char buf[8192];
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos || cl > head_end) cl = in.find("content-length: ");
          want = cl == std::string::npos || cl > head_end ? 0 : std::strtoull(in.c_str() + cl + 16, nullptr, 10);
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return in.substr(0, head_end).find("x-quorrin-ipc: ok") != std::string::npos;
  }

 private:
  Page page_;
  int fd_ = -1;
};

const bj::object* msg_of(const bj::value& env) {
  return env.is_object() && env.as_object().contains("msg") && env.at("msg").is_object() ? &env.at("msg").as_object()
                                                                                          : nullptr;
}
bool is_type(const bj::value& env, std::string_view agent, std::string_view type) {
  const bj::object* m = msg_of(env);
  const bj::value* a = env.is_object() ? env.as_object().if_contains("agentId") : nullptr;
  const bj::value* t = m ? m->if_contains("type") : nullptr;
  return t && t->is_string() && std::string_view(t->as_string()) == type && a && a->is_string() &&
         std::string_view(a->as_string()) == agent;
}

}  // namespace

int main(int argc, char** args) {
  // The send road's rounds (default 25): more for a profiler.
  const int send_rounds = argc > 1 ? std::max(1, std::atoi(args[1])) : kRounds;
  ts::TempDir root("quorrin-spawn-bench");
  auto data = root / "data";
  auto home = root / "home";
  auto proj = root / "proj";
  auto bin = root / "bin";
  std::filesystem::create_directories(data / "quorrin/apps/agents");
  std::filesystem::create_directories(proj);
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  ::mkdir((root / "run").c_str(), 0700);
  auto token = data / "quorrin/apps/agents/tillerd-token";
  std::ofstream(token) << kToken;
  std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The harness keeps the first argv it was started with, for the raw client.
  const auto argv_file = root / "argv";
  {
    std::ofstream(bin / "claude") << "#!/bin/sh\n[ -e '" << argv_file.string() << "' ] || printf '%s\\0' \"$@\" > '"
                                  << argv_file.string() << "'\nexec " << QUORRIN_FAKE_HARNESS
                                  << " --script 'on json type=user\n  emit {\"type\":\"assistant\",\"message\":{\"role\":"
                                     "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]},\"session_id\":\"s\",\"turn\":${message.content}}\neof\n  exit 0\n'\n";
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  }
  bj::object agent{{"id", "bench-1"}, {"kind", "claude"}, {"label", "bench"}, {"createdAt", 1}, {"uiMode", "gui"},
                   {"bare", true}, {"model", "opus"}, {"effort", "default"}, {"permissionMode", "default"},
                   {"portSlot", 0}};
  bj::object doc{{"schemaVersion", 1},
                 {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "p"}, {"path", proj.string()}, {"agents", bj::array{agent}}, {"createdAt", 1}}}}};
  std::ofstream(data / "quorrin/apps/agents/agents.json") << bj::serialize(doc);

  uint16_t port = ts::free_loopback_port();
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto engine = quorrin::bench::engine_start(TILLERD_BIN, root.path(), port, token, {{"HOME", home.string()}, {"PATH", path}});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  auto linked = quorrin::bench::linked_app_open(QUORRIN_BIN, root.path(), data, home, port, token);
  if (!linked) return 1;
  const Page& page = linked->page;
  auto& events = linked->events;
  auto raw = ts::WsClient::connect(ts::Endpoint::tcp(port), kToken);
  if (!raw || !(*raw)->hello("raw", "run-raw")) return 1;
  (void)invoke(page, "plugin:agents%7Cgui_subscribe", R"({"agentId":"bench-1"})");

  auto release = [&](std::string_view agent) {
    (void)(*raw)->send_text(ts::envelope(R"({"type":"release"})", agent));
    return (*raw)->read_until([&](const bj::value& env) { return is_type(env, agent, "released"); }, 30s).has_value();
  };
  std::vector<std::string> argv;
  std::vector<double> via_page, via_raw;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto r = invoke(page, "plugin:agents%7Cgui_spawn", R"({"projectId":"p1","agentId":"bench-1"})");
    std::optional<double> t;
    while (r.first && !t && ms_since(t0) < 30000) {
      auto f = events->read_frame(200ms);
      if (f && f->find(R"("event":"gui:event:bench-1")") != std::string::npos && f->find(R"("type":"spawned")") != std::string::npos)
        t = ms_since(t0);
    }
    if (!t) {
      std::fprintf(stderr, "page spawn failed: %s\n", r.second.c_str());
      return 1;
    }
    via_page.push_back(*t);
    if (!release("bench-1")) return 1;
    std::this_thread::sleep_for(100ms);  // the app's link hears the release too

    if (argv.empty()) {
      auto text = quorrin::fs::read_file(argv_file).value_or("");
      argv.push_back((bin / "claude").string());
      for (size_t at = 0; at < text.size();) {
        size_t z = text.find('\0', at);
        if (z == std::string::npos) break;
        argv.push_back(text.substr(at, z - at));
        at = z + 1;
      }
    }
    bj::array a;
    for (const auto& w : argv) a.emplace_back(w);
    bj::object m{{"type", "spawn"}, {"argv", a}, {"cwd", proj.string()}};
    t0 = Clock::now();
    (void)(*raw)->send_text(ts::envelope(bj::serialize(m), "raw-1"));
    if (!(*raw)->read_until([&](const bj::value& env) { return is_type(env, "raw-1", "spawned"); }, 30s)) return 1;
    via_raw.push_back(ms_since(t0));
    if (!release("raw-1")) return 1;
  }
  // The send road: one child each, kept for every round.
  std::vector<double> send_page, send_raw;
  {
    auto t0 = Clock::now();
    auto r = invoke(page, "plugin:agents%7Cgui_spawn", R"({"projectId":"p1","agentId":"bench-1"})");
    bool up = false;
    while (r.first && !up && ms_since(t0) < 30000) {
      auto f = events->read_frame(200ms);
      up = f && f->find(R"("event":"gui:event:bench-1")") != std::string::npos && f->find(R"("type":"spawned")") != std::string::npos;
    }
    bj::array a;
    for (const auto& w : argv) a.emplace_back(w);
    (void)(*raw)->send_text(ts::envelope(bj::serialize(bj::object{{"type", "spawn"}, {"argv", a}, {"cwd", proj.string()}}), "raw-1"));
    if (!up || !(*raw)->read_until([&](const bj::value& env) { return is_type(env, "raw-1", "spawned"); }, 30s)) {
      std::fprintf(stderr, "send road: spawn failed\n");
      return 1;
    }
    // Its events come to a subscriber, as the app's link is one for bench-1.
    (void)(*raw)->send_text(ts::envelope(R"({"type":"subscribe"})", "raw-1"));
  }
  for (int i = 0; i < send_rounds; ++i) {
    std::string body = R"({"agentId":"bench-1","content":"turn )" + std::to_string(i) + R"(","messageId":"b-)" + std::to_string(i) + "\"}";
    auto t0 = Clock::now();
    auto r = invoke(page, "plugin:agents%7Cgui_send", body);
    std::optional<double> t;
    while (r.first && !t && ms_since(t0) < 30000) {
      auto f = events->read_frame(200ms);
      // This round's answer: the harness echoes the turn it answers.
      if (f && f->find(R"("event":"gui:event:bench-1")") != std::string::npos && f->find(R"("type":"assistant")") != std::string::npos &&
          f->find("turn " + std::to_string(i) + "\"") != std::string::npos)
        t = ms_since(t0);
    }
    if (!t) {
      std::fprintf(stderr, "page send failed: %s\n", r.second.c_str());
      return 1;
    }
    send_page.push_back(*t);
    bj::object m{{"type", "userMessage"}, {"content", "turn " + std::to_string(i)}};
    t0 = Clock::now();
    (void)(*raw)->send_text(ts::envelope(bj::serialize(m), "raw-1"));
    const std::string mine = "turn " + std::to_string(i) + "\"";
    if (!(*raw)->read_until([&](const bj::value& env) { return is_type(env, "raw-1", "event") && bj::serialize(env).find(mine) != std::string::npos; }, 30s)) {
      std::fprintf(stderr, "raw send got no event\n");
      return 1;
    }
    send_raw.push_back(ms_since(t0));
  }
  // The same turns over one kept connection, as the page's fetch sends them.
  std::vector<double> send_kept;
  {
    KeptIpc kept(page);
    for (int i = 0; i < send_rounds; ++i) {
      std::string body = R"({"agentId":"bench-1","content":"kept )" + std::to_string(i) + R"(","messageId":"k-)" +
                         std::to_string(i) + "\"}";
      auto t0 = Clock::now();
      bool ok = kept.call("plugin:agents%7Cgui_send", body);
      std::optional<double> t;
      while (ok && !t && ms_since(t0) < 30000) {
        auto f = events->read_frame(200ms);
        if (f && f->find(R"("event":"gui:event:bench-1")") != std::string::npos &&
            f->find(R"("type":"assistant")") != std::string::npos && f->find("kept " + std::to_string(i) + "\"") != std::string::npos)
          t = ms_since(t0);
      }
      if (!t) break;
      send_kept.push_back(*t);
    }
  }
  // Where the page's road starts: one IPC call that does nothing but
  // answer, over a fresh connection and over a kept one.
  std::vector<double> ipc_floor, ipc_kept;
  {
    KeptIpc kept(page);
    for (int i = 0; i < send_rounds; ++i) {
      auto t0 = Clock::now();
      if (!invoke(page, "plugin:agents%7Cgui_tillerd_status", "{}").first) break;
      ipc_floor.push_back(ms_since(t0));
      t0 = Clock::now();
      if (!kept.call("plugin:agents%7Cgui_tillerd_status", "{}")) break;
      ipc_kept.push_back(ms_since(t0));
    }
  }
  std::printf("spawn of a bare chat agent (%zu argv words), %d rounds; %d send rounds\n", argv.size(), kRounds,
              send_rounds);
  if (!ipc_floor.empty() && !ipc_kept.empty())
    std::printf("an IPC call that only answers (gui_tillerd_status): p50 %.2f ms on a fresh connection, %.2f ms on a kept one\n",
                p50(ipc_floor), p50(ipc_kept));
  std::printf("gui_spawn until the page has \"spawned\": p50 %.2f ms; raw client: p50 %.2f ms; ratio %.2f (goal <= 1.5)\n",
              p50(via_page), p50(via_raw), p50(via_page) / p50(via_raw));
  std::printf("gui_send until the page has the harness's first event: p50 %.2f ms; raw client: p50 %.2f ms; ratio %.2f "
              "(goal <= 1.5)\n",
              p50(send_page), p50(send_raw), p50(send_page) / p50(send_raw));
  if (!send_kept.empty())
    std::printf("gui_send over one kept connection, as the page's fetch: p50 %.2f ms; raw client: p50 %.2f ms; ratio %.2f "
                "(goal <= 1.5)\n",
                p50(send_kept), p50(send_raw), p50(send_kept) / p50(send_raw));
  ::kill(linked->app.pid(), SIGKILL);
  (void)linked->app.wait_for(10s);
  return 0;
}
