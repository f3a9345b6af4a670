// Chat turns through the real tillerd with the fake harness playing a
// Claude Code child, a Codex app-server child and a Rere Doru child (the
// fake's muse serve mode), that answer at once, their turns interleaved
// one by one: the time from a
// client's userMessage to the turn's end event (Claude's result, the
// turn/completed of the JSON-RPC roads; p50 and p99 over 1,000 turns each,
// in the same run, and each road over Claude's), and the engine's resident
// memory with 1, 10 and 50 idle agents of each road.
//
// Usage: turn_bench [turns]   (run from a build: the paths are compiled in)
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_process.h"
#include "tests/support/ws_client.h"

namespace {

// The engine under test: the one built beside the bench, or another build's
// (QUORRIN_BENCH_TILLERD) so two builds can be measured in turn by one bench.
std::string bench_engine() {
  const char* e = std::getenv("QUORRIN_BENCH_TILLERD");
  return e && *e ? std::string(e) : std::string(TILLERD_BIN);
}

using namespace quorrin::test_support;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

const std::string kToken = "turn-bench-token-0123456789";

constexpr std::string_view kClaudeScript = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[{"resolvedModel":"claude-opus-4-1"}]}}}
on json type=user
  emit {"type":"system","subtype":"init","session_id":"bench"}
  emit {"type":"assistant","session_id":"bench","message":{"content":[{"type":"text","text":"ok"}]}}
  emit {"type":"result","subtype":"success","session_id":"bench"}
)";

constexpr std::string_view kCodexScript = R"S(
once json method=initialize
  emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.177.3 (bench)"}}
on json method=thread/start
  emit {"id":${id},"result":{"thread":{"id":"thr-bench"}}}
on json method=turn/start
  emit {"id":${id},"result":{"turn":{"id":"t"}}}
  emit {"method":"turn/started","params":{"turn":{"id":"t"}}}
  emit {"method":"item/agentMessage/delta","params":{"delta":"ok"}}
  emit {"method":"turn/completed","params":{"turn":{"id":"t","status":"completed"}}}
)S";

// The muse serve mode answers the handshake; a turn here has the three
// events of the other roads' turns.
constexpr std::string_view kMuseScript = R"S(
on json method=turn/start
  emit {"jsonrpc":"2.0","id":${id},"result":{"turnId":"t"}}
  emit {"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":${@session},"turnId":"t"}}
  emit {"jsonrpc":"2.0","method":"item/completed","params":{"sessionId":${@session},"item":{"kind":"agentMessage","id":"m","text":"ok"}}}
  emit {"jsonrpc":"2.0","method":"turn/completed","params":{"sessionId":${@session},"turnId":"t","terminal":"completed"}}
)S";

struct Road {
  const char* name;
  enum Kind { claude, codex, muse } kind;
};

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The event that ends a turn on the road.
bool is_turn_end(const Road& road, const bj::value& env) {
  const auto* msg = env.as_object().if_contains("msg");
  if (!msg || msg->as_object().at("type") != "event") return false;
  const auto& p = msg->as_object().at("payload");
  if (!p.is_object()) return false;
  const char* key = road.kind != Road::claude ? "method" : "type";
  const char* word = road.kind != Road::claude ? "turn/completed" : "result";
  return p.as_object().contains(key) && p.at(key) == word;
}

std::string spawn_msg(const Road& road, const std::string& cwd) {
  bj::object m{{"type", "spawn"}, {"cwd", cwd}};
  if (road.kind == Road::muse) {
    m["wire"] = bj::object{{"kind", "museMsp"},      {"modelId", "muse-large"}, {"reasoningEffort", "medium"},
                           {"approvalMode", "ask"}, {"vuvudazidRoot", cwd},    {"houseRules", ""}};
    m["env"] = bj::object{{"HOME", cwd}};
    m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "serve", "--script", std::string(kMuseScript)};
  } else if (road.kind == Road::codex) {
    m["wire"] = bj::object{{"kind", "codexAppServer"}, {"approvalPolicy", "never"}, {"sandbox", "read-only"},
                           {"writableRoots", bj::array{}}, {"networkAccess", false}, {"houseRules", ""},
                           {"cwd", cwd}, {"config", bj::object{}}};
    m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--script", std::string(kCodexScript)};
  } else {
    m["wire"] = bj::object{{"kind", "claudeStreamJson"}};
    m["argv"] = bj::array{QUORRIN_FAKE_HARNESS, "--script", std::string(kClaudeScript), "--input-format", "stream-json"};
  }
  return bj::serialize(m);
}

bool spawn(WsClient& c, const Road& road, const std::string& agent, const std::string& cwd) {
  if (!c.send_text(envelope(spawn_msg(road, cwd), agent))) return false;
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
      bench_engine(), {{"serve", "--port", "0", "--engine-dir", (dir / "engines" / "dev-1").string()},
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

  const Road roads[] = {{"claude", Road::claude}, {"codex", Road::codex}, {"muse", Road::muse}};
  double p50[3] = {}, p99[3] = {};
  // One agent per road, their turns taken in turn (claude, codex, muse,
  // claude, ...), so a change of the machine's load falls on every road
  // alike; in blocks of a thousand turns one road after the other, the
  // ratio moved with whatever else the machine did during each block.
  std::vector<std::string> agents;
  std::vector<std::string> says;
  std::vector<std::vector<double>> ms(3);
  for (size_t r = 0; r < 3; ++r) {
    const Road& road = roads[r];
    agents.push_back(std::string("turns-") + road.name);
    if (!spawn(c, road, agents[r], dir.path().string())) {
      std::fprintf(stderr, "turn_bench: %s spawn refused\n", road.name);
      return 1;
    }
    c.send_text(envelope(R"({"type":"subscribe"})", agents[r]));
    says.push_back(envelope(R"({"type":"userMessage","content":"hi","messageId":"b"})", agents[r]));
    ms[r].reserve(static_cast<size_t>(turns));
  }
  for (int i = 0; i < turns + 20; ++i) {
    for (size_t r = 0; r < 3; ++r) {
      const Road& road = roads[r];
      auto end = [&road, &agent = agents[r]](const bj::value& env) {
        const auto* a = env.as_object().if_contains("agentId");
        return a && a->is_string() && a->as_string() == agent && is_turn_end(road, env);
      };
      auto t0 = Clock::now();
      if (!c.send_text(says[r])) return 1;
      if (!c.read_until(end, 10s)) {
        std::fprintf(stderr, "turn_bench: %s turn %d did not end\n", road.name, i);
        return 1;
      }
      if (i >= 20) ms[r].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  for (size_t r = 0; r < 3; ++r) {
    const Road& road = roads[r];
    p50[r] = pct(ms[r], 0.5);
    p99[r] = pct(ms[r], 0.99);
    std::printf("%s turn latency over %d turns: p50 %.3f ms  p99 %.3f ms\n", road.name, turns, p50[r], p99[r]);
    c.send_text(envelope(R"({"type":"unsubscribe"})", agents[r]));
    c.send_text(envelope(R"({"type":"release"})", agents[r]));
    c.read_type("released", 10s);
  }
  {
    std::ifstream in("/proc/loadavg");
    std::string load;
    std::getline(in, load);
    std::printf("load average: %s\n", load.c_str());
  }
  std::printf("claude p50 %.3f ms (goal: at most 0.190 ms) %s\n", p50[0], p50[0] <= 0.190 ? "met" : "MISSED");
  for (size_t r = 1; r < 3; ++r)
    std::printf("%s/claude: p50 %.2fx  p99 %.2fx (goal: p50 within 1.1x) %s\n", roads[r].name, p50[r] / p50[0],
                p99[r] / p99[0], p50[r] / p50[0] <= 1.1 ? "met" : "MISSED");

  // Resident memory with idle agents, one road after the other.
  for (const Road& road : roads) {
    ::usleep(200000);
    uint64_t base = rss_kib(proc->pid());
    std::printf("engine rss before idle %s agents: %llu KiB\n", road.name, static_cast<unsigned long long>(base));
    int have = 0;
    for (int want : {1, 10, 50}) {
      for (; have < want; ++have) {
        if (!spawn(c, road, std::string("idle-") + road.name + "-" + std::to_string(have), dir.path().string())) {
          std::fprintf(stderr, "turn_bench: %s spawn %d refused\n", road.name, have);
          return 1;
        }
      }
      ::usleep(300000);
      uint64_t rss = rss_kib(proc->pid());
      std::printf("engine rss with %2d idle %s agents: %llu KiB (%.1f KiB per agent)\n", want, road.name,
                  static_cast<unsigned long long>(rss),
                  (static_cast<double>(rss) - static_cast<double>(base)) / want);
    }
  }
  return 0;
}
