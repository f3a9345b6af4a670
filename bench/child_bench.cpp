// Throughput of a child's stdout into the engine. A fake harness writes
// 100,000 records of 1 KiB as fast as it can:
//   - Framing:     the engine's LineReader over the pipe (framing alone);
//   - PipeFloor:   the same bytes through a pipe into `cat > /dev/null`;
//   - StdoutTask:  the whole stdout reader of a spawned child (framing, JSON
//                  parse, events to a counting sink), for reference; with
//                  /1 each record's envelope is also written from its value,
//                  with /2 from the record's own text, as the hub does.
// Reports records per second and the engine's own CPU seconds per 100,000
// records, and at the end framing's share of the pipe's throughput.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "engine/child/child_spawn.h"
#include "engine/child/line_reader.h"
#include "engine/fleet/spawn.h"
#include "engine/protocol/server_msg.h"

namespace {

using namespace quorrin;
constexpr uint64_t kRecords = 100000;
constexpr uint64_t kRecordBytes = 1024;

// Built on the first call and shared by all the benchmarks, so they all ask the harness for the
// same 100,000 records of 1,024 bytes.
const std::string& flood_script() {
  static const std::string s =
      "start\n  flood " + std::to_string(kRecords) + " " + std::to_string(kRecordBytes) + "\n  exit 0\n";
  return s;
}

// User plus system time of this whole process, all threads together. RUSAGE_SELF leaves out child
// processes, so the harness's own work is not charged to the engine.
double self_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Figures {
  double records_per_s = 0;
};
// Written at the end of their benchmarks and read by main after the run. A figure stays 0 when its
// benchmark was filtered out or returned early.
Figures g_framing, g_floor;

void report(benchmark::State& state, double cpu) {
  // kIsRate divides by the elapsed time, which is wall time under UseRealTime: 5 iterations make
  // 500,000 records, and 2.5 s would give 200,000 per second.
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  // The mean CPU time of an iteration, scaled to 100,000 records. The factor is 1 now; with
  // kRecords at 50,000 it would be 2, so the counter's name stays true.
  state.counters["engine_cpu_s_per_100k"] =
      benchmark::Counter(cpu / static_cast<double>(state.iterations()) * (100000.0 / static_cast<double>(kRecords)));
}

void BM_Framing(benchmark::State& state) {
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    fleet::ProcCommand cmd;
    cmd.program = QUORRIN_FAKE_HARNESS;
    cmd.args = {"--script", flood_script()};
    cmd.in = fleet::Stdio::null;
    cmd.out = fleet::Stdio::pipe;
    // Both clocks start before the spawn and stop after the wait, so starting the harness is part
    // of the figure, as it is in BM_PipeFloor.
    auto t0 = std::chrono::steady_clock::now();
    double c0 = self_cpu_seconds();
    auto child = fleet::proc_spawn_locked(cmd);
    if (!child) {
      state.SkipWithError("cannot start the fake harness");
      return;
    }
    boost::asio::io_context io;
    // release() gives up the descriptor, and the stream_descriptor then owns and closes it.
    boost::asio::posix::stream_descriptor pipe(io, child->take_stdout().release());
    uint64_t lines = 0;
    auto f = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          child::LineReader reader(pipe, 33554432);
          while (true) {
            auto r = co_await reader.next_line();
            // Anything other than a line ends the loop, not just the end of the stream; stopping
            // early shows up in the count check below.
            if (r.kind != child::LineKind::Line) break;
            ++lines;
            benchmark::DoNotOptimize(r.text.data());
          }
        },
        boost::asio::use_future);
    io.run();
    // Rethrows an exception from the coroutine, which would otherwise stay unseen in the future.
    f.get();
    (void)child->wait();
    cpu += self_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Without this check a reader that stopped early would pass for a fast one.
    if (lines != kRecords) state.SkipWithError("lost records");
  }
  report(state, cpu);
  g_framing.records_per_s = static_cast<double>(kRecords) * static_cast<double>(state.iterations()) / wall;
}

void BM_PipeFloor(benchmark::State& state) {
  double wall = 0;
  for (auto _ : state) {
    fleet::ProcCommand cmd;
    cmd.program = "/bin/sh";
    // sh -c takes the arguments after its command string as $0 and $1, so the harness path and the
    // multi-line script need no escaping.
    cmd.args = {"-c", "\"$0\" --script \"$1\" | cat > /dev/null", QUORRIN_FAKE_HARNESS, flood_script()};
    cmd.in = fleet::Stdio::null;
    auto t0 = std::chrono::steady_clock::now();
    auto sh = fleet::proc_spawn_locked(cmd);
    if (!sh) {
      state.SkipWithError("cannot start sh");
      return;
    }
    (void)sh->wait();
    // cat is the last command of the pipeline, so sh returns only once cat has read everything up
    // to the end of the stream.
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // report is not used here, since the bytes never pass through this process and its CPU time
  // would say nothing about them.
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  g_floor.records_per_s = static_cast<double>(kRecords) * static_cast<double>(state.iterations()) / wall;
}

void BM_StdoutTask(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    // Keeps io.run() on the runner thread from returning before child_spawn has given it work.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<uint64_t> records{0};
    std::atomic<bool> exited{false};
    child::ChildSpawn spawn;
    spawn.agent_id = "bench";
    spawn.argv = {QUORRIN_FAKE_HARNESS, "--script", flood_script()};
    spawn.cwd = "/tmp";
    child::ChildHooks hooks;
    const int64_t envelope = state.range(0);
    hooks.events = child::EventSender([&](child::ChildEvent ev) {
      if (auto* r = std::get_if<child::StdoutRecord>(&ev)) {
        // Relaxed is enough, because the total is read only after runner.join().
        records.fetch_add(1, std::memory_order_relaxed);
        if (envelope > 0) {
          // Must come before the payload is moved into the frame below. With /2 the text is left
          // in place.
          if (envelope == 1) r->payload.release_text();
          std::string frame = protocol::protocol_encode_envelope("bench", protocol::server::Event{std::move(r->payload)});
          benchmark::DoNotOptimize(frame.data());
        }
      }
      // Moving the payload out above does not change which alternative ev holds, so this test is
      // still valid for a record.
      if (std::holds_alternative<child::ChildExit>(ev)) {
        exited = true;
        exited.notify_all();
      }
    });
    double c0 = self_cpu_seconds();
    auto c = child::child_spawn(io, spawn, hooks);
    if (!c) {
      state.SkipWithError("spawn failed");
      // run() can return once the guard is gone. The thread must be joined on this path too, as
      // destroying a joinable std::thread terminates the program.
      work.reset();
      runner.join();
      return;
    }
    // Returns at once if the exit was already seen, so a notification sent before this line is not
    // missed.
    exited.wait(false);
    // Read before the teardown, so that stopping the loop and joining the thread are not counted.
    cpu += self_cpu_seconds() - c0;
    work.reset();
    c->reset();
    io.stop();
    // After the join no callback can run on this thread, so records and exited, which the callback
    // holds by reference, can go out of scope.
    runner.join();
    if (records != kRecords) state.SkipWithError("lost records");
  }
  report(state, cpu);
}

// The real work happens in other processes or threads, so rates are based on wall time. The fixed
// 5 iterations keep the framework from searching for a count of its own.
BENCHMARK(BM_Framing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PipeFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StdoutTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  quorrin::log::set_sink([](std::string_view) {});  // the spawn and exit lines of every round
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both figures are needed, and a floor of 0 must not become the divisor. 300,000 against 500,000
  // records/s gives 0.60, above the goal, which is printed but does not affect the exit status.
  if (g_framing.records_per_s > 0 && g_floor.records_per_s > 0) {
    double share = g_framing.records_per_s / g_floor.records_per_s;
    std::printf("framing: %.0f records/s, pipe floor: %.0f records/s, framing/pipe = %.2f (goal >= 0.50)\n",
                g_framing.records_per_s, g_floor.records_per_s, share);
  }
  return 0;
}
