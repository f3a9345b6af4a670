// One agent's records from its harness through tillerd and quorrin to the
// page's event socket, set against a raw WebSocket client subscribed to the
// same agent on tillerd, in the same run and over the same records. The
// harness is fanout_bench's (1 KiB records stamped with the monotonic clock
// as written, on SIGUSR1, then an end record). Prints, for each reader, the
// records it got, its rate and its p50/p99 latency from the harness's write
// to its read; then the ratios (goal: the page's rate at least 0.8 times the
// raw client's, its p99 at most twice) and quorrin's peak resident memory.
// Records the page never got count against its rate. Losses are judged by
// the records' sequence: a gap is told when a "lagged" notice came between
// the records on either side of it (the page then resyncs from the engine);
// the bench fails on a loss that was not told, or a record out of order.
//
// Usage: event_bench [records, default 100000] [records per second, default
// 0: as fast as the harness's stdout takes them] [runs, default 3]
// QUORRIN_BENCH_QUORRIN and QUORRIN_BENCH_TILLERD name another build's
// binaries to run instead of this build's.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "bench/raw_ws_client.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/engine_process.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using quorrin::bench::RawWsClient;
using quorrin::test_support::Endpoint;
using quorrin::test_support::EngineOptions;
using quorrin::test_support::EngineProcess;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "ev-1";

uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Another build's binary, to measure it against this one's in turn.
std::string bench_binary(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

struct Reader {
  uint64_t received = 0;
  std::vector<uint64_t> latency_ns;
  uint64_t first_ns = 0, last_ns = 0;
  // Losses judged by the records' sequence: a gap with a "lagged" notice
  // between the records on either side of it was told; any other gap, and
  // any record out of order, was not.
  int64_t last_seq = -1;
  bool told = false;  // a "lagged" notice since the last record
  uint64_t notices = 0, told_lost = 0, untold_lost = 0, disorder = 0;
  bool ended = false;  // the end record came
};

// The records a reader never got, told or not, once its read is over.
void settle_tail(Reader& r, uint64_t count) {
  const uint64_t tail = count - std::min<uint64_t>(count, static_cast<uint64_t>(r.last_seq + 1));
  (r.told ? r.told_lost : r.untold_lost) += tail;
}

// One frame: a record's stamp (the number after "t":) counts; the end
// record ends the read. `scan`: how far into the frame the stamp may lie.
bool take(Reader& r, const std::string& f, size_t scan) {
  uint64_t now = mono_ns();
  std::string_view head = std::string_view(f).substr(0, scan);
  if (f.size() < 512) {
    if (head.find("\"code\":\"lagged\"") != std::string_view::npos) {
      ++r.notices;
      r.told = true;
    }
    if (head.find("bench-end") == std::string_view::npos) return true;
    r.ended = true;
    return false;
  }
  size_t at = head.find("\"t\":");
  if (at == std::string_view::npos) return true;
  uint64_t t = std::strtoull(f.c_str() + at + 4, nullptr, 10);
  if (size_t s = head.find("\"seq\":"); s != std::string_view::npos) {
    const auto seq = static_cast<int64_t>(std::strtoull(f.c_str() + s + 6, nullptr, 10));
    if (seq <= r.last_seq) {
      ++r.disorder;
    } else {
      const auto gap = static_cast<uint64_t>(seq - r.last_seq - 1);
      (r.told ? r.told_lost : r.untold_lost) += gap;
      r.last_seq = seq;
      r.told = false;
    }
  }
  if (r.received++ == 0) r.first_ns = t;
  r.latency_ns.push_back(now > t ? now - t : 0);
  r.last_ns = now;
  return true;
}

double pct_us(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

double rate(const Reader& r) {
  double s = static_cast<double>(r.last_ns - r.first_ns) / 1e9;
  return s > 0 ? static_cast<double>(r.received) / s : 0.0;
}

uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::nullopt_t fail(const char* what) {
  std::fprintf(stderr, "event_bench: %s\n", what);
  return std::nullopt;
}

struct Figures {
  double raw_rate = 0, page_rate = 0, raw_p99 = 0, page_p99 = 0, thr = 0, p99 = 0;
  uint64_t page_received = 0, rss_peak = 0;
  uint64_t told = 0, untold = 0;  // the page's told losses; every reader's untold ones and disorder
};

// One run with a fresh engine and quorrin.
std::optional<Figures> run_once(uint64_t count, uint64_t per_s) {
  quorrin::test_support::TempDir root{"event-bench"};
  const auto data = root.path() / "data";
  const auto run = root.path() / "run";
  std::filesystem::create_directories(data / "quorrin/apps/agents");
  std::filesystem::create_directories(root.path() / "home");
  ::mkdir(run.c_str(), 0700);
  const auto token_file = data / "quorrin/apps/agents/tillerd-token";
  std::ofstream(token_file) << "event-bench-token-0123456789";
  std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    bj::object a{{"id", kAgent},       {"kind", "claude"},     {"label", "bench"}, {"createdAt", 1718000000},
                 {"model", "opus"},    {"effort", "default"},  {"uiMode", "gui"},  {"bare", true},
                 {"permissionMode", "default"}};
    bj::object doc{{"schemaVersion", 1},
                   {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "proj"}, {"path", root.path().string()},
                                                     {"agents", bj::array{a}}, {"createdAt", 1718000000}}}}};
    std::ofstream(data / "quorrin/apps/agents/agents.json") << bj::serialize(doc);
  }

  const uint16_t port = quorrin::test_support::free_loopback_port();
  EngineOptions eo;
  eo.args = {"serve", "--port", std::to_string(port)};
  eo.env = {{"QUORRIN_TILLERD_TOKEN_FILE", token_file.string()}, {"QUORRIN_MAX_CLAUDE_PROCS", "1000"}};
  eo.unset = {"QUORRIN_TILLERD_TOKEN"};
  auto engine = EngineProcess::start(bench_binary("QUORRIN_BENCH_TILLERD", TILLERD_BIN), eo, root.path() / "engine.log");
  if (!engine || !engine->wait_healthy(Endpoint::tcp(port))) return fail("tillerd did not start");

  // The raw client spawns the harness and follows it from the start.
  auto raw = RawWsClient::connect(Endpoint::tcp(port), "event-bench-token-0123456789");
  if (!raw || !raw->hello("bench", "bench-raw")) return fail("raw connect");
  raw->send_text(quorrin::test_support::envelope(R"({"type":"subscribe"})", kAgent));
  if (!raw->read_type("turnIdle")) return fail("raw subscribe");
  bj::object spawn{{"type", "spawn"},
                   {"argv", bj::array{FANOUT_BENCH, "--harness", std::to_string(count), std::to_string(per_s), "flat"}},
                   {"cwd", "/"}};
  raw->send_text(quorrin::test_support::envelope(bj::serialize(spawn), kAgent));
  std::optional<pid_t> harness;
  for (bool ready = false; !harness || !ready;) {
    auto v = raw->read_json(10s);
    if (!v) return fail("spawn");
    if (bj::serialize(*v).find("bench-ready") != std::string::npos) ready = true;
    const auto* msg = v->is_object() ? v->as_object().if_contains("msg") : nullptr;
    const auto* type = msg && msg->is_object() ? msg->as_object().if_contains("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "spawned")
      harness = static_cast<pid_t>(msg->at("pid").to_number<int64_t>());
  }

  // The real quorrin, its page following the agent.
  quorrin::test_support::AppStart s;
  s.binary = bench_binary("QUORRIN_BENCH_QUORRIN", QUORRIN_BIN);
  s.data = data;
  s.run = run;
  s.home = root.path() / "home";
  s.output = root.path() / "app-out.txt";
  s.env = {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
           {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()}};
  auto app = quorrin::test_support::app_start(s);
  if (!app) return fail("quorrin did not start");
  auto cleanup = [&] {
    ::kill(app->pid(), SIGKILL);
    (void)app->wait_for(10s);
    quorrin::platform::NamedEvent::remove(run, "Local\\com.quorrin.nightly-show-window");
    engine->signal(SIGTERM);
    (void)engine->wait_exit(20s);
  };
  auto page = quorrin::test_support::page_find(quorrin::test_support::app_url_file(run));
  if (!page) return cleanup(), fail("no page address");
  // The page's event socket, read as fast as the raw client reads tillerd.
  const std::string host = "127.0.0.1:" + std::to_string(page->port);
  auto events = RawWsClient::connect_to(Endpoint::tcp(page->port), "/events",
                                        "Origin: http://" + host + "\r\nSec-WebSocket-Protocol: quorrin-key." + page->key +
                                            "\r\n");
  if (!events) return cleanup(), fail("page events");
  auto call = [&](std::string_view cmd, std::string_view body) {
    return quorrin::test_support::page_call(*page, "plugin:agents|" + std::string(cmd), body, 30s);
  };
  if (!quorrin::test_support::wait_for(
          [&] { return call("gui_tillerd_status", "{}").second.find(R"("kind":"ready")") != std::string::npos; }, 30s))
    return cleanup(), fail("quorrin never reached the engine");
  if (call("gui_subscribe", R"({"agentId":"ev-1"})").first != "ok") return cleanup(), fail("gui_subscribe");
  std::this_thread::sleep_for(500ms);  // the link's subscription reaches the engine

  Reader raw_r, page_r;
  raw_r.latency_ns.reserve(count);
  page_r.latency_ns.reserve(count);
  const uint64_t rss_before = peak_rss_kib(app->pid());
  std::thread raw_t([&] {
    while (auto f = raw->read_frame(raw_r.received ? 2s : 30s))
      if (!take(raw_r, *f, 256)) break;
  });
  std::thread page_t([&] {
    while (auto f = events->read_frame(page_r.received ? 2s : 30s))
      if (!take(page_r, *f, 512)) break;
  });
  ::kill(*harness, SIGUSR1);
  raw_t.join();
  page_t.join();
  const uint64_t rss_peak = peak_rss_kib(app->pid());
  settle_tail(raw_r, count);
  settle_tail(page_r, count);

  auto line = [&](const char* name, const Reader& r) {
    std::printf("  %-22s %7llu of %llu records, %9.0f records/s, latency p50 %9.1f us  p99 %9.1f us\n", name,
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(count), rate(r),
                pct_us(r.latency_ns, 0.5), pct_us(r.latency_ns, 0.99));
  };
  line("raw client on tillerd", raw_r);
  line("page through quorrin", page_r);
  auto losses = [&](const char* name, const Reader& r) {
    std::printf("  %-22s lost %llu told (%llu \"lagged\" notices), %llu untold, %llu out of order%s\n", name,
                static_cast<unsigned long long>(r.told_lost), static_cast<unsigned long long>(r.notices),
                static_cast<unsigned long long>(r.untold_lost), static_cast<unsigned long long>(r.disorder),
                r.ended ? "" : ", no end record");
  };
  losses("raw client on tillerd", raw_r);
  losses("page through quorrin", page_r);
  Figures fig;
  fig.untold = raw_r.untold_lost + raw_r.disorder + page_r.untold_lost + page_r.disorder +
               (raw_r.ended ? 0 : 1) + (page_r.ended ? 0 : 1);
  fig.told = page_r.told_lost;
  fig.raw_rate = rate(raw_r);
  // Records the page lost count as not delivered: its rate is over the
  // whole stream, from the first record's write to the last read of either.
  {
    const uint64_t end = std::max(raw_r.last_ns, page_r.last_ns);
    const double span = raw_r.received ? static_cast<double>(end - raw_r.first_ns) / 1e9 : 0.0;
    fig.page_rate = span > 0 ? static_cast<double>(page_r.received) / span : 0.0;
  }
  const uint64_t page_lost = count - std::min(count, page_r.received);
  fig.raw_p99 = pct_us(raw_r.latency_ns, 0.99);
  fig.page_p99 = pct_us(page_r.latency_ns, 0.99);
  fig.thr = fig.raw_rate > 0 ? fig.page_rate / fig.raw_rate : 0.0;
  fig.p99 = fig.raw_p99 > 0 ? fig.page_p99 / fig.raw_p99 : 0.0;
  fig.page_received = page_r.received;
  fig.rss_peak = rss_peak;
  std::printf("  quorrin peak RSS %llu KiB (%llu KiB before the records)\n", static_cast<unsigned long long>(rss_peak),
              static_cast<unsigned long long>(rss_before));
  std::fflush(stdout);
  cleanup();
  if (page_lost) {
    const std::string app_log = quorrin::fs::read_file(data / "com.quorrin.nightly/logs/vuvudazid.log").value_or("") +
                                quorrin::fs::read_file(s.output).value_or("");
    // Name where they were lost: the page's socket closed by quorrin, or
    // tillerd dropping records for quorrin's link, which fell behind.
    std::string why;
    if (auto at = app_log.find("shell.events_dropped"); at != std::string::npos)
      why = " (quorrin closed its socket: \"" + app_log.substr(at, app_log.find('\n', at) - at) + "\")";
    else if (engine->output().find("tillerd.subscriber_lagged") != std::string::npos)
      why = " (tillerd dropped them for quorrin's link, which fell behind: \"tillerd.subscriber_lagged\")";
    std::printf("  the page lost %llu records%s\n", static_cast<unsigned long long>(page_lost), why.c_str());
  }
  if (std::getenv("EVENT_BENCH_LOGS")) {
    std::fprintf(stderr, "--- engine\n%s\n--- quorrin\n%s%s\n", engine->output().c_str(),
                 quorrin::fs::read_file(data / "com.quorrin.nightly/logs/vuvudazid.log").value_or("").c_str(),
                 quorrin::fs::read_file(s.output).value_or("").c_str());
  }
  return fig;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const uint64_t per_s = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
  std::printf("event_bench: %llu records of 1 KiB, %s, %d runs, load %s\n", static_cast<unsigned long long>(count),
              per_s ? (std::to_string(per_s) + " records/s").c_str() : "unpaced", reps, loadavg().c_str());
  std::vector<double> thr, p99, rss, raw_rate, page_rate;
  uint64_t told = 0, untold = 0;
  int runs_told = 0;
  for (int i = 0; i < reps; ++i) {
    std::printf("run %d\n", i + 1);
    auto f = run_once(count, per_s);
    if (!f) return 1;
    told += f->told;
    untold += f->untold;
    runs_told += f->told ? 1 : 0;
    thr.push_back(f->thr);
    p99.push_back(f->p99);
    rss.push_back(static_cast<double>(f->rss_peak));
    raw_rate.push_back(f->raw_rate);
    page_rate.push_back(f->page_rate);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char b[64];
    std::snprintf(b, sizeof b, "%.2f-%.2f", v.front(), v.back());
    return std::string(b);
  };
  const double t = median_of(thr), q = median_of(p99);
  std::printf("medians: raw %.0f records/s, page %.0f records/s; throughput page/raw %.2fx (%s; goal >= 0.80x: %s), "
              "p99 page/raw %.2fx (%s; goal <= 2.00x: %s), quorrin peak RSS %.0f KiB; load %s\n",
              median_of(raw_rate), median_of(page_rate), t, spread(thr).c_str(), t >= 0.8 ? "met" : "MISSED", q,
              spread(p99).c_str(), q <= 2.0 ? "met" : "MISSED", median_of(rss), loadavg().c_str());
  std::printf("losses: %llu records lost and told to the page in %d of %d runs; %llu lost untold or out of order%s\n",
              static_cast<unsigned long long>(told), runs_told, reps, static_cast<unsigned long long>(untold),
              untold ? " (FAILED)" : "");
  return untold ? 1 : 0;
}
