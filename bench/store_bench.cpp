// Applying batches of 1, 10 and 100 operations to a store of 10,000 threads
// and 200 projects. Every batch is one rewrite of store.json with its
// fsyncs, so a 100-operation batch should cost little more than a single one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/store/store.h"

namespace {

using namespace quorrin;
namespace bj = boost::json;

// The one engine id behind all seeded data: clock node, project bindings, thread owners and the
// handle itself.
constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000000a";

// Seeds the store by building the document in memory and writing it once, so no seeding goes
// through the apply path being measured.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<store::StoreHandle> handle;

  Fixture() {
    std::string t = (std::filesystem::temp_directory_path() / "qstore-bench-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the writable buffer of `t`; `dir` copies the
    // result before `t` goes.
    dir = ::mkdtemp(t.data());
    store::StoreDoc doc = store::store_doc_new(kEngine);
    store::StoreClock clock{std::nullopt, store::hlc_node(kEngine)};
    for (int p = 0; p < 200; ++p) {
      std::string id = "project-" + std::to_string(p);
      auto& e = doc.catalog.projects[id];
      e.fields.emplace("name", store::Stamped{bj::value("Project " + std::to_string(p)), store::clock_tick(clock, 1), {}});
      e.bindings.emplace(std::string(kEngine),
                         store::Stamped{bj::object{{"path", "/home/u/src/" + id}}, store::clock_tick(clock, 1), {}});
      doc.catalog.order.projects[id] = "V" + std::to_string(p);
    }
    for (int t = 0; t < 10000; ++t) {
      std::string id = "thread-" + std::to_string(t);
      store::ThreadEntry e;
      // Spreads the threads evenly, 50 to a project: thread-0, thread-200 and thread-400 all land
      // in project-0.
      e.project_id = "project-" + std::to_string(t % 200);
      e.owner = store::Owner{"owned", std::string(kEngine), std::nullopt, {}};
      e.record = bj::object{{"id", id},
                            {"harness", "claude"},
                            {"title", "a conversation about part " + std::to_string(t)},
                            {"createdAt", 1700000000000 + t}};
      e.updated_at = 1700000000000;
      doc.threads.emplace(id, std::move(e));
      doc.catalog.order.threads[id] = "V" + std::to_string(t);
    }
    // The folder must exist before the write, and the file before the handle is opened on it.
    std::filesystem::create_directories(dir / "store");
    (void)store::store_file_write(dir / "store" / "store.json", doc, clock);
    handle = std::make_unique<store::StoreHandle>(dir, std::string(kEngine));
    (void)store::store_snapshot_task(*handle);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built on the first call, ahead of the timed loop, then shared by all batch sizes, so later
  // runs meet the changes of earlier ones.
  static Fixture f;
  return f;
}

void BM_ApplyBatch(benchmark::State& state) {
  Fixture& f = fixture();
  const int n = static_cast<int>(state.range(0));
  uint64_t round = 0;
  for (auto _ : state) {
    std::vector<bj::value> ops;
    ops.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Even positions patch threads and odd ones set project fields: a batch of 1 is a lone
      // threadPatch, a batch of 10 is five of each.
      if (i % 2 == 0) {
        // The stride of 131 exceeds the largest batch, so consecutive rounds touch different
        // threads; round 77 at i = 4 gives 10091, hence thread-91.
        ops.push_back(bj::object{{"op", "threadPatch"},
                                 {"id", "thread-" + std::to_string((round * 131 + static_cast<uint64_t>(i)) % 10000)},
                                 {"fields", {{"lastSeen", round}}}});
      } else {
        ops.push_back(bj::object{{"op", "catalogSet"},
                                 {"kind", "projects"},
                                 {"id", "project-" + std::to_string(i % 200)},
                                 {"field", "touched"},
                                 {"value", round}});
      }
    }
    ++round;
    auto r = store::store_apply_task(*f.handle, std::nullopt, ops);
    if (!r) state.SkipWithError("apply failed");
  }
  // Size of the whole file after the last batch, standing for the bytes one rewrite puts down.
  auto stamp = fs::file_stamp(f.handle->store_file());
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  state.counters["bytes_per_batch"] = stamp ? static_cast<double>(stamp->size) : 0;
}
// Wall time, because waiting on fsync uses hardly any CPU time; the ops_per_s rate is divided by
// it too.
BENCHMARK(BM_ApplyBatch)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
