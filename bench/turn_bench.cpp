// Chat turns through the real tillerd with the fake harness playing a
// Claude Code child that answers at once: the time from a client's
// userMessage to the turn's result event (p50 and p99 over 1,000 turns),
// the same for a Rere Doru agent (the fake's muse serve mode; the turn ends
// with its turn/completed event) in the same run, with the ratio of the two,
// and the engine's resident memory with 1, 10 and 50 idle Claude agents.
//
// Usage: turn_bench [turns]   (run from a build: the paths are compiled in)
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace quorrin::test_support;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

const std::string kToken = "turn-bench-token-0123456789";

constexpr std::string_view kScript = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}]}}}
on json type=user
  emit {"type":"system","subtype":"init","session_id":"bench"}
  emit {"type":"assistant","session_id":"bench","message":{"content":[{"type":"text","text":"ok"}]}}
  emit {"type":"result","subtype":"success","session_id":"bench"}
)";

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

bool is_result_event(const bj::value& env) {
  const auto* msg = env.as_object().if_contains("msg");
  if (!msg || msg->as_object().at("type") != "event") return false;
  const auto& p = msg->as_object().at("payload");
  return p.is_object() && p.as_object().contains("type") && p.at("type") == "result";
}

std::string spawn_msg(const std::string& cwd) {
  bj::object m{{"type", "spawn"}, {"cwd", cwd}, {"wire", bj::object{{"kind", "claudeStreamJson"}}}};
  m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--script", std::string(kScript), "--input-format", "stream-json"};
  return bj::serialize(m);
}

bool is_muse_turn_end(const bj::value& env) {
  const auto* msg = env.as_object().if_contains("msg");
  if (!msg || msg->as_object().at("type") != "event") return false;
  const auto& p = msg->as_object().at("payload");
  return p.is_object() && p.as_object().contains("method") && p.at("method") == "turn/completed";
}

std::string muse_spawn_msg(const std::string& cwd) {
  bj::object wire{{"kind", "museMsp"},      {"modelId", "muse-large"}, {"reasoningEffort", "medium"},
                  {"approvalMode", "ask"}, {"vuvudazidRoot", cwd},    {"houseRules", ""}};
  bj::object m{{"type", "spawn"}, {"cwd", cwd}, {"env", bj::object{{"HOME", cwd}}}, {"wire", std::move(wire)}};
  m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "serve"};
  return bj::serialize(m);
}

bool spawn(WsClient& c, const std::string& agent, const std::string& cwd, bool muse = false) {
  if (!c.send_text(envelope(muse ? muse_spawn_msg(cwd) : spawn_msg(cwd), agent))) return false;
  auto r = c.read_until([](const bj::value& env) {
    auto t = msg_type(env);
    return t == "spawned" || t == "error";
  }, 20s);
  return r && msg_type(*r) == "spawned";
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
  TempDir dir("turn-bench");
  auto proc = EngineProcess::start(
      TILLERD_BIN, {{"serve", "--port", "0", "--engine-dir", (dir / "engines" / "dev-1").string()},
                    {{"QUORRIN_TILLERD_TOKEN", kToken}, {"QUORRIN_MAX_CLAUDE_PROCS", "200"}, {"QUORRIN_MIN_MEM_FREE_PCT", "0"}},
                    {"QUORRIN_TILLERD_TOKEN_FILE"}},
      dir / "engine.log");
  auto serving = proc ? proc->wait_serving(dir / "engines" / "dev-1" / "logs" / "engine.log") : std::unexpected(proc.error());
  if (!serving) {
    std::fprintf(stderr, "turn_bench: %s\n", serving.error().c_str());
    return 1;
  }
  Endpoint ep = *serving;
  auto client = WsClient::connect(ep, kToken);
  if (!client || !(*client)->hello("bench", "bench-run")) return 1;
  WsClient& c = **client;

  // Latency of whole turns on one agent of each road.
  struct Road {
    const char* name;
    std::string agent;
    bool muse;
    bool (*ends)(const bj::value&);
  };
  double claude_p50 = 0, claude_p99 = 0;
  for (const Road& road : {Road{"claude", "turns", false, is_result_event}, Road{"muse", "muse-turns", true, is_muse_turn_end}}) {
    const std::string& agent = road.agent;
    if (!c.send_text(envelope(R"({"type":"subscribe"})", agent))) return 1;
    if (!spawn(c, agent, dir.path().string(), road.muse)) return 1;
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(turns));
    const std::string say = envelope(R"({"type":"userMessage","content":"hi","messageId":"b"})", agent);
    for (int i = 0; i < turns + 20; ++i) {
      auto t0 = Clock::now();
      if (!c.send_text(say)) return 1;
      if (!c.read_until(road.ends, 10s)) {
        std::fprintf(stderr, "turn_bench: %s turn %d got no result\n", road.name, i);
        return 1;
      }
      if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double p50 = pct(ms, 0.5), p99 = pct(ms, 0.99);
    std::printf("%s turn latency over %d turns: p50 %.3f ms  p99 %.3f ms\n", road.name, turns, p50, p99);
    if (road.muse) {
      std::printf("muse over claude: p50 %.2fx  p99 %.2fx (goal: at most 1.25x)\n", p50 / claude_p50, p99 / claude_p99);
    } else {
      claude_p50 = p50, claude_p99 = p99;
    }
    c.send_text(envelope(R"({"type":"release"})", agent));
    c.read_type("released", 10s);
  }

  // Resident memory with idle agents.
  ::usleep(200000);
  uint64_t base = rss_kib(proc->pid());
  std::printf("engine rss with no agent: %llu KiB\n", static_cast<unsigned long long>(base));
  int have = 0;
  for (int want : {1, 10, 50}) {
    for (; have < want; ++have) {
      if (!spawn(c, "idle-" + std::to_string(have), dir.path().string())) {
        std::fprintf(stderr, "turn_bench: spawn %d refused\n", have);
        return 1;
      }
    }
    ::usleep(300000);
    uint64_t rss = rss_kib(proc->pid());
    std::printf("engine rss with %2d idle agents: %llu KiB (%.1f KiB per agent over none)\n", want,
                static_cast<unsigned long long>(rss), static_cast<double>(rss - base) / want);
  }
  return 0;
}
