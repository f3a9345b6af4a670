// Outside changes reaching the app, in one run:
// - the settle of a chat agent's clone 50 commits behind its origin (the
//   whole background settle: fetch, fast-forward, seed, baseline, the
//   document's save) against what a user would run by hand in a copy of
//   the same clone, `git fetch` then `git merge --ff-only` (goal: at most
//   1.5x); the catch-up step alone is printed beside it;
// - an outside rename onto agents.json to the document's reload in the
//   live-reload watch, against its floor, the 150 ms quiet that ends a
//   burst.
// Rounds are interleaved; each prints its median and range and the load.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/support/bench.h"
#include "bench/support/repo.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/settle.h"
#include "plugin/chat/thread_settle.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"

namespace stdfs = std::filesystem;
namespace ag = quorrin::agents;
namespace vz = quorrin::vuvudazid;
namespace ts = quorrin::test_support;
using quorrin::bench::Clock;
using quorrin::bench::ms_since;
using quorrin::bench::sh_quote;

namespace {

bool sh(const std::string& line) { return std::system(("( " + line + " ) >/dev/null 2>&1").c_str()) == 0; }
constexpr const char* kGit = "git -c user.name=b -c user.email=b@b";

struct Figures {
  std::vector<double> v;
  void print(const char* what) const {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("  %-34s p50 %8.1f ms  range %.1f-%.1f ms\n", what, quorrin::bench::p50(v), *lo, *hi);
  }
  double p50() const { return quorrin::bench::p50(v); }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::printf("settle_bench: %d rounds, load at start %s\n", rounds, quorrin::bench::loadavg().c_str());
  ts::TempDir work{"quorrin-bench-settle"};
  const stdfs::path origin = work.path() / "proj";
  // A project of 2,000 files, a clone of it, then origin 50 commits ahead.
  stdfs::create_directories(origin);
  std::string make = "cd " + sh_quote(origin) + " && git init -q -b main . && for d in $(seq 1 40); do mkdir -p src/d$d; for f in $(seq 1 50); do echo \"$d $f\" > src/d$d/f$f.txt; done; done && printf '.env\\n' > .gitignore && echo SECRET=1 > .env && " +
                     kGit + " add -A && " + kGit + " commit -q -m base";
  if (!sh(make)) return std::fprintf(stderr, "cannot make the project\n"), 1;
  const stdfs::path tmpl = work.path() / "template";
  if (!sh("git clone -q " + sh_quote(origin) + " " + sh_quote(tmpl))) return 1;
  if (!sh("cd " + sh_quote(origin) + " && for i in $(seq 1 50); do echo $i >> src/d$((i % 40 + 1))/f$i.txt; " + kGit +
          " commit -q -am c$i; done"))
    return 1;

  Figures settle, catch_up, bare;
  for (int r = 0; r < rounds; ++r) {
    // The bare road: a copy of the clone, fetched and fast-forwarded by hand.
    const stdfs::path a = work.path() / ("bare-" + std::to_string(r));
    if (!sh("cp -a " + sh_quote(tmpl) + " " + sh_quote(a))) return 1;
    auto t0 = Clock::now();
    if (!sh("cd " + sh_quote(a) + " && git fetch -q origin && git merge -q --ff-only origin/main")) return 1;
    bare.v.push_back(ms_since(t0));

    // The settle of an agent whose clone is that copy.
    const stdfs::path c = work.path() / ("clone-" + std::to_string(r));
    if (!sh("cp -a " + sh_quote(tmpl) + " " + sh_quote(c))) return 1;
    vz::FingerprintSlot seen;
    ag::AppState st;
    st.vuvudazid->last_seen = &seen;
    const stdfs::path app = work.path() / ("app-" + std::to_string(r));
    st.folders = std::make_shared<vz::FixedAppFolders>(app / "config", app / "data", app / "home");
    {
      auto access = ag::chat::chat_locate(st);
      if (!access) return std::fprintf(stderr, "no document\n"), 1;
      auto edit = access->read_locked();
      if (!edit) return 1;
      vz::Project p;
      p.id = "p1";
      p.path = origin;
      vz::Agent ag1;
      ag1.id = "a1";
      ag1.kind = vz::HarnessKind::claude;
      ag1.bare = true;
      ag1.clone_path = c;
      ag1.preparation = "pending";
      p.agents = {ag1};
      edit->document().projects = {p};
      if (!vz::vuvudazid_commit(*edit)) return 1;
    }
    auto t1 = Clock::now();
    auto started = ag::chat::chat_thread_settle_start(st, "a1", 1);
    if (!started || !*started) return std::fprintf(stderr, "the settle did not start\n"), 1;
    if (ag::chat::chat_await_settled_run(st, "a1", std::chrono::seconds(120)) != ag::chat::SettleOutcome::settled) return 1;
    settle.v.push_back(ms_since(t1));

    // The catch-up step alone, on a third copy.
    const stdfs::path d = work.path() / ("step-" + std::to_string(r));
    if (!sh("cp -a " + sh_quote(tmpl) + " " + sh_quote(d))) return 1;
    auto t2 = Clock::now();
    auto word = ag::chat::thread_settle_catch_up(d, "a2").word();
    catch_up.v.push_back(ms_since(t2));
    if (word != "advanced:50") std::printf("  (catch-up said %s)\n", word.c_str());
  }
  std::printf("clone 50 commits behind origin, load %s:\n", quorrin::bench::loadavg().c_str());
  bare.print("git fetch + git merge --ff-only");
  settle.print("settle (whole)");
  catch_up.print("settle's catch-up step alone");
  const double ratio = settle.p50() / bare.p50();
  std::printf("  settle / bare = %.2fx (goal <= 1.5x) %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
  std::printf("  catch-up / bare = %.2fx\n", catch_up.p50() / bare.p50());

  // An outside rename onto agents.json to the reload.
  vz::testing::TestApp tapp;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> reloaded;
  std::shared_ptr<vz::WatchChannel> channel;
  std::atomic<bool> up{false}, stopping{false};
  vz::VuvudazidContext ctx{&tapp.folders, tapp.state, tapp.notifier, nullptr};
  vz::FileWatchRun run;
  run.folders = &tapp.folders;
  run.handle = [&](vz::WatchFlags f) {
    vz::vuvudazid_watch_handle(ctx, *tapp.events, f);
    std::lock_guard lk(mu);
    reloaded = Clock::now();
    cv.notify_all();
  };
  run.started = [&](const std::shared_ptr<vz::WatchChannel>& ch) {
    channel = ch;
    up = true;
  };
  run.stopping = [&] { return stopping.load(); };
  std::thread watcher([&] { vz::vuvudazid_file_watch(run); });
  while (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Figures reload;
  for (int r = 0; r < rounds * 3; ++r) {
    const stdfs::path tmp = tapp.agents_dir() / ".agents.json.outside";
    std::ofstream(tmp) << R"({"schemaVersion":1,"projects":[{"id":"p)" << r
                       << R"(","name":"N","path":"/x","agents":[],"createdAt":1}],"hosts":[]})";
    std::unique_lock lk(mu);
    reloaded.reset();
    auto t = Clock::now();
    stdfs::rename(tmp, tapp.document());
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return reloaded.has_value(); });
    if (!reloaded) return std::fprintf(stderr, "no reload\n"), 1;
    reload.v.push_back(quorrin::bench::ms(*reloaded - t));
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopping = true;
  channel->close_sender();
  watcher.join();
  std::printf("outside rename onto agents.json to the reload, load %s:\n", quorrin::bench::loadavg().c_str());
  reload.print("rename -> reloaded");
  std::printf("  floor: the 150 ms quiet; over the floor p50 %.1f ms (%.2fx the floor)\n", reload.p50() - 150.0,
              reload.p50() / 150.0);
  return 0;
}
