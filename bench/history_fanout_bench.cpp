// The history listing over three engines against one engine's own search,
// in one run: three real tillerd processes (this PC's on a loopback port,
// two hosts' on unix sockets as a host's forwarded socket is reached), each
// with the same 300 transcripts; `history_list` (one thread a backend, the
// rows built, ordered and cut) over all three against a bare client's
// `historyQuery` to one of them, the same query and limit, taken in turn.
// Goal: the listing's p50 at most 1.5x the single query's.
// Rounds: the first argument (default 200).
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support/bench.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/kernel/app_state.h"
#include "plugin/projects/history_backend.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/ws_client.h"

namespace fsys = std::filesystem;
namespace bj = boost::json;
namespace el = quorrin::engine_link;
namespace ag = quorrin::agents;
namespace ts = quorrin::test_support;
using namespace quorrin::bench;
using namespace std::chrono_literals;

namespace {

// Shared by the three engines, the connectors' sites and the bare clients.
const std::string kBenchToken = "history-fanout-bench-token";

// Writes n transcripts of one record each, spread over ten working folders. For i = 123 the folder
// ends in /a3 and the stamp is 12:03, as 123 / 60 is 2 and 123 % 60 is 3. The hex byte of the id
// repeats after 256 files, but its last group holds i itself, so the file names stay distinct.
void bench_transcripts(const fsys::path& home, const std::string& cwd_of, int n) {
  for (int i = 0; i < n; ++i) {
    std::string cwd = cwd_of + "/a" + std::to_string(i % 10);
    std::string dir = cwd;
    // The project folder's name is the working folder with these three characters replaced:
    // /x/src/alpha/a3 becomes -x-src-alpha-a3.
    for (char& c : dir)
      if (c == '/' || c == '.' || c == ' ') c = '-';
    auto folder = home / ".claude/projects" / dir;
    fsys::create_directories(folder);
    char sid[64], stamp[32];
    std::snprintf(sid, sizeof sid, "5e55a0%02x-1d4e-4f5a-8b6c-%012d", i % 256, i);
    std::snprintf(stamp, sizeof stamp, "2026-01-02T%02d:%02d:00Z", 10 + i / 60 % 12, i % 60);
    // Each prompt holds "zebra parser", the words queried below, so every transcript is a match
    // and the limit decides how many rows come back.
    bj::object rec{{"type", "user"},     {"cwd", cwd},      {"gitBranch", "main"},
                   {"timestamp", stamp}, {"sessionId", sid},
                   {"message", bj::object{{"role", "user"}, {"content", "fix the zebra parser step " + std::to_string(i)}}}};
    std::ofstream(folder / (std::string(sid) + ".jsonl")) << bj::serialize(rec) << "\n";
  }
}

// One engine with its own home, plus the connector thread that links a client to it. The thread
// uses `this`, so the object must stay where it is once start() has run.
struct BenchEngine {
  ts::TempDir home{"quorrin-hfb-home"};
  std::unique_ptr<ts::EngineE2e> engine;
  el::testing::RecordingServices svc;
  el::ClientRef client;
  std::thread connector;
  void start(el::ClientRef local, std::optional<std::string> host, const std::string& base) {
    // HOME is the tree that bench_transcripts filled for this engine, and the cache folder lies
    // inside it, so the three engines share neither transcripts nor index.
    auto b = ts::EngineBuilder(kBenchToken)
                 .binary(TILLERD_BIN)
                 .prefix("quorrin-hfb")
                 .engine_dir("engine")
                 .env({{"HOME", home.path().string()}, {"QUORRIN_TILLERD_CACHE_DIR", (home.path() / "cache").string()}});
    if (host) b.socket(fsys::path("tillerd.sock"));
    else b.restartable_port();
    engine = std::make_unique<ts::EngineE2e>(b);
    if (host) {
      el::RemoteEndpoint ep;
      ep.host_id = *host;
      ep.local_socket = engine->socket();
      ep.base_root = base;
      // The endpoint is captured by value, as the connector thread may call this after start() has
      // returned and its locals are gone.
      svc.remote_site = [ep]() -> std::expected<el::EngineSite, el::CycleFailure> {
        return el::EngineSite{ep, kBenchToken};
      };
      // Connects straight to the engine's unix socket and hands the open descriptor to the caller;
      // on failure it is closed here. The address starts zeroed and the copy stops one byte short,
      // so the path keeps its terminator.
      svc.relay = [](const el::RemoteEndpoint& e) -> std::expected<int, std::string> {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, e.local_socket.c_str(), sizeof a.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          if (fd >= 0) ::close(fd);
          return std::unexpected(std::string("connect"));
        }
        return fd;
      };
      // A host's client is made here and read back by main, which registers it; `local` is used
      // only in the other branch.
      client = el::engine_client_for_host_target(ep);
    } else {
      uint16_t port = engine->port();
      svc.local_site = [port]() -> std::expected<el::EngineSite, el::CycleFailure> {
        return el::EngineSite{el::LocalEndpoint{port}, kBenchToken};
      };
      // This is the app state's own client, so what the connector links here is what the listing
      // finds in st.engine.
      client = std::move(local);
    }
    // Short backoffs keep a failed first attempt from adding much to the start-up wait.
    el::ConnectorTimings t;
    t.backoff_base = 50ms;
    t.backoff_max = 400ms;
    connector = std::thread([this, t] { el::engine_connector_run(svc, client, t); });
  }
  // The shutdown has to come before the join, as the connector is ended through its client. The
  // join has to come before the members go, as the thread uses svc and client. Both checks allow
  // for an object whose start() never ran.
  ~BenchEngine() {
    if (client) el::engine_link_shutdown(*client);
    if (connector.joinable()) connector.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  constexpr int kSessions = 300;
  ts::TempDir dir{"quorrin-hfb"};
  quorrin::agents::AppState st;
  const std::string project = (dir.path() / "src/alpha").string();
  fsys::create_directories(project);
  BenchEngine here, a, b;
  bench_transcripts(here.home.path(), project, kSessions);
  // The hosts' transcripts have working folders under base-a and base-b, the same roots passed to
  // start() as base_root below, while this PC's lie under the project's own path.
  bench_transcripts(a.home.path(), (dir.path() / "base-a/clones/alpha-p1").string(), kSessions);
  bench_transcripts(b.home.path(), (dir.path() / "base-b/clones/alpha-p1").string(), kSessions);
  quorrin::vuvudazid::Vuvudazid doc;
  quorrin::vuvudazid::Project p;
  p.id = "p1";
  p.name = "Alpha";
  p.path = project;
  doc.projects.push_back(p);
  here.start(st.engine, std::nullopt, "");
  a.start(nullptr, "a", (dir.path() / "base-a").string());
  b.start(nullptr, "b", (dir.path() / "base-b").string());
  {
    // The keys are the host ids given to start(), and the map is changed under its mutex.
    std::lock_guard g(st.engine_hosts->mu);
    st.engine_hosts->clients["a"] = a.client;
    st.engine_hosts->clients["b"] = b.client;
  }
  ag::HistoryState cache;
  ag::HistoryQueryArgs q;
  q.query = "zebra parser";
  q.limit = 50;
  // The backends are selected anew on each call, so the selection is part of the listing's time.
  auto list = [&] {
    return ag::history_list(doc, std::nullopt, ag::history_backend_select(st), cache, q, ag::kHistoryQueryTimeout);
  };
  // Every engine indexed before the clock starts: a refresh, then the
  // listing again while a pass is still to come.
  bool building = false;
  for (auto until = Clock::now() + 60s;; std::this_thread::sleep_for(100ms)) {
    ag::HistoryQueryArgs r = q;
    // A refresh is asked for only while no host is building. The first turn sends one; if a host
    // then says "building", the next turns only look, and a later turn asks again if the counts
    // are still short.
    r.refresh = !building;
    auto got = ag::history_list(doc, std::nullopt, ag::history_backend_select(st), cache, r, ag::kHistoryQueryTimeout);
    building = std::ranges::any_of(got.hosts, [](const ag::HistoryHost& h) { return h.state == "building"; });
    bool ready = got.hosts.size() == 3;
    // Ready means three hosts, each "ok" with its 300 files indexed. A partly built index would
    // have less to search and flatter the figures.
    for (const auto& h : got.hosts) ready = ready && h.state == "ok" && h.indexed_files == kSessions;
    if (ready) break;
    if (Clock::now() > until) {
      std::fprintf(stderr, "engines not indexed\n");
      return 1;
    }
  }
  // Speaks to this PC's engine directly, without the connector or the listing code, as the
  // baseline of the ratio.
  auto bare = ts::WsClient::connect(here.engine->ep(), kBenchToken);
  if (!bare || !(*bare)->hello("bench", "run-hfb")) {
    std::fprintf(stderr, "bare client: no welcome\n");
    return 1;
  }
  auto& ws = *bare;
  auto ask = [&](ts::WsClient& c, const std::string& id, const std::string& prefix) {
    // The limit repeats q.limit, so the bare query asks for as many rows as the listing does.
    bj::object m{{"type", "historyQuery"}, {"requestId", id}, {"query", q.query},
                 {"cwdPrefixes", bj::array{bj::string(prefix)}}, {"limit", 50}};
    return c.send_text(ts::envelope(bj::serialize(m)));
  };
  auto answered = [&](ts::WsClient& c, const std::string& id) {
    // Other messages are read past until the results with this request's id come, for five seconds
    // at most.
    return c.read_until(
               [&](const bj::value& e) { return ts::msg_type(e) == "historyResults" && ts::msg_field(e, "requestId") == id; },
               5s)
        .has_value();
  };
  auto single = [&](int i) {
    std::string id = "bench-" + std::to_string(i);
    return ask(*ws, id, project) && answered(*ws, id);
  };
  // The floor of any listing over three engines: a bare client of each,
  // the three asked at once from one thread, then the three answers read.
  std::vector<std::unique_ptr<ts::WsClient>> trio;
  // Same order as the clients pushed below: here, a, b. three() pairs them by index.
  const std::vector<std::string> trio_prefix{project, (dir.path() / "base-a/clones/").string(),
                                             (dir.path() / "base-b/clones/").string()};
  for (BenchEngine* e : {&here, &a, &b}) {
    auto c = ts::WsClient::connect(e->engine->ep(), kBenchToken);
    if (!c || !(*c)->hello("bench", "run-hfb")) {
      std::fprintf(stderr, "bare client of three: no welcome\n");
      return 1;
    }
    trio.push_back(std::move(*c));
  }
  auto three = [&](int i) {
    std::string id = "trio-" + std::to_string(i);
    // All three requests are sent before any answer is read, so the engines work at the same time
    // and the wait is near that of the slowest, not the sum.
    for (size_t k = 0; k < trio.size(); ++k)
      if (!ask(*trio[k], id, trio_prefix[k])) return false;
    for (auto& c : trio)
      if (!answered(*c, id)) return false;
    return true;
  };
  std::vector<double> fan, one, linked, solo, floor3;
  const std::vector<std::string> prefixes{project};
  size_t fan_rows = 0;
  // The five measurements take turns within each round, so a change in the machine's load falls on
  // all of them and not on one side of the ratio.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!single(i)) {
      std::fprintf(stderr, "single query %d: no answer\n", i);
      return 1;
    }
    one.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!three(i)) {
      std::fprintf(stderr, "three bare queries %d: no answer\n", i);
      return 1;
    }
    floor3.push_back(ms_since(t0));
    // One query through the connector's client, with no listing built; against the bare query it
    // shows the cost of the link.
    t0 = Clock::now();
    (void)ag::history_backend_query(*st.engine, q.query, prefixes, 50, ag::kHistoryQueryTimeout);
    linked.push_back(ms_since(t0));
    // The same listing cut down to the first selected backend, to set the cost of building rows
    // apart from that of asking three engines.
    t0 = Clock::now();
    (void)ag::history_list(doc, std::nullopt, {ag::history_backend_select(st).front()}, cache, q,
                           ag::kHistoryQueryTimeout);
    solo.push_back(ms_since(t0));
    t0 = Clock::now();
    auto r = list();
    fan.push_back(ms_since(t0));
    fan_rows = r.rows.size();
    // Checked after the clock has stopped. A host that did not answer would leave less work in the
    // listing, so the run ends rather than count it.
    for (const auto& h : r.hosts)
      if (h.state != "ok") {
        std::fprintf(stderr, "listing %d: a host %s\n", i, h.state.c_str());
        return 1;
      }
  }
  // The ratio of the two medians, not the median of each round's ratio: 3 ms against 2 ms gives
  // 1.50x, which still meets the goal.
  const double ratio = p50(fan) / p50(one);
  std::printf("history_fanout_bench: %d rounds, load %s\n", rounds, loadavg().c_str());
  std::printf("  one engine's historyQuery  p50 %.3f ms  p99 %.3f ms\n", p50(one), quantile(one, 0.99));
  std::printf("  three engines' historyQuery at once, bare p50 %.3f ms  p99 %.3f ms (the floor of three)\n", p50(floor3),
              quantile(floor3, 0.99));
  std::printf("  one engine through the link p50 %.3f ms  p99 %.3f ms\n", p50(linked), quantile(linked, 0.99));
  std::printf("  history_list, this PC alone p50 %.3f ms  p99 %.3f ms\n", p50(solo), quantile(solo, 0.99));
  std::printf("  history_list, 3 engines    p50 %.3f ms  p99 %.3f ms  (%zu rows)\n", p50(fan), quantile(fan, 0.99),
              fan_rows);
  std::printf("  ratio p50 %.2fx (goal <= 1.5x) %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
  // A missed goal is printed but still ends in 0; 1 is kept for engines or clients that gave no
  // usable answer.
  return 0;
}
