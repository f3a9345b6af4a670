/*
 * Measures how much disk each local clone takes, keeps the figures in memory and shares them with
 * other processes through a JSON snapshot. The list command answers from memory and hands agents
 * without a fresh figure to a detached refresh thread, whose jobs walk the clone, publish the
 * result under the shared lock, merge it into the file and emit an event. An invalidation that
 * arrives during a walk moves a counter the job compares before publishing, so the outdated result
 * is dropped. The snapshot update takes the write lock and then the shared lock, so it must be
 * called with neither held. Startup has to run first, because without settings the update returns
 * without touching the file.
 */
#include "plugin/tasks/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/text/utf8.h"
#include "base/fs/fs.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/tasks/deadline_pool.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/projects/project_commands.h"
#include "plugin/tasks/task_state.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// The reading is capped before the cast, so a huge clock value cannot turn into a negative time
// and upset the age checks.
int64_t wall_seconds() { return static_cast<int64_t>(std::min<uint64_t>(disk_usage_clock(), INT64_MAX)); }

// Modes 1 and 2 stick for the whole subtree: "target" inside "node_modules" stays 1 and adds
// nothing to the cache figure, while "node_modules" inside "target" stays 2 and still counts as
// cache.
int child_mode(int mode, std::string_view name) {
  if (mode == 1 || mode == 2) return mode;
  if (name == ".git" || name == "node_modules") return 1;
  if (gc_is_build_cache_name(name)) return 2;
  return 0;
}

// One folder, already open: its entries as the listing and one fstatat
// each report them. Takes ownership of `fd`.
bool walk_dir_fd(SizeWalker& w, int fd, int mode) {
  // On success the stream owns the descriptor and closedir closes it; the explicit close is needed
  // just when fdopendir fails.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // Borrowed from the stream: it must not be closed separately and is valid until closedir.
  // Resolving names against it keeps the walk in this folder even if a parent is renamed
  // meanwhile.
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    ++w.visited;
    // The counter runs across the whole tree, so the stop check happens once per 512 entries
    // whatever the folder sizes. A true result passes up through each level of the recursion, and
    // each level closes its own stream.
    if (w.visited % 512 == 0 && w.stop && w.stop()) {
      ::closedir(d);
      return true;
    }
    unsigned char type = e->d_type;
    struct stat sb {};
    bool have = false;
    // Some file systems do not report a type in the listing. The stat made here is kept, so a
    // regular file does not need a second one below; whatever is neither link nor folder is
    // treated as a file.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have = true;
      type = S_ISLNK(sb.st_mode) ? DT_LNK : S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;  // links are neither counted nor followed
    if (type == DT_DIR) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was listed. A
      // folder that cannot be opened is skipped and its contents are missing from the totals, but
      // the walk goes on. One descriptor stays open per level of nesting.
      int cfd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) continue;
      if (walk_dir_fd(w, cfd, child_mode(mode, name))) {
        ::closedir(d);
        return true;
      }
      continue;
    }
    if (!have && ::fstatat(dfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(sb.st_mode) || S_ISDIR(sb.st_mode)) continue;  // changed since the listing
    // This is the file's length, not its allocated blocks, and a file with two hard links in the
    // tree is counted twice.
    uint64_t size = sb.st_size < 0 ? 0 : static_cast<uint64_t>(sb.st_size);
    // The two totals are independent. A 10-byte cache file newer than the threshold adds 10 to
    // both; an older one adds 10 to the cache total alone.
    if (mode == 2) w.cache_bytes += size;
    int64_t mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    if (!w.threshold_ns || mtime > *w.threshold_ns) w.diverged_bytes += size;
  }
  ::closedir(d);
  return false;
}

// An agent without a record counts as 0, which matches a measurement stored with generation 0.
uint64_t invalidation_count(const Invalidations& inv, const std::string& agent) {
  auto it = inv.find(agent);
  return it == inv.end() ? 0 : it->second.count;
}

// The count decides and the time just breaks ties: count 3 at time 100 beats count 2 at time 500.
// Equal records are not greater, so merging the same record twice changes nothing.
bool record_greater(const Invalidation& a, const Invalidation& b) {
  return a.count > b.count || (a.count == b.count && a.at > b.at);
}

// The trusted entries of a document (`disk_usage_snapshot_index`), copied.
std::vector<PersistedUsage> snapshot_accepted(const SnapshotDoc& doc, int64_t now, int64_t retention) {
  std::vector<PersistedUsage> out;
  for (const auto* e : disk_usage_snapshot_index(doc, now, retention)) out.push_back(*e);
  return out;
}

std::string snapshot_text(const SnapshotDoc& doc) {
  bj::object inv;
  for (const auto& [k, v] : doc.invalidations) inv[k] = bj::object{{"count", v.count}, {"at", v.at}};
  bj::array entries;
  for (const auto& e : doc.entries)
    entries.push_back(bj::object{{"agentId", e.agent_id},
                                 {"path", e.path},
                                 {"cloneId", bj::object{{"birthNs", e.clone_id.birth_ns}}},
                                 {"divergedBytes", e.diverged_bytes},
                                 {"cacheBytes", e.cache_bytes},
                                 {"computedAt", e.computed_at},
                                 {"generation", e.generation}});
  // boost::json::object keeps insertion order.
  bj::object top;
  // Must stay equal to the version disk_usage_snapshot_update accepts, or each rewrite would throw
  // away what the file held.
  top["schemaVersion"] = 2;
  top["invalidations"] = std::move(inv);
  top["entries"] = std::move(entries);
  return bj::serialize(top);
}

// Keeps the log to a few fixed words; codes not listed here all read as "other error".
std::string err_category(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT: return "entity not found";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    default: return "other error";
  }
}

// Two walks at once in the whole process, whatever the number of runs.
struct WalkGate {
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
  static constexpr unsigned kLimit = 2;
};
// A function-local static is initialised once even when several walk threads arrive together.
WalkGate& walk_gate() {
  static WalkGate g;
  return g;
}

struct WalkItem {
  std::string agent_id;
  stdfs::path clone;
  // The agent's walk_invalidations count when the job was queued. It is not the generation stored
  // in the snapshot, which comes from the longer-lived invalidations map.
  uint64_t generation = 0;
};
// The shared pointers keep the tracker and the event sink alive for detached threads that may
// outlast the command that started them.
struct WalkContext {
  std::shared_ptr<DiskUsageTracker> tracker;
  std::shared_ptr<vuvudazid::AppEvents> events;
};
// The pool wants one result per item, but a walk delivers its result through the tracker, so this
// carries nothing.
struct WalkDone {};

void walk_job(const WalkContext& ctx, const WalkItem& item) {
  auto& shared = *ctx.tracker->shared;
  // The agent may be asked for again once its walk ended, however it ended.
  struct Claim {
    // Declared before the wait at the gate, so the agent's place is given back on each way out,
    // including an exception. The destructor takes the state lock, which must therefore not be
    // held when the job's scope ends.
    DiskUsageShared& s;
    const std::string& agent;
    ~Claim() {
      std::lock_guard lk(s.mu);
      s.walks_in_flight.erase(agent);
      s.walk_invalidations.erase(agent);
    }
  } claim{shared, item.agent_id};
  auto& gate = walk_gate();
  {
    std::unique_lock lk(gate.mu);
    // The pool's own limit covers a single run, and each list call may start another run, so walks
    // from different runs queue here.
    gate.cv.wait(lk, [&] { return gate.running < WalkGate::kLimit; });
    ++gate.running;
  }
  struct Slot {
    WalkGate& g;
    ~Slot() {
      {
        std::lock_guard lk(g.mu);
        if (g.running > 0) --g.running;
      }
      // One release frees one place, so waking one waiter is enough; doing it after the unlock
      // lets that waiter take the mutex at once.
      g.cv.notify_one();
    }
  } slot{gate};
  struct stat sb {};
  // A clone folder that is gone ends the job without a measurement, a snapshot write or an event.
  if (::stat(item.clone.c_str(), &sb) != 0) return;
  auto birth = folder_birth_ns(*ctx.tracker, item.clone);
  SizeWalker w;
  if (birth) w.threshold_ns = static_cast<int64_t>(*birth);
  (void)disk_walk_size(w, item.clone, 0);
  UsageMeasurement m;
  if (birth) m.clone_id = CloneId{*birth};
  m.agent_id = item.agent_id;
  m.path = item.clone;
  m.diverged_bytes = w.diverged_bytes;
  m.cache_bytes = w.cache_bytes;
  m.computed_at = disk_usage_now(*ctx.tracker);
  if (shared.before_publish) shared.before_publish(item.agent_id);
  {
    std::unique_lock lk(shared.mu);
    // The comparison and the store share one lock hold. An invalidation therefore comes either
    // before, and the counts differ (queued at 0, now 1), or after, and it erases the measurement
    // just stored.
    auto it = shared.walk_invalidations.find(item.agent_id);
    uint64_t now_gen = it == shared.walk_invalidations.end() ? 0 : it->second;
    if (now_gen != item.generation) {
      lk.unlock();
      kit::info("disk_usage dropped stale walk").kv("agent", item.agent_id).kv("reason", "invalidated");
      return;
    }
    shared.measurements[item.agent_id] = m;
  }
  // Runs after the state lock is released, since the update locks the same mutex.
  disk_usage_snapshot_update(*ctx.tracker);
  kit::info("disk_usage").kv("agent", item.agent_id).kv("diverged_bytes", m.diverged_bytes).kv("cache_bytes", m.cache_bytes);
  // The event carries no data; listeners ask for the list again. If sending fails, the measurement
  // still stands.
  if (ctx.events)
    if (auto e = emit_event(*ctx.events, "disk:usage-updated", nullptr); !e)
      kit::warn("disk_usage failed to emit event").kv("agent", item.agent_id).text(": " + e.error());
}

void disk_usage_refresh_run(std::vector<WalkItem> items, std::shared_ptr<const WalkContext> ctx) {
  // Two jobs at once and no time limit, so the deadline outcome cannot occur here. As no item has
  // a key, the per-key limit has no effect.
  BoundedWorkLimits limits{2, 2, std::nullopt};
  std::function<std::optional<std::string>(const WalkItem&)> no_key = [](const WalkItem&) {
    return std::optional<std::string>();
  };
  // An item that never reached its job still holds its agent's place.
  std::vector<std::string> agents;
  // The items are moved into the pool below, so the ids are copied first; the pool reports an item
  // by its index in this same order.
  for (const auto& i : items) agents.push_back(i.agent_id);
  auto tracker = ctx->tracker;
  (void)parallel_with_deadline<WalkItem, WalkDone, WalkContext>(
      std::move(items), limits, no_key, ctx,
      [](const WalkContext& c, WalkItem item, std::optional<PoolClock::time_point>) {
        walk_job(c, item);
        return WalkDone{};
      },
      [&](size_t i, UnfinishedReason r) {
        kit::warn("disk_usage.walk_unfinished").kv("job", i).kv("reason", unfinished_reason_word(r));
        // A job that started has already released its place through its Claim, even when it threw.
        // Erasing again for that case could remove the claim of a newer walk.
        if (r == UnfinishedReason::spawnFailed) {
          std::lock_guard lk(tracker->shared->mu);
          tracker->shared->walks_in_flight.erase(agents[i]);
          tracker->shared->walk_invalidations.erase(agents[i]);
        }
        return WalkDone{};
      });
}

}  // namespace

// Whole names are compared, case included: "target" matches, "targets" and "Target" do not.
bool gc_is_build_cache_name(std::string_view name) {
  for (std::string_view n : {".next", ".nuxt", "target", ".build", ".gradle", ".dart_tool", ".svelte-kit", "__pycache__"})
    if (name == n) return true;
  return false;
}

bool disk_walk_size(SizeWalker& w, const stdfs::path& dir, int mode) {
  // Unlike the folders below it, the root is opened without O_NOFOLLOW, so a clone path that is
  // itself a link is measured at its target. False is also returned when the open fails.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return walk_dir_fd(w, fd, mode);
}

std::optional<uint64_t> folder_birth_ns(const DiskUsageTracker& t, const stdfs::path& dir) {
  if (t.no_birth_times.load()) return std::nullopt;
  struct statx sx {};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  // The call can succeed without supplying a birth time; the mask tells whether the field was
  // really filled in.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  if (sx.stx_btime.tv_sec < 0) return std::nullopt;
  auto secs = static_cast<uint64_t>(sx.stx_btime.tv_sec);
  // Tested before multiplying, so that seconds times a billion plus the nanoseconds cannot wrap
  // around in 64 bits.
  if (secs > (UINT64_MAX - sx.stx_btime.tv_nsec) / 1'000'000'000) return std::nullopt;
  return secs * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

int64_t disk_usage_now(const DiskUsageTracker& t) {
  if (t.clock) return t.clock();
  return wall_seconds();
}

void disk_usage_startup(DiskUsageTracker& t, const stdfs::path& config_dir) {
  {
    // Set before the file is read, so later updates can write a snapshot even when none exists
    // yet.
    std::lock_guard lk(t.settings_mu);
    t.settings = DiskUsageSettings{config_dir / "disk-usage-snapshot.json", 900};
  }
  auto doc = disk_usage_snapshot_read(config_dir / "disk-usage-snapshot.json");
  if (!doc) return;
  const int64_t now = disk_usage_now(t);
  // Entries count only in the current version; an invalidation recorded in
  // any version still says a measurement went stale.
  auto accepted = snapshot_accepted(*doc, now, 900);
  kit::info("disk_usage.snapshot_loaded")
      .kv("schema", doc->schema_version)
      .kv("entries", static_cast<uint64_t>(doc->entries.size()))
      .kv("restored", static_cast<uint64_t>(accepted.size()));
  std::lock_guard lk(t.shared->mu);
  for (const auto& [agent, rec] : doc->invalidations) {
    if (now - rec.at > 900) continue;
    auto it = t.shared->invalidations.find(agent);
    // The larger record wins, so an invalidation made in memory before startup finished is not set
    // back by an older one from the file.
    if (it == t.shared->invalidations.end() || record_greater(rec, it->second)) t.shared->invalidations[agent] = rec;
  }
  for (const auto& e : accepted) {
    auto it = t.shared->measurements.find(e.agent_id);
    // A measurement already in memory is kept when it is at least as recent as the stored one.
    if (it != t.shared->measurements.end() && it->second.computed_at >= e.computed_at) continue;
    t.shared->measurements[e.agent_id] =
        UsageMeasurement{e.clone_id, e.agent_id, stdfs::path(e.path), e.diverged_bytes, e.cache_bytes, e.computed_at};
  }
}

void disk_usage_invalidate(DiskUsageTracker& t, const std::string& agent_id) {
  {
    std::lock_guard lk(t.shared->mu);
    t.shared->measurements.erase(agent_id);
    // Counted just while a walk is under way, because the end of that walk is what clears the
    // counter.
    if (t.shared->walks_in_flight.contains(agent_id)) ++t.shared->walk_invalidations[agent_id];
    auto& rec = t.shared->invalidations[agent_id];
    // This count goes into the snapshot and is how other processes learn that their figure for the
    // agent is void.
    ++rec.count;
    rec.at = disk_usage_now(t);
  }
  disk_usage_snapshot_update(t);
}

void disk_usage_snapshot_update(DiskUsageTracker& t) {
  std::optional<DiskUsageSettings> settings;
  {
    std::lock_guard lk(t.settings_mu);
    settings = t.settings;
  }
  if (!settings) return;
  // Held across the read, merge and write, so two threads of this process cannot overwrite each
  // other's merge or use the same temporary file at once.
  std::lock_guard write(t.write_mu);
  const int64_t now = disk_usage_now(t);
  const int64_t retention = settings->retention;
  SnapshotDoc doc;
  if (auto read = disk_usage_snapshot_read(settings->snapshot); read && read->schema_version == 2) doc = std::move(*read);
  doc.schema_version = 2;
  std::vector<PersistedUsage> kept;
  {
    std::lock_guard lk(t.shared->mu);
    auto& mine = t.shared->invalidations;
    // With a retention of 900, a record made at 100 survives through 1000 and goes at 1001.
    std::erase_if(mine, [&](const auto& kv) { return now - kv.second.at > retention; });
    std::erase_if(doc.invalidations, [&](const auto& kv) { return now - kv.second.at > retention; });
    // After this loop the document holds the greater record of file and memory for each agent, and
    // the entries are judged against that merged view.
    for (const auto& [agent, rec] : mine) {
      auto it = doc.invalidations.find(agent);
      if (it == doc.invalidations.end() || record_greater(rec, it->second)) doc.invalidations[agent] = rec;
    }
    std::vector<PersistedUsage> candidates = snapshot_accepted(doc, now, retention);
    for (const auto& [agent, m] : t.shared->measurements) {
      int64_t age = now - m.computed_at;
      // Left out are measurements dated in the future, too old, or without a creation time to
      // identify the folder. A path that is not valid UTF-8 is skipped next, as it cannot be
      // written as JSON text.
      if (age < 0 || age > retention || !m.clone_id) continue;
      if (!text::utf8_valid(m.path.native())) continue;
      candidates.push_back(PersistedUsage{agent, m.path.string(), *m.clone_id, m.diverged_bytes, m.cache_bytes,
                                          m.computed_at, invalidation_count(mine, agent)});
    }
    std::map<std::string, PersistedUsage> one;
    for (auto& c : candidates) {
      // An entry counts just when it was taken at the merged count. If memory measured at count 1
      // and the file records 2, the measurement carries 1 and is dropped.
      if (c.generation != invalidation_count(doc.invalidations, c.agent_id)) continue;
      auto it = one.find(c.agent_id);
      if (it == one.end()) one.emplace(c.agent_id, std::move(c));
      else if (c.computed_at >= it->second.computed_at) it->second = std::move(c);
    }
    // Invalidations another process recorded: its count is above ours.
    for (const auto& [agent, rec] : doc.invalidations) {
      // Has to come after the candidates are built. Taking over the higher count earlier would
      // stamp our outdated measurement with the new generation and let it through.
      if (rec.count == 0 || rec.count <= invalidation_count(mine, agent)) continue;
      mine[agent] = rec;
      t.shared->measurements.erase(agent);
    }
    for (auto& [agent, e] : one) kept.push_back(std::move(e));
  }
  doc.entries = std::move(kept);  // sorted by agent id through the map
  auto fail = [](int err) { kit::warn("disk_usage.snapshot_write_failed").kv("err", err_category(err)); };
  std::error_code ec;
  stdfs::create_directories(settings->snapshot.parent_path(), ec);
  if (ec) return fail(ec.value());
  std::string text = snapshot_text(doc);
  // The snapshot's own temporary name, "<name>.tmp.<pid>".
  auto tmp = settings->snapshot;
  // For process 42 this gives "disk-usage-snapshot.tmp.42"; the process id keeps two processes
  // from writing the same temporary file.
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  const std::string tmp_name = tmp.filename().string();
  fs::AtomicWriteOptions w;
  w.temp_name = tmp_name;
  if (auto r = fs::atomic_write(settings->snapshot, text, w); !r) fail(r.error().value());
}

namespace {

// One agent's clone as last measured.
struct UsageRow {
  std::string agent_id;
  uint64_t diverged_bytes = 0;
  uint64_t cache_bytes = 0;
  int64_t computed_at = 0;
};
// The quoted keys are what the caller of the command receives; members can be renamed freely, the
// keys cannot.
constexpr auto json_record(std::type_identity<UsageRow>) {
  return json::record<UsageRow>("usage row", json::field("agentId", &UsageRow::agent_id),
                                json::field("divergedBytes", &UsageRow::diverged_bytes),
                                json::field("cacheBytes", &UsageRow::cache_bytes),
                                json::field("computedAt", &UsageRow::computed_at));
}

}  // namespace

void disk_usage_commands_install(Dispatcher& d) {
  d.declare("disk_usage_list", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    auto tracker = c.state.get<TaskState>().disk_usage;
    auto& shared = *tracker->shared;
    const int64_t now = disk_usage_now(*tracker);
    std::vector<std::pair<std::string, stdfs::path>> eligible;
    {
      // Ids and paths are copied out and the document lock is released before the state lock is
      // taken, so the two are not held together here.
      auto& cell = c.state.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      for (const auto& p : cell.doc.projects)
        for (const auto& a : p.agents)
          if (!a.host_id && !a.in_place && a.clone_path) eligible.emplace_back(a.id, *a.clone_path);
    }
    {
      std::lock_guard lk(shared.mu);
      // Measurements of agents that were removed or are no longer eligible leave memory here,
      // which also keeps them out of the answer.
      std::erase_if(shared.measurements, [&](const auto& kv) {
        for (const auto& [id, path] : eligible)
          if (id == kv.first) return false;
        return true;
      });
    }
    std::vector<WalkItem> jobs;
    for (const auto& [id, clone] : eligible) {
      std::optional<UsageMeasurement> m;
      {
        // Locked briefly for each agent, so the file system calls below do not hold up walks that
        // want to publish.
        std::lock_guard lk(shared.mu);
        if (auto it = shared.measurements.find(id); it != shared.measurements.end()) m = it->second;
      }
      bool fresh = false;
      if (m) {
        // A figure taken at 1000 can still be fresh at 1900 but not at 1901; a negative age, after
        // the clock was set back, is never fresh.
        int64_t age = now - m->computed_at;
        struct stat sb {};
        if (age >= 0 && age <= 900 && path_equal(m->path.string(), clone.string()) && ::stat(clone.c_str(), &sb) == 0) {
          // Where the file system keeps no creation time the folder's
          // identity cannot be told, and nothing is fresh.
          auto birth = folder_birth_ns(*tracker, clone);
          fresh = m->clone_id && birth && *birth == m->clone_id->birth_ns;
        }
      }
      if (fresh) continue;
      std::lock_guard lk(shared.mu);
      // Inserting the id is the claim on the agent: when it is already present, a walk is queued
      // or running and no second one starts.
      if (!shared.walks_in_flight.insert(id).second) continue;
      auto it = shared.walk_invalidations.find(id);
      jobs.push_back(WalkItem{id, clone, it == shared.walk_invalidations.end() ? 0 : it->second});
    }
    // The answer is what was known when the call came: a walk started now
    // reports through "disk:usage-updated", even one quick enough to end
    // before the answer is written.
    std::vector<UsageRow> rows;
    {
      std::lock_guard lk(shared.mu);
      // A figure that is no longer fresh is still listed while its new walk runs.
      for (const auto& [id, m] : shared.measurements)
        rows.push_back(UsageRow{id, m.diverged_bytes, m.cache_bytes, m.computed_at});
    }
    if (!jobs.empty()) {
      auto ctx = std::make_shared<const WalkContext>(WalkContext{tracker, c.state.events});
      // The jobs move into the thread's closure and are lost if the thread cannot start, so the
      // ids needed to undo the claims are copied beforehand.
      std::vector<std::string> queued;
      for (const auto& j : jobs) queued.push_back(j.agent_id);
      try {
        // The refresh blocks until its walks are finished, so it gets a thread of its own and the
        // command can answer at once.
        std::thread([jobs = std::move(jobs), ctx]() mutable { disk_usage_refresh_run(std::move(jobs), ctx); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lk(shared.mu);
        for (const auto& id : queued) {
          shared.walks_in_flight.erase(id);
          shared.walk_invalidations.erase(id);
        }
      }
    }
    return answer_value(rows);
  }).returns<std::vector<UsageRow>>();
}

}  // namespace quorrin::agents
