// The worker pool behind close assessments and disk walks, clone folder
// removal, the disk walk and the snapshot file's rules, on real threads and
// real folders.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/clone/remove.h"
#include "plugin/clone/sync.h"
#include "plugin/remote_seed/remote_clone_side.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/tasks/deadline_pool.h"
#include "plugin/tasks/disk_usage.h"
#include "plugin/plugin.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/tasks/task_state.h"
#include "plugin/command_run/command_runs.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using vuvudazid::testing::any_line;

// One unit of work for the pool. Items with the same key share the per-key limit, an item without
// a key counts against the total limit alone, and `work` is how long the job sleeps.
struct Item {
  std::optional<std::string> key;
  std::chrono::milliseconds work{0};
  // Acted on only after the sleep and after the counters are lowered, so a throwing job leaves
  // `Ctx` balanced.
  bool throws = false;
};
// What the jobs of a run record about their overlap. The two atomics stand alone; both maps are
// touched by jobs only under `mu`. It is held by shared_ptr because a job past its deadline goes
// on sleeping after the pool has returned and still lowers its counters here at the end.
struct Ctx {
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::map<std::string, int> per_key, per_key_peak;
};

std::function<std::optional<std::string>(const Item&)> item_key = [](const Item& i) { return i.key; };

// The job body: counts itself in, sleeps, counts itself out, then returns or throws. The context
// comes in as const, and casting that away is defined because each `Ctx` is created non-const by
// make_shared. The deadline argument is ignored, so a job never stops early by itself and the pool
// has to give up on it.
std::string run_job(const Ctx& cc, Item it, std::optional<PoolClock::time_point>) {
  auto& c = const_cast<Ctx&>(cc);
  int now = ++c.running;
  // Raises `peak` to `now` without a lock. A failed exchange reloads `p`, so the loop ends once
  // this thread has stored its value or another has stored one at least as high: with now = 4 and
  // p = 3, a thread that stores 5 first makes p = 5 and ends the loop.
  for (int p = c.peak.load(); now > p && !c.peak.compare_exchange_weak(p, now);) {
  }
  // The lock covers only the counting. Held across the sleep, it would make jobs with keys run one
  // after another and the per-key peak could not pass 1.
  if (it.key) {
    std::lock_guard lk(c.mu);
    int k = ++c.per_key[*it.key];
    c.per_key_peak[*it.key] = std::max(c.per_key_peak[*it.key], k);
  }
  std::this_thread::sleep_for(it.work);
  if (it.key) {
    std::lock_guard lk(c.mu);
    --c.per_key[*it.key];
  }
  --c.running;
  if (it.throws) throw std::runtime_error("boom");
  return "done";
}

// Drives 17 items through a total limit of 8 and a per-key limit of 3, then reads from `Ctx` how
// many really ran at once. The fallback records each call, so an empty `unfinished` shows that no
// item was given up.
TEST(DeadlinePool, KeepsItsLimitsAndGivesOneResultPerItemInOrder) {
  // Five items on one host, then two without a key, then more of both.
  std::vector<Item> items;
  // Five jobs against a per-key limit of 3: two must wait while the keyless ones queued after them
  // go ahead.
  for (int i = 0; i < 5; ++i) items.push_back({"host-a", 300ms});
  items.push_back({std::nullopt, 300ms});
  items.push_back({std::nullopt, 300ms});
  // Odd i gives host-b and even i no key, so five of each.
  for (int i = 0; i < 10; ++i) items.push_back({i % 2 ? std::optional<std::string>("host-b") : std::nullopt, 40ms});
  auto ctx = std::make_shared<Ctx>();
  std::vector<std::pair<size_t, UnfinishedReason>> unfinished;
  // The limits are total, per key and time per job. Five seconds is far above the longest sleep of
  // 300 ms, so the deadline plays no part here.
  auto out = parallel_with_deadline<Item, std::string, Ctx>(
      items, BoundedWorkLimits{8, 3, 5s}, item_key, ctx, run_job, [&](size_t i, UnfinishedReason r) {
        unfinished.emplace_back(i, r);
        return std::string("fallback");
      });
  ASSERT_EQ(out.size(), items.size());
  for (const auto& r : out) EXPECT_EQ(r, "done");
  EXPECT_TRUE(unfinished.empty());
  EXPECT_LE(ctx->peak.load(), 8);
  // Three host-a jobs plus the two keyless 300 ms jobs make 5. A pool that stalled the whole queue
  // behind the waiting fourth host-a item would peak at 3.
  EXPECT_GE(ctx->peak.load(), 5) << "the keyless items did not run beside the host's";
  // Exactly 3, since five jobs of 300 ms keep the host's slots full. The 40 ms jobs of host-b may
  // miss one another, so for them only the upper bound holds.
  EXPECT_EQ(ctx->per_key_peak["host-a"], 3);
  EXPECT_LE(ctx->per_key_peak["host-b"], 3);

  // Zero limits count as one.
  auto one = std::make_shared<Ctx>();
  // With no time limit the last member is nullopt. A peak of 1 over three items, two of them free
  // of any key, shows that a total limit of 0 neither blocks the run nor lifts the limit.
  auto r = parallel_with_deadline<Item, std::string, Ctx>({{std::nullopt, 20ms}, {std::nullopt, 20ms}, {"k", 20ms}},
                                                          BoundedWorkLimits{0, 0, std::nullopt}, item_key, one, run_job,
                                                          [](size_t, UnfinishedReason) { return std::string("x"); });
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(one->peak.load(), 1);
  // No items: no thread, no results.
  EXPECT_TRUE((parallel_with_deadline<Item, std::string, Ctx>({}, BoundedWorkLimits{8, 3, 1s}, item_key, one, run_job,
                                                               [](size_t, UnfinishedReason) { return std::string(); }))
                  .empty());
}

// Each way of failing must reach the fallback with its own reason and leave the neighbours'
// results alone: index 1 throws, indexes 2 and 3 sleep 3 s against a 300 ms deadline, and the
// others finish in 10 ms.
TEST(DeadlinePool, APanicADeadlineAndAFailedSpawnFailOnlyTheirOwnItem) {
  std::vector<Item> items{{std::nullopt, 10ms}, {std::nullopt, 0ms, true}, {std::nullopt, 3s}, {std::nullopt, 3s},
                          {std::nullopt, 10ms}, {std::nullopt, 10ms}};
  auto ctx = std::make_shared<Ctx>();
  std::vector<std::pair<size_t, UnfinishedReason>> unfinished;
  // A process-wide setting returned by reference, so it is set before the run instead of relying
  // on what an earlier test left in it.
  deadline_pool_refuse_spawns() = 0;
  auto started = std::chrono::steady_clock::now();
  auto out = parallel_with_deadline<Item, std::string, Ctx>(
      items, BoundedWorkLimits{8, 3, 300ms}, item_key, ctx, run_job, [&](size_t i, UnfinishedReason r) {
        unfinished.emplace_back(i, r);
        return "fallback:" + std::string(unfinished_reason_word(r));
      });
  auto took = std::chrono::steady_clock::now() - started;
  // The bound lies between the 300 ms deadline and the 3 s sleeps, so staying under it means the
  // call returned while both late jobs were still asleep.
  EXPECT_LT(took, 2s) << "the run waited for jobs past their deadline";
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "done");
  EXPECT_EQ(out[1], "fallback:panicked");
  EXPECT_EQ(out[2], "fallback:deadline");
  EXPECT_EQ(out[3], "fallback:deadline");
  EXPECT_EQ(out[4], "done");
  ASSERT_GE(unfinished.size(), 3u);
  // Both deadlines of one wake-up, lower index first.
  std::vector<size_t> deadlines;
  // The panic of item 1 lands in the same list, so the deadlines are picked out before their order
  // is compared.
  for (auto [i, r] : unfinished)
    if (r == UnfinishedReason::deadline) deadlines.push_back(i);
  EXPECT_EQ(deadlines, (std::vector<size_t>{2, 3}));

  // One refusal only: the first item is told spawnFailed, and the second gets its thread and
  // finishes, so the value is used up as spawns are refused.
  deadline_pool_refuse_spawns() = 1;
  auto spawn = parallel_with_deadline<Item, std::string, Ctx>(
      {{std::nullopt, 0ms}, {std::nullopt, 0ms}}, BoundedWorkLimits{8, 3, std::nullopt}, item_key, ctx, run_job,
      [&](size_t, UnfinishedReason r) { return std::string(unfinished_reason_word(r)); });
  EXPECT_EQ(spawn, (std::vector<std::string>{"spawnFailed", "done"}));
}

TEST(DeadlinePool, ALateLaunchGetsItsFullTimeFromItsOwnStart) {
  // One slot: the second job starts after the first's 400 ms and ends past
  // 600 ms from the run's start, within its own 600 ms.
  auto ctx = std::make_shared<Ctx>();
  // The second job ends about 800 ms into the run. A deadline counted from the start of the run
  // would turn its result into "deadline".
  auto out = parallel_with_deadline<Item, std::string, Ctx>(
      {{std::nullopt, 400ms}, {std::nullopt, 400ms}}, BoundedWorkLimits{1, 1, 600ms}, item_key, ctx, run_job,
      [](size_t, UnfinishedReason r) { return std::string(unfinished_reason_word(r)); });
  EXPECT_EQ(out, (std::vector<std::string>{"done", "done"}));
}

// Writes a file, creating the folders above it and replacing what was there. The default content
// is one byte, and the disk tests rely on that when they add up sizes.
void touch(const stdfs::path& p, std::string_view bytes = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Covers the sweep of leftovers beside the clone as well as the removal. A trash folder belongs to
// the name left after the prefix and the two trailing numbers are taken off, so neighbours with a
// similar name must survive.
TEST(CloneRemove, RemovesTheFolderAndOnlyItsOwnTrash) {
  test_support::TempDir dir{"clone-remove"};
  auto clone = dir.path() / "clone";
  touch(clone / "a/b.txt");
  stdfs::create_directories(dir.path() / ".trash-clone-77-0/x");
  // Begins with ".trash-clone-" as well, so a plain prefix comparison would take it. Without 77
  // and 0 its name is clone-2, another clone.
  stdfs::create_directories(dir.path() / ".trash-clone-2-77-0");
  touch(dir.path() / ".trash-clone-78-1");  // a file, not a folder
  stdfs::create_directories(dir.path() / "outside");
  touch(dir.path() / "outside/keep.txt");
  // Points from inside the clone to a folder that must outlive it: the removal has to unlink the
  // link, not descend through it.
  stdfs::create_symlink(dir.path() / "outside", clone / "link");
  ASSERT_TRUE(clone::clone_remove_within({dir.path()}, clone));
  EXPECT_FALSE(stdfs::exists(clone));
  EXPECT_FALSE(stdfs::exists(dir.path() / ".trash-clone-77-0"));
  EXPECT_TRUE(stdfs::exists(dir.path() / ".trash-clone-2-77-0")) << "clone-2's trash went";
  EXPECT_TRUE(stdfs::exists(dir.path() / ".trash-clone-78-1"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "outside/keep.txt")) << "a link inside was followed";
  // A path that is gone succeeds and still sweeps its trash.
  stdfs::create_directories(dir.path() / ".trash-clone-5-3");
  EXPECT_TRUE(clone::clone_remove_within({dir.path()}, clone));
  EXPECT_FALSE(stdfs::exists(dir.path() / ".trash-clone-5-3"));
  EXPECT_EQ(clone::sibling_name_base(".trash-clone-2-77-0", ".trash-"), "clone-2");
  // No trailing numbers, so no owner can be read from the name and the sweep has nothing to match.
  EXPECT_EQ(clone::sibling_name_base(".trash-clone", ".trash-"), std::nullopt);
}

// The guarded remove on real trees: what lies inside goes, a link at the
// path goes as a link, a link on the way refuses by name, and neither mode
// ever touches what a link leads to.
TEST(CloneRemove, TheGuardedRemoveTakesOnlyWhatIsReallyInsideItsTree) {
  test_support::TempDir dir{"clone-guard"};
  const auto tree = dir.path() / "home/.quorrin/projects", victim = dir.path() / "victim";
  // The two keep files lie outside the tree and can be reached from it only through links. They
  // are looked for after each case.
  touch(victim / "keep");
  touch(victim / "g/a/keep");
  touch(tree / "g/plain/f");
  // A group folder that holds nothing but .DS_Store still counts as empty for `if_empty`, as its
  // case below expects it gone.
  touch(tree / "g/empty/.DS_Store");
  stdfs::create_directory_symlink(victim, tree / "g/plain/out");
  // Makes `tree/linked/a` look as if it were inside the tree while it really is `victim/g/a`,
  // which holds a keep file.
  stdfs::create_directory_symlink(victim / "g", tree / "linked");
  stdfs::create_directory_symlink(victim, tree / "g/self");
  stdfs::create_directory_symlink(dir.path() / "none", tree / "g/dangling");
  touch(tree / "g/file");
  // With both flags false the call is not a refusal and may leave something at the path; for such
  // a case neither success nor failure is asserted. That fits a path below a plain file, and a
  // link met by `if_empty`, which stays.
  struct Case {
    const char* name;
    stdfs::path path;
    clone::RemoveMode mode;
    bool refused;  // rootEscapes
    bool gone;     // nothing left at the path
  } cases[] = {
      {"a clone with a link out", tree / "g/plain", clone::RemoveMode::tree, false, true},
      {"a clone itself a link", tree / "g/self", clone::RemoveMode::tree, false, true},
      {"a dangling link", tree / "g/dangling", clone::RemoveMode::tree, false, true},
      {"a parent linked out", tree / "linked/a", clone::RemoveMode::tree, true, false},
      {"below a file", tree / "g/file/x", clone::RemoveMode::tree, false, false},
      {"the tree itself", tree, clone::RemoveMode::tree, true, false},
      {"outside", victim / "g", clone::RemoveMode::tree, true, false},
      {"through ..", tree / "g/../../../victim", clone::RemoveMode::tree, true, false},
      {"an empty group", tree / "g/empty", clone::RemoveMode::if_empty, false, true},
      {"an empty group linked out", tree / "linked", clone::RemoveMode::if_empty, false, false},
      {"a group below a link", tree / "linked/a", clone::RemoveMode::if_empty, true, false},
  };
  // The cases share one tree and run in order. The last one goes through `tree/linked`, so it
  // needs the case before it to have left that link standing.
  for (const auto& c : cases) {
    auto r = clone::clone_remove_within({tree}, c.path, c.mode);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with("rootEscapes: ")) << c.name << ": " << r.error();
      // Asking for the refusal alone must give the same text as the attempt, so a caller can check
      // first and show the same reason.
      EXPECT_EQ(clone::clone_remove_refusal({tree}, c.path), r.error()) << c.name;
    } else {
      // Asked after the removal, when the path may already be gone: an absent path inside the tree
      // is no refusal either.
      EXPECT_FALSE(clone::clone_remove_refusal({tree}, c.path)) << c.name;
    }
    if (c.gone) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      // `symlink_status` looks at the entry itself. A plain `exists` follows links and would
      // report a dangling link as gone even if it were still there.
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(c.path))) << c.name;
    }
    for (const auto& keep : {victim / "keep", victim / "g/a/keep"}) EXPECT_TRUE(stdfs::exists(keep)) << c.name;
  }
  // `if_empty` met this link to a folder and removed neither the link nor what it leads to.
  EXPECT_TRUE(stdfs::is_symlink(tree / "linked"));
  EXPECT_TRUE(stdfs::exists(tree / "g/file"));
}

// An overlay file system refuses to rename a folder of its lower layer
// (without redirects); it deletes one all the same. Mounted in a mount
// namespace of this process's own, so no other process sees it.
class OverlayMount {
 public:
  // Mounts base/merged over base/lower and base/upper. Any failure, such as lacking the privilege
  // to unshare or mount, leaves `mounted_` false, and the caller must ask `mounted()` before using
  // the folder. Fill the lower folder before constructing this: changing a lower layer under a
  // live overlay has undefined results.
  explicit OverlayMount(const stdfs::path& base) : merged_(base / "merged") {
    for (const char* d : {"lower", "upper", "work", "merged"}) stdfs::create_directories(base / d);
    // A new namespace starts with the propagation settings of the old one. Making everything below
    // "/" private keeps the overlay mount from spreading back to the namespace it was copied from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // The work folder has to be on the same file system as the upper one, which a common base
    // gives. Commas separate the options and colons separate lower layers, so `base` must contain
    // neither.
    const std::string opts = "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
                             ",workdir=" + (base / "work").string() + ",redirect_dir=off";
    mounted_ = ::mount("overlay", merged_.c_str(), "overlay", 0, opts.c_str()) == 0;
  }
  // The lazy unmount detaches even if something still has the folder open. The test declares the
  // overlay after its TempDir, so the unmount comes first and the temporary folder is not torn
  // down with the overlay still on it.
  ~OverlayMount() {
    if (mounted_) ::umount2(merged_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  OverlayMount(const OverlayMount&) = delete;
  OverlayMount& operator=(const OverlayMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  stdfs::path merged_;
  // Stays false on the early return in the constructor, and then the destructor unmounts nothing.
  bool mounted_ = false;
};

// Two fallbacks of the removal. `clone` lies only in the lower layer, so it cannot be renamed
// aside but can be deleted where it is. `held` also has an upper part with a file that cannot be
// unlinked, so its removal must fail and say which folder is left.
TEST(CloneRemove, AFailedRenameDeletesInPlaceAndAFailedDeleteNamesTheFolder) {
  test_support::TempDir dir{"clone-remove"};
  // The layers are filled before the mount, and the upper part of `held` adds the `locked` folder
  // to what the lower one has.
  touch(dir.path() / "lower/clone/a/f");
  touch(dir.path() / "lower/held/a/f");
  touch(dir.path() / "upper/held/locked/f");
  OverlayMount overlay(dir.path());
  if (!overlay.mounted()) GTEST_SKIP() << "no overlay mount here";
  const stdfs::path merged = dir.path() / "merged";
  // Proves the premise first: if this mount did allow the rename, the removal below would never
  // reach its delete in place.
  ASSERT_NE(::rename((merged / "clone").c_str(), (merged / "moved").c_str()), 0) << "the overlay renamed the folder";
  EXPECT_TRUE(clone::clone_remove_within({merged}, merged / "clone"));
  EXPECT_FALSE(stdfs::exists(merged / "clone"));
  // Only `held` may remain, so a trash folder left over from the refused rename would be reported
  // here.
  for (auto& e : stdfs::directory_iterator(merged))
    if (e.path().filename() != "held") ADD_FAILURE() << "left behind: " << e.path();
  // An immutable file cannot be unlinked, not even by root.
  if (std::system(("chattr +i '" + (dir.path() / "upper/held/locked/f").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable files on this file system";
  vuvudazid::testing::LogCapture logs;
  // The immutable flag is taken off directly after the call and before any assertion can end the
  // test, otherwise the temporary folder could not be deleted.
  auto r = clone::clone_remove_within({merged}, merged / "held");
  (void)std::system(("chattr -i '" + (dir.path() / "upper/held/locked/f").string() + "'").c_str());
  ASSERT_FALSE(r);
  // The message carries the path the caller gave, not a trash name the folder may have been moved
  // to in between.
  EXPECT_TRUE(r.error().starts_with("remove clone dir " + (merged / "held").string())) << r.error();
  EXPECT_TRUE(any_line(logs.take(), "clone.remove_retry path=" + (merged / "held").string() + " attempt=3"));
}

// A failed removal names the system error behind it, which a refusal has
// none of.
TEST(CloneRemove, AFailureTellsItsSystemError) {
  test_support::TempDir dir{"clone-remove-cause"};
  const stdfs::path tree = dir.path() / "tree";
  touch(tree / "a" / "f");
  std::error_code cause;
  // One path component of 300 characters is over the usual Linux limit of 255 bytes, so the system
  // itself rejects the name. The path is still inside the tree, so this is a failure and not a
  // refusal.
  const stdfs::path too_long = tree / std::string(300, 'n') / "clone";
  auto r = clone::clone_remove_within({tree}, too_long, clone::RemoveMode::tree, nullptr, &cause);
  ASSERT_FALSE(r);
  EXPECT_EQ(vuvudazid::io_kind_name(cause), "InvalidFilename") << r.error();
  // `cause` still holds the error from the call above, so finding it empty afterwards shows that a
  // refusal clears it.
  EXPECT_FALSE(clone::clone_remove_within({tree}, dir.path() / "elsewhere", clone::RemoveMode::tree, nullptr, &cause));
  EXPECT_FALSE(cause);
  EXPECT_TRUE(clone::clone_remove_within({tree}, tree / "a", clone::RemoveMode::tree, nullptr, &cause));
  EXPECT_FALSE(cause);
}

// A clone tree with every kind of entry the walk treats apart.
struct WalkTree {
  test_support::TempDir dir{"disk-walk"};
  // Initialised from `dir`, so it has to stay declared after it.
  stdfs::path clone = dir.path() / "clone";
  WalkTree() {
    // The sizes all differ, so a wrong total shows which file was counted or left out. Cache bytes
    // are 10000 + 7 + 3; the five bytes under node_modules are ordinary content.
    touch(clone / "src/main.c", std::string(100, 'a'));
    touch(clone / ".git/objects/pack", std::string(1000, 'g'));
    touch(clone / "target/debug/app", std::string(10000, 't'));
    touch(clone / "node_modules/pkg/target/x", std::string(5, 'n'));  // not a cache inside node_modules
    touch(clone / "web/.next/cache/y", std::string(7, 'y'));
    touch(clone / "target/.gradle/z", std::string(3, 'z'));  // nested cache counts once
    // Larger than everything in the clone together, so following either of the two links below
    // would show at once in the totals.
    touch(dir.path() / "outside/big", std::string(50000, 'o'));
    stdfs::create_symlink(dir.path() / "outside", clone / "linked");
    stdfs::create_symlink(dir.path() / "outside/big", clone / "big-link");
  }
};

// Walks the same tree with different thresholds and a stop check. The walk returns true only when
// the check stopped it, and its totals are read from the walker.
TEST(DiskWalk, CountsCachesOnceFollowsNoLinkAndSplitsByTheThreshold) {
  WalkTree t;
  SizeWalker all;  // no threshold: every file diverged
  EXPECT_FALSE(disk_walk_size(all, t.clone));
  EXPECT_EQ(all.cache_bytes, 10000u + 7u + 3u);
  // Cache files count here too, 11115 bytes in all: the two totals overlap and must not be added
  // to get the clone's size.
  EXPECT_EQ(all.diverged_bytes, 100u + 1000u + 10000u + 5u + 7u + 3u);
  // Files modified after the threshold only; one exactly at it does not count.
  struct stat sb {};
  ASSERT_EQ(::stat((t.clone / ".git/objects/pack").c_str(), &sb), 0);
  // Joins seconds and nanoseconds into one count of nanoseconds, the unit of `threshold_ns`.
  // Dropping the nanoseconds would put the threshold before the file and spoil the check at the
  // exact boundary.
  int64_t at = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  // Sets the other files to 1000 seconds after the epoch, leaving the pack file as the only one
  // near the threshold.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (auto f : {"src/main.c", "target/debug/app", "node_modules/pkg/target/x", "web/.next/cache/y", "target/.gradle/z"})
    ::utimensat(AT_FDCWD, (t.clone / f).c_str(), old, 0);
  SizeWalker later;
  later.threshold_ns = at;
  (void)disk_walk_size(later, t.clone);
  EXPECT_EQ(later.diverged_bytes, 0u) << "a file at the threshold counted";
  // A fresh walker, so nothing from the walk before is left in its totals.
  later = SizeWalker{};
  // One nanosecond earlier, and the pack file is now strictly newer than the threshold: its 1000
  // bytes count.
  later.threshold_ns = at - 1;
  (void)disk_walk_size(later, t.clone);
  EXPECT_EQ(later.diverged_bytes, 1000u) << ".git's new file is diverged, the old files are not";
  // The threshold does not apply to cache bytes: 10000 + 7 + 3 count although those files now bear
  // a very old time.
  EXPECT_EQ(later.cache_bytes, 10010u);
  // The stop check is asked every 512th entry and ends every level.
  for (int i = 0; i < 600; ++i) touch(t.clone / "many" / std::to_string(i));
  int asked = 0;
  SizeWalker stopping;
  // Says stop the first time only. If an outer level asked again or simply went on with its next
  // entry, `visited` would end above 512.
  stopping.stop = [&] { return ++asked == 1; };
  EXPECT_TRUE(disk_walk_size(stopping, t.clone));
  EXPECT_EQ(stopping.visited, 512u);
  // A folder that cannot be opened adds nothing.
  SizeWalker none;
  EXPECT_FALSE(disk_walk_size(none, t.dir.path() / "absent"));
  EXPECT_EQ(none.diverged_bytes + none.cache_bytes, 0u);
}

// One snapshot file and one settable clock for several trackers. The trackers made here keep a
// pointer to this object in their clock, so it must outlive them and must not be moved.
struct Snap {
  test_support::TempDir dir{"disk-snap"};
  stdfs::path file = dir.path() / "disk-usage-snapshot.json";
  int64_t now = 1'800'000'000;
  std::unique_ptr<DiskUsageTracker> make() {
    auto t = std::make_unique<DiskUsageTracker>();
    t->clock = [this] { return now; };
    // 900 is the greatest age in seconds at which an entry still counts: now - 900 is kept and now
    // - 901 is dropped.
    t->settings = DiskUsageSettings{file, 900};
    return t;
  }
  // An unreadable or absent file reads as empty text, which fails the comparisons instead of
  // ending the test.
  std::string read() const { return fs::read_file(file).value_or(""); }
  void write(const std::string& s) const { std::ofstream(file, std::ios::binary) << s; }
  // Spells one entry with the fields in the order the tracker writes them, so whole files can be
  // compared as text. Its birth time matches the default in `measure`, while the byte counts
  // differ from those there.
  std::string entry(std::string_view agent, int64_t at, uint64_t gen, uint64_t bytes = 5) const {
    return R"({"agentId":")" + std::string(agent) + R"(","path":"/c/)" + std::string(agent) +
           R"(","cloneId":{"birthNs":7},"divergedBytes":)" + std::to_string(bytes) + R"(,"cacheBytes":1,"computedAt":)" +
           std::to_string(at) + R"(,"generation":)" + std::to_string(gen) + "}";
  }
};

// Puts a result in memory as though a walk had finished. It uses 9 and 2 bytes where `entry` uses
// 5 and 1, so a written file tells which source won. With `birth` empty the measurement has no
// clone identity.
void measure(DiskUsageTracker& t, const std::string& agent, int64_t at, std::optional<uint64_t> birth = 7) {
  std::lock_guard lk(t.shared->mu);
  t.shared->measurements[agent] =
      UsageMeasurement{birth ? std::optional<CloneId>(CloneId{*birth}) : std::nullopt, agent, "/c/" + agent, 9, 2, at};
}

// Each step rewrites the file by hand, runs one update and compares what comes back. An update
// reads the file, merges it with memory and writes the result, even when there is no file yet.
TEST(DiskSnapshot, WritesVersionTwoAndCountsOnlyEntriesThatStillHold) {
  Snap s;
  auto tp = s.make();
  auto& t = *tp;
  disk_usage_snapshot_update(t);
  EXPECT_EQ(s.read(), R"({"schemaVersion":2,"invalidations":{},"entries":[]})");

  // Schema 1: nothing of it counts.
  s.write(R"({"schemaVersion":1,"entries":[)" + s.entry("a", s.now, 0) + "]}");
  disk_usage_snapshot_update(t);
  EXPECT_EQ(s.read(), R"({"schemaVersion":2,"invalidations":{},"entries":[]})");

  // Duplicates both drop, the future and the too old do not count, an
  // unknown key is not kept, a good one is.
  s.write(R"({"schemaVersion":2,"extra":1,"invalidations":{},"entries":[)" + s.entry("dup", s.now, 0) + "," +
          s.entry("dup", s.now - 1, 0) + "," + s.entry("future", s.now + 5, 0) + "," + s.entry("old", s.now - 901, 0) +
          "," + s.entry("good", s.now - 900, 0) + "]}");
  measure(t, "nobirth", s.now, std::nullopt);  // never written
  disk_usage_snapshot_update(t);
  // Four of the five entries fall away. For `dup`, keeping neither is the rule, not keeping the
  // newer one. `good` sits exactly on the age limit and stays.
  EXPECT_EQ(s.read(), R"({"schemaVersion":2,"invalidations":{},"entries":[)" + s.entry("good", s.now - 900, 0) + "]}");

  // Same computedAt in memory and file: memory's wins.
  s.write(R"({"schemaVersion":2,"entries":[)" + s.entry("m", s.now, 0, 123) + "]}");
  measure(t, "m", s.now);
  disk_usage_snapshot_update(t);
  auto doc = bj::parse(s.read());
  ASSERT_EQ(doc.at("entries").as_array().size(), 1u);
  // 9 is the value in memory; the file said 123.
  EXPECT_EQ(doc.at("entries").at(0).at("divergedBytes"), 9);

  // A corrupt file is a cache: overwritten.
  s.write("{not json");
  vuvudazid::testing::LogCapture logs;
  disk_usage_snapshot_update(t);
  EXPECT_TRUE(any_line(logs.take(), "disk_usage.snapshot_unreadable reason=unparsed"));
  EXPECT_TRUE(bj::parse(s.read()).at("schemaVersion") == 2);
}

// Two trackers in one process play two processes: they share only the file and the clock, so
// whatever one learns of the other has come through the file.
TEST(DiskSnapshot, TwoProcessesSharingTheFileAdoptEachOthersInvalidations) {
  Snap s;
  auto firstp = s.make();
  auto secondp = s.make();
  auto& first = *firstp;
  auto& second = *secondp;
  measure(first, "x", s.now);
  measure(second, "x", s.now);
  // Leaves an entry for x in the file, written before any invalidation, for the second tracker to
  // throw out.
  disk_usage_snapshot_update(first);
  // The second reclaims x's caches: its count goes up in the file.
  disk_usage_invalidate(second, "x");
  auto doc = bj::parse(s.read());
  // No update was called on the second tracker since, so the invalidation writes the file itself.
  EXPECT_EQ(doc.at("invalidations").at("x").at("count"), 1);
  EXPECT_TRUE(doc.at("entries").as_array().empty()) << "an invalidated agent's entry stayed";
  // The first adopts it on its next update: its measurement goes.
  disk_usage_snapshot_update(first);
  {
    std::lock_guard lk(first.shared->mu);
    EXPECT_FALSE(first.shared->measurements.contains("x"));
    // The count is adopted along with the drop. Without it, the first tracker's next entry would
    // carry the old generation and no longer match the record in the file.
    EXPECT_EQ(first.shared->invalidations["x"].count, 1u);
  }
  // An entry of generation 1 counts while the record holds, then stops.
  measure(first, "x", s.now);
  disk_usage_snapshot_update(first);
  // A new entry is stamped with the count current at that time, which is how it is told apart from
  // those made before the invalidation.
  EXPECT_EQ(bj::parse(s.read()).at("entries").at(0).at("generation"), 1);
  // One second past the age limit for both the record and the entry. The update is made by a new
  // tracker with empty memory, so what remains can only have come from the file, and nothing does.
  s.now += 901;
  auto later = s.make();
  disk_usage_snapshot_update(*later);
  auto pruned = bj::parse(s.read());
  EXPECT_TRUE(pruned.at("invalidations").as_object().empty());
  EXPECT_TRUE(pruned.at("entries").as_array().empty());
  // A restart restores what counts.
  s.now -= 901;
  s.write(R"({"schemaVersion":2,"invalidations":{},"entries":[)" + s.entry("r", s.now - 10, 0) + "]}");
  DiskUsageTracker restored;
  restored.clock = [&] { return s.now; };
  {
    vuvudazid::testing::LogCapture logs;
    // Startup is given the folder and finds the snapshot file in it by name; no settings are set
    // on this tracker beforehand.
    disk_usage_startup(restored, s.dir.path());
    EXPECT_TRUE(any_line(logs.take(), "disk_usage.snapshot_loaded schema=2 entries=1 restored=1"));
  }
  {
    std::lock_guard lk(restored.shared->mu);
    ASSERT_TRUE(restored.shared->measurements.contains("r"));
    // The clone's identity comes back with the sizes, read from `birthNs` in the entry.
    EXPECT_EQ(restored.shared->measurements["r"].clone_id, CloneId{7});
  }
  // An older file's entries never count, but its invalidations still do.
  s.write(R"({"schemaVersion":1,"invalidations":{"q":{"count":2,"at":)" + std::to_string(s.now - 5) +
          R"(}},"entries":[)" + s.entry("q", s.now - 10, 2) + "]}");
  DiskUsageTracker older;
  older.clock = [&] { return s.now; };
  vuvudazid::testing::LogCapture logs;
  disk_usage_startup(older, s.dir.path());
  EXPECT_TRUE(any_line(logs.take(), "disk_usage.snapshot_loaded schema=1 entries=1 restored=0"));
  std::lock_guard lk(older.shared->mu);
  // The entry's generation 2 equals the recorded count 2 and its age is fine, so only the old
  // schema keeps it out.
  EXPECT_FALSE(older.shared->measurements.contains("q"));
  EXPECT_EQ(older.shared->invalidations["q"].count, 2u);
}

TEST(DiskSnapshot, AFailedRenameLeavesThePreviousFileAndNoTemporary) {
  Snap s;
  auto tp = s.make();
  auto& t = *tp;
  disk_usage_snapshot_update(t);
  auto before = s.read();
  // A folder where the file should be: the rename onto it fails.
  auto blocked = s.dir.path() / "blocked";
  stdfs::create_directories(blocked / "disk-usage-snapshot.json/inside");
  t.settings = DiskUsageSettings{blocked / "disk-usage-snapshot.json", 900};
  vuvudazid::testing::LogCapture logs;
  disk_usage_snapshot_update(t);
  EXPECT_TRUE(any_line(logs.take(), "disk_usage.snapshot_write_failed err="));
  // The temporary's name ends in the process id, so two processes sharing the folder do not write
  // to the same one. It has to be cleaned up when the rename fails.
  EXPECT_FALSE(stdfs::exists(blocked / ("disk-usage-snapshot.tmp." + std::to_string(::getpid()))));
  EXPECT_EQ(s.read(), before);
}

TEST(SyncChecks, NamesAreLookedUpLiterallyAndRemoteKeysIgnoreSchemeAndCase) {
  test_support::TempDir dir{"sync-checks"};
  auto repo = dir.path() / "repo";
  // The names contain characters that are wildcards to git and the shell. They have neighbours a
  // wildcard would match, so treating a name as a pattern gives a different answer below.
  touch(repo / "a*b", "1");
  touch(repo / "a-gone", "2");
  touch(repo / "qx", "3");
  touch(repo / "q?", "4");
  // Passes an identity on the command line, so the commit does not depend on the user's git
  // settings. `args` goes through the shell as it is.
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + repo.string() + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  ASSERT_EQ(git("add -A"), 0);
  ASSERT_EQ(git("commit -q -m root"), 0);
  // Tracked, deleted from the tree: git's diff names them.
  for (auto f : {"a-gone", "qx", "q?"}) stdfs::remove(repo / f);
  struct Case {
    std::vector<std::string> paths;
    bool unknown;
  } cases[] = {
      {{"a*b"}, false},            // on disk
      {{"a-gone"}, false},         // tracked and changed
      {{"q?"}, false},             // tracked, a "?" in its name
      {{"a*"}, true},              // as a pattern it would match a-gone
      {{"q*"}, true},              // as a pattern it would match qx and q?
      {{"a*b", "nowhere"}, true},  // one unknown name is enough
  };
  // True means that at least one name is neither on disk nor among git's changes. `a*` has to come
  // out unknown: read as a pattern it would find a-gone and seem accounted for.
  for (const auto& c : cases) EXPECT_EQ(clone::collision_paths_unaccounted(repo, c.paths), c.unknown) << c.paths.back();
  EXPECT_TRUE(clone::sync_paths_overlap({"a", "b"}, {"c", "b"}));
  EXPECT_FALSE(clone::sync_paths_overlap({"a"}, {"A"}));
  EXPECT_TRUE(clone::refs_include_head({"refs/heads/main", "HEAD"}));

  // The host, user, port and leading folders drop out. The last form loses its blanks, then the
  // slashes, then ".git", and the last two parts of what is left give acme/widget.
  for (auto url : {"git@github.com:Acme/Widget.git", "https://example.org/acme/widget/", "ssh://u@h:2222/acme/widget.git",
                   "  https://h/x/acme/widget.git//  "})
    EXPECT_EQ(clone::thread_requests_remote_key(url), "acme/widget") << url;
  // One part alone names no owner, so there is no key.
  EXPECT_EQ(clone::thread_requests_remote_key("widget"), std::nullopt);
  // Letters beyond ASCII are lowered too, so both spellings name one repository.
  EXPECT_EQ(clone::thread_requests_remote_key("git@h:ÖKO-Labs/ÜBERSICHT.git"), "öko-labs/übersicht");
  EXPECT_EQ(clone::thread_requests_remote_key("https://h/öko-labs/Übersicht/"), "öko-labs/übersicht");
}

// What the host's sha256sum gives, read the way the gather reads it.
uint64_t sha_prefix(std::string_view bytes) {
  auto d = crypto::sha256(bytes);
  uint64_t v = 0;
  // The first digest byte ends up highest, so the number equals the first 16 hex digits that
  // sha256sum prints.
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

TEST(CloneSide, ListingFiltersAndTheOversizedFolderRule) {
  using remote_seed::listing_names_filter;
  using remote_seed::oversized_dirs_drop;
  // The result is sorted and without duplicates. Junk folders are matched as whole path parts,
  // with a backslash also separating them, so `targets/t` stays although `target` is a cache name
  // elsewhere.
  EXPECT_EQ(listing_names_filter({"b", "a/node_modules/x", "a\\dist\\y", "x/.DS_Store", "Thumbs.db", "b", "a/b",
                                  "targets/t", "sub/"}),
            (std::vector<std::string>{"a/b", "b", "sub/", "targets/t"}));
  // `skipped` lists the folders dropped with their file counts, and `kept` is what remains without
  // the extra .env.local. In the last case 8000 names lose a, but 5000 and the .env.local are
  // still too many, so b goes too and 2000 remain. With equal counts the first folder by name
  // goes.
  struct Case {
    std::string what;
    std::map<std::string, size_t> per_dir;  // "" for top-level files
    std::vector<std::pair<std::string, uint64_t>> skipped;
    size_t kept;
  } cases[] = {
      {"at the limit", {{"a", 2999}, {"b", 2000}}, {}, 4999},
      {"one past it", {{"a", 3000}, {"b", 2001}}, {{"a", 3000}}, 2001},
      {"equal counts", {{"b", 2600}, {"a", 2600}}, {{"a", 2600}}, 2600},
      {"only top-level files", {{"", 6000}}, {}, 6000},
      {"two folders go", {{"a", 3000}, {"b", 3000}, {"c", 1000}, {"", 1000}}, {{"a", 3000}, {"b", 3000}}, 2000},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& [d, n] : c.per_dir)
      for (size_t i = 0; i < n; ++i) names.push_back((d.empty() ? "" : d + "/") + "f" + std::to_string(i));
    bool big_a = c.per_dir.contains("a");
    if (big_a) names.push_back("a/deep/.env.local");  // kept even in a dropped folder, never counted for it
    // Sorts the names as well. The binary search below needs that order, and needs the drop to
    // preserve it.
    names = listing_names_filter(std::move(names));
    auto skipped = oversized_dirs_drop(names);
    EXPECT_EQ(skipped, c.skipped) << c.what;
    EXPECT_EQ(names.size(), c.kept + (big_a ? 1 : 0)) << c.what;
    if (big_a) {
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "a/deep/.env.local")) << c.what;
    }
  }
}

// The digest script run by the real bash on a real folder, as the host
// would run it; its .env reader and this side's must agree.
TEST(CloneSide, TheDigestScriptReadsEveryNameAsItIsAndAgreesOnEnvKeys) {
  test_support::TempDir dir{"clone-side"};
  auto root = dir.path() / "clone";
  auto put = [&](const std::string& rel, const std::string& bytes) {
    stdfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  };
  // Each file holds key lines that are easy to misread: quotes running over several lines,
  // carriage returns, a leading export, blanks around the name, names that are not valid keys, and
  // a quote that is never closed.
  std::vector<std::pair<std::string, std::string>> envs = {
      {".env", "export  PORT = 1\nKEY=\"multi\nHIDDEN=1\n\"\n1BAD=2\nBAD-KEY=3\n"},
      {".env.a", "# c\n  A=1\r\nB='x\nC=2\n'\nD=\"closed\"\nE=4"},
      {".env.b", "export=1\nexport F=2\n G =3\nnoequals\nH='it''s'\nI=5\n"},
      {".env.c", "J=\"\nK=1"},
  };
  for (const auto& [n, t] : envs) put(n, t);
  // A name that looks like an option, one that would run a command if the shell expanded it, and
  // one with a blank and a quote. Each has to arrive in the script as plain text.
  put("-n", "dash");
  put("$(touch PWNED)", "dollar");
  put("sp ace/q'uote", "q");
  stdfs::create_symlink("nowhere", root / "dangle");
  stdfs::create_directories(root / "adir");
  stdfs::create_symlink("adir", root / "dirlink");
  std::vector<std::string> names{"-n", "$(touch PWNED)", "sp ace/q'uote", "dangle", "dirlink", "missing", "sub/"};
  for (const auto& [n, _] : envs) names.push_back(n);
  std::string input;
  // A zero byte ends each name, the one byte a path cannot contain. It is added as a char: as a
  // string literal it would count as empty and add nothing.
  for (const auto& n : names) input += n + '\0';
  // The stream is a temporary, closed at the end of the statement, so the script is fully on disk
  // before bash reads it.
  std::ofstream(dir.path() / "script.sh") << remote_seed::clone_side_digest_script(root.string());
  std::ofstream(dir.path() / "in", std::ios::binary) << input;
  // Started from "/", so the relative names resolve only if the script finds the clone by itself.
  // A command run by mistake could leave its file in either folder, so both are checked
  // afterwards.
  ASSERT_EQ(std::system(("cd / && bash " + (dir.path() / "script.sh").string() + " < " + (dir.path() / "in").string() +
                         " > " + (dir.path() / "out").string())
                            .c_str()),
            0);
  remote_seed::RemoteCloneSide side;
  side.listed = names;
  side.could_not_verify = 0;
  remote_seed::clone_side_digest_read(fs::read_file(dir.path() / "out").value_or(""), side);
  EXPECT_FALSE(stdfs::exists(root / "PWNED"));
  EXPECT_FALSE(stdfs::exists("/PWNED"));
  auto sha = [](std::string_view bytes) { return sha_prefix(bytes); };
  EXPECT_EQ(side.digests.at("-n"), sha("dash"));
  EXPECT_EQ(side.digests.at("$(touch PWNED)"), sha("dollar"));
  EXPECT_EQ(side.sizes.at("sp ace/q'uote"), 1u);
  // Links are reported as links whether they dangle or lead to a folder.
  EXPECT_EQ(side.links, (std::set<std::string>{"dangle", "dirlink"}));
  EXPECT_FALSE(side.digests.contains("missing"));
  EXPECT_FALSE(side.digests.contains("sub/"));
  // Compares the two readers with each other. The four sets that follow pin the expected keys, so
  // both readers making the same mistake is caught too.
  for (const auto& [n, t] : envs) EXPECT_EQ(side.env_keys[n], remote_seed::env_file_keys(t)) << n;
  // HIDDEN lies inside the quoted value of KEY, 1BAD starts with a digit and BAD-KEY contains a
  // dash.
  EXPECT_EQ(side.env_keys[".env"], (std::set<std::string>{"KEY", "PORT"}));
  EXPECT_EQ(side.env_keys[".env.a"], (std::set<std::string>{"A", "B", "D", "E"}));
  EXPECT_EQ(side.env_keys[".env.b"], (std::set<std::string>{"F", "G", "H", "I", "export"}));
  // The quote opened by J never closes, so everything up to the end of the file belongs to its
  // value and K is no key.
  EXPECT_EQ(side.env_keys[".env.c"], (std::set<std::string>{"J"}));
}

// Feeds hand-written digest output to the reader, then compares the result with a project folder
// and a baseline. A file is the clone's work when it differs from both the project and the
// baseline, and a collision when the project's copy has also left the baseline.
TEST(CloneSide, DigestLinesAndTheComparisonWithTheProjectFolder) {
  remote_seed::RemoteCloneSide side;
  // `short` has to stay last, because a later step removes it with pop_back.
  side.listed = {".env.x", "added.txt", "base-only.txt", "dup.txt", "ignored/x", "kept.txt", "mod-clean.txt",
                 "mod-touched.txt", "nested/", "../escape", "short"};
  test_support::TempDir dir{"clone-compare"};
  auto proj = dir.path();
  auto put = [&](const std::string& rel, const std::string& bytes) {
    stdfs::create_directories((proj / rel).parent_path());
    std::ofstream(proj / rel, std::ios::binary) << bytes;
  };
  auto d = [](std::string_view b) { return sha_prefix(b); };
  // Sixteen hex digits of the prefix and 48 zeros give the 64 digits of a real SHA-256. The zeros
  // do not matter, since only the leading 64 bits are compared.
  auto hex = [](uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return std::string(buf) + std::string(48, '0');
  };
  put("dup.txt", "same");
  put("mod-clean.txt", "project v1");
  put("mod-touched.txt", "project v2");
  put(".env.x", "A=1\nB=2\n");
  // A line before the first F has no file to belong to and must be ignored.
  std::string out = "ignored before any F line\n";
  auto file = [&](const std::string& n, std::string_view content) {
    out += "F " + n + "\nH " + hex(d(content)) + " " + std::to_string(content.size()) + "\n";
  };
  file(".env.x", "A=2\nC=1\n");
  // K lines add keys to the file named by the last F line. Blanks and a leading export are taken
  // off, so the second one gives C.
  out += "K A\nK  export C \n";
  file("added.txt", "new");
  file("base-only.txt", "from baseline");
  file("dup.txt", "same");
  file("ignored/x", "x");
  file("kept.txt", "k");
  file("mod-clean.txt", "clone v");
  file("mod-touched.txt", "clone v");
  file("../escape", "x");
  // Damaged and odd lines: a digest that is too short is not recorded though the size after it is,
  // "+7" reads as 7, and a carriage return does not become part of the name.
  out += "F short\r\nH abc +7\r\nF nested/\nH  \n";
  remote_seed::clone_side_digest_read(out, side);
  EXPECT_FALSE(side.digests.contains("short"));
  EXPECT_EQ(side.sizes.at("short"), 7u);
  EXPECT_EQ(side.env_keys.at(".env.x"), (std::set<std::string>{"A", "C"}));

  // Three histories. base-only.txt is unchanged since the baseline, so it is not the clone's work
  // though the project lacks it. mod-clean.txt changed only in the clone. For mod-touched.txt the
  // project went from v1 to v2 while the clone changed it too, which makes a collision.
  vuvudazid::BaselineFingerprint baseline{{"base-only.txt", d("from baseline")}, {"mod-clean.txt", d("project v1")},
                                          {"mod-touched.txt", d("project v1")}};
  auto g = close_remote_compare(side, proj, baseline, {"ignored/", "kept*"});
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& f : g.local_files) got.emplace_back(f.file, f.kind, f.collision);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{{".env.x", "modified", true},
                                                                          {"added.txt", "added", false},
                                                                          {"mod-clean.txt", "modified", false},
                                                                          {"mod-touched.txt", "modified", true}}));
  // B is only in the project and C only in the clone. A differs in value, but the host sends no
  // values, so it cannot be named.
  EXPECT_EQ(g.local_files[0].changed_keys, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(g.local_files[1].size, 3u);
  EXPECT_TRUE(g.unverified) << "a name that leaves the clone is not looked up";
  side.listed.pop_back();
  side.listed.erase(std::find(side.listed.begin(), side.listed.end(), "../escape"));
  // `nested/` is still listed, so a folder entry by itself does not make the result unverified.
  EXPECT_FALSE(close_remote_compare(side, proj, baseline, {}).unverified);
  // Only key names cross from a host: a .env.local whose values alone
  // differ is modified with no changed key, and an unreadable project copy
  // makes every key of the clone's a changed one.
  remote_seed::RemoteCloneSide values;
  values.listed = {".env.local", "sub/.env"};
  // The digests differ from the project's while the key sets are the same, which is the case where
  // `changed_keys` stays empty.
  values.digests = {{".env.local", d("A=2\n")}, {"sub/.env", d("K=1\n")}};
  values.env_keys = {{".env.local", {"A"}}, {"sub/.env", {"K", "L"}}};
  put(".env.local", "A=1\n");
  stdfs::create_directories(proj / "sub/.env");  // a folder: no text to read
  auto v = close_remote_compare(values, proj, {}, {});
  ASSERT_EQ(v.local_files.size(), 2u);
  EXPECT_EQ(v.local_files[0].kind, "modified");
  EXPECT_TRUE(v.local_files[0].changed_keys.empty());
  EXPECT_EQ(v.local_files[1].changed_keys, (std::vector<std::string>{"K", "L"}));

  // The rules by example: a pattern without a slash is tried against each path part, one with a
  // slash inside is anchored at the root, and one ending in a slash takes the folder and all below
  // it. An empty pattern or a lone slash matches nothing.
  struct Match {
    std::string rel, pattern;
    bool hit;
  } table[] = {{"a/b.log", "*.log", true},  {"a/b.log", "b*", true},      {"a/b.log", "b.log", true},
               {"a/b.log", "a/b.log", true}, {"x/a/b.log", "a/b.log", false}, {"node/x", "node/", true},
               {"node", "node/", true},     {"nodes/x", "node/", false},   {"a\\dist\\y", "dist", true},
               {"a/b", "", false},          {"a/b", "/", false},           {"a/b.txt", "c*d", false}};
  for (const auto& m : table) EXPECT_EQ(promote_ignore_match(m.rel, {m.pattern}), m.hit) << m.rel << " " << m.pattern;
}

TEST(CloseRules, CarryPathspecs) {
  std::vector<std::string> args{"git"};
  carry_exclude_pathspec(args, ".quorrin-*");
  carry_exclude_pathspec(args, "node_modules");
  carry_exclude_pathspec(args, "it's");
  EXPECT_EQ(args, (std::vector<std::string>{"git", "':(exclude,glob)**/.quorrin-*'", "':(exclude,glob)**/node_modules/**'",
                                            "':(exclude,glob)**/it'\\''s/**'"}));
}

// Holds a finished walk back just before it publishes, invalidates the agent, then lets the walk
// go. The result must be thrown away, and a later list call must start a new walk whose result is
// shown.
TEST(DiskRefresh, AWalkOverlappingAnInvalidationPublishesNothingAndTheNextListWalksAgain) {
  test_support::TempDir dir{"disk-refresh"};
  auto clone = dir.path() / "clone";
  // Time stamps are coarse: a file written in the tick the folder was made
  // has the folder's own time, and that is not diverged.
  stdfs::create_directories(clone);
  std::this_thread::sleep_for(30ms);
  // 40 folders of 500 one-byte files: the 20000 bytes expected at the end.
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 500; ++f) touch(clone / std::to_string(d) / std::to_string(f), "x");
  // Both runners call the task at once on the calling thread, so an answer can be there as soon as
  // `invoke` returns.
  Plugin plugin{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
  auto state = std::make_shared<AppState>();
  plugin.manage(state);
  plugin.manage(std::make_shared<CommandRuns>());
  {
    vuvudazid::Project p;
    p.id = "p1";
    vuvudazid::Agent a;
    a.id = "a1";
    a.clone_path = clone;
    p.agents.push_back(a);
    std::lock_guard lk(state->vuvudazid->document.mutex);
    state->vuvudazid->document.doc.projects.push_back(p);
  }
  // Gives the answer's body, or empty text if none has come by the time `invoke` returns.
  // Comparing with "[]" therefore also checks that the list answers without waiting for the walk.
  auto list = [&] {
    std::optional<platform::shell::IpcAnswer> answer;
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|disk_usage_list";
    inv.responder = platform::shell::Responder([&](platform::shell::IpcAnswer a) { answer = std::move(a); });
    EXPECT_TRUE(plugin.invoke(inv));
    return answer ? answer->body : std::string();
  };
  auto& shared = *state->get<TaskState>().disk_usage->shared;
  // The first walk waits, measured, until the invalidation is in: however
  // fast the disk, the two overlap.
  std::promise<void> invalidated;
  // A shared future can be copied into the hook and waited on by each walk. Once it is released,
  // the second walk passes straight through.
  std::shared_future<void> released = invalidated.get_future().share();
  // Set before the first list call, since that call starts the walk.
  shared.before_publish = [released](const std::string&) { released.wait(); };
  // Polls for up to about five seconds. The lock is let go before each sleep, so the walk can take
  // it to finish.
  auto idle = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(shared.mu);
        if (shared.walks_in_flight.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  vuvudazid::testing::LogCapture logs;
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(list(), "[]") << "a second call queued the clone again";
  disk_usage_invalidate(*state->get<TaskState>().disk_usage, "a1");  // the cache was reclaimed meanwhile
  // Released only after the invalidation is in; the other way round, the walk could publish first
  // and nothing would overlap.
  invalidated.set_value();
  ASSERT_TRUE(idle());
  {
    std::lock_guard lk(shared.mu);
    EXPECT_FALSE(shared.measurements.contains("a1")) << "a walk that overlapped an invalidation was published";
    // The record kept for the walk in flight goes when the walk ends, so the next walk is not
    // thrown away because of it.
    EXPECT_TRUE(shared.walk_invalidations.empty());
  }
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "disk_usage dropped stale walk agent=a1 reason=invalidated"));
  EXPECT_FALSE(any_line(lines, "disk_usage agent=a1 "));
  // Still empty, since the first walk published nothing, but this call starts the second one.
  EXPECT_EQ(list(), "[]");
  ASSERT_TRUE(idle());
  auto rows = bj::parse(list());
  ASSERT_EQ(rows.as_array().size(), 1u) << rows;
  EXPECT_EQ(rows.at(0).at("divergedBytes"), 20000);
}

}  // namespace
}  // namespace quorrin::agents
