// The attachments sweep on real folders: what it deletes, what it spares
// and why, and every way it stands down without deleting anything.
#include "plugin/tasks/attachments_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/tasks/attachments.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/tasks/task_state.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

// `n` times `c`, then `tail`.
std::string repeated(char c, size_t n, std::string_view tail) {
  // hex_name('a') gives 32 times "a" and ".png", 36 characters in all; a digit from 0 to 9 or a
  // letter from a to f makes a name the sweep accepts.
  std::string s;
  s.reserve(n + tail.size());
  for (size_t i = 0; i < n; ++i) s.push_back(c);
  for (char t : tail) s.push_back(t);
  return s;
}
std::string hex_name(char c) { return repeated(c, 32, ".png"); }

// Makes missing parent folders and replaces old content. Writing also renews the file's time, so
// touch_at has to come after put.
void put(const stdfs::path& p, std::string_view bytes = "png") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets the file's (or the link's own) last-write time.
void touch_at(const stdfs::path& p, SysClock::time_point t) {
  // The count of nanoseconds is split into whole seconds and the rest: 1,500,000,000 becomes 1
  // second and 500,000,000 nanoseconds. Access and write time both get the value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The engine store as the sweep sees it: a document, or a failed read.
vz::Attachment attachment(const std::string& path) {
  vz::Attachment a;
  // Each attachment gets the same number; these tests depend on the path alone.
  a.n = 1;
  a.path = path;
  return a;
}

// With content unset a checked read fails like a refused connection; with content set it hands out
// a copy of that document. Tests switch between the two by assigning content.
class StubEngine : public vz::EngineStore {
 public:
  // Fails on purpose: the sweep is expected to read through read_checked, and a pass that came
  // this way would get no document.
  std::expected<std::shared_ptr<vz::StoreView>, Failure> read_view(vz::Vuvudazid&) override {
    return std::unexpected(Failure("not used"));
  }
  std::expected<void, Failure> apply(vz::StoreView&, const vz::Vuvudazid&) override { return {}; }
  std::expected<void, Failure> read_checked(vz::Vuvudazid& doc) override {
    // Counted before the content check, so failed reads are included.
    ++reads;
    if (!content) return std::unexpected(Failure("engine store read", {"connection refused"}));
    doc = *content;
    return {};
  }
  std::optional<vz::Vuvudazid> content;
  int reads = 0;
};

// Holds the engine the sweep is to find and, optionally, one that a pending decision will bring.
// Setting settles_to is what makes the decision pending.
class StubBackend : public vz::StoreBackend {
 public:
  explicit StubBackend(std::shared_ptr<vz::EngineStore> e) : engine_(std::move(e)) {}
  bool decision_pending() override { return static_cast<bool>(settles_to); }
  std::shared_ptr<vz::EngineStore> engine_store() override { return engine_; }
  bool file_override() override { return false; }
  // A pending decision settles on `settles_to` when a reader waits for it.
  std::expected<void, Failure> write_gate() override {
    // The exchange installs the engine and clears settles_to in one step, so the decision stops
    // being pending exactly when the engine appears. A later call changes nothing.
    if (settles_to) engine_ = std::exchange(settles_to, nullptr);
    return {};
  }
  std::optional<vz::Fingerprint> store_stamp() override { return std::nullopt; }
  std::optional<std::string> file_backend_reason() override { return std::nullopt; }
  bool engine_link_usable() override { return true; }
  bool is_migration_marker(std::string_view) override { return false; }
  void redecide(bool) override {}

  std::shared_ptr<vz::EngineStore> settles_to;

 private:
  std::shared_ptr<vz::EngineStore> engine_;
};

// Gives each test its own temporary folder with the app's folder layout, an app state pointing at
// it, a fixed start time and a log capture. No root exists until a test puts a file in it.
class Sweep : public ::testing::Test {
 public:
  void SetUp() override {
    // The same folder serves as config and data folder, so the data folder's root equals the
    // shared one and is dropped as a duplicate. That leaves the two legacy roots checked below, in
    // this order.
    st.folders = std::make_shared<vz::FixedAppFolders>(config(), config(), std::nullopt);
    auto roots = attachments_root_dir(st);
    ASSERT_TRUE(roots) << roots.error();
    ASSERT_EQ(roots->primary, shared());
    ASSERT_EQ(roots->legacy, (std::vector<stdfs::path>{dir.path() / "com.quorrin.nightly/task-attachments", stable_root()}));
  }
  stdfs::path config() const { return dir.path() / "quorrin"; }
  stdfs::path shared() const { return config() / "task-attachments"; }
  stdfs::path stable_root() const { return dir.path() / "com.quorrin/task-attachments"; }
  stdfs::path holds() const { return shared() / ".holds"; }
  stdfs::path document() const { return config() / "apps/agents/agents.json"; }
  // Writes a valid document with one task, which carries the given attachments. An empty list
  // therefore means "readable, and refers to nothing", which is different from having no document.
  void write_doc(const std::vector<std::string>& attachment_paths) {
    vz::Vuvudazid d = vz::vuvudazid_empty();
    auto& t = d.tasks.emplace_back();
    t.id = "t1";
    t.title = "task";
    for (const auto& p : attachment_paths) t.attachments.push_back(attachment(p));
    auto text = vz::vuvudazid_to_text(d);
    ASSERT_TRUE(text) << text.error();
    put(document(), *text);
  }
  // An unreferenced file two hours old: the one each refusal must spare.
  stdfs::path victim() {
    // Two hours is one hour past the cutoff, so a pass that got as far as deleting would remove
    // this file.
    auto p = shared() / hex_name('e');
    put(p);
    touch_at(p, start - 2h);
    return p;
  }

  test_support::TempDir dir{"quorrin-sweep"};
  AppState st;
  // Taken once per test, before any file is written, so file ages are set relative to it and do
  // not depend on how long the test runs.
  const SysClock::time_point start = SysClock::now();
  test_support::LogCapture logs;
};

TEST_F(Sweep, DeletesOnlyOldUnreferencedUnheldImagesAtTheTopOfEachRoot) {
  const auto old = start - 2h;
  // Referenced by a task through a linked folder: compared canonically.
  stdfs::create_directory_symlink(shared(), dir.path() / "alias");
  // The link dangles until the first put below makes the shared folder; creating a symlink does
  // not need its target to exist.
  auto referenced = shared() / hex_name('a');
  auto held_own = shared() / hex_name('b');
  auto held_peer = shared() / hex_name('c');
  // Shares its file name with held_peer but lies in the stable root, and has its own hold in
  // another file.
  auto held_other = stable_root() / hex_name('c');
  auto gone = shared() / hex_name('d');
  auto legacy_gone = stable_root() / hex_name('d');
  // Keeps the time at which put writes it, about the start time and so well inside the last hour.
  auto young = shared() / hex_name('1');
  auto at_cutoff = shared() / hex_name('2');
  for (const auto& p : {referenced, held_own, held_peer, held_other, gone, legacy_gone, young}) put(p);
  put(at_cutoff);
  for (const auto& p : {referenced, held_own, held_peer, held_other, gone, legacy_gone}) touch_at(p, old);
  // Exactly on the cutoff, the edge case that must still count as too young.
  touch_at(at_cutoff, start - 1h);
  // Names of another shape, however old, are never touched.
  std::vector<stdfs::path> odd;
  // Each name breaks one rule: upper case, 31 digits, 33 digits, a letter past f, another
  // extension, something after the extension, a leading dot. The last one is still 36 characters
  // long, so only the check of each character turns it down.
  for (std::string n : {repeated('A', 32, ".png"), repeated('a', 31, ".png"), repeated('a', 33, ".png"),
                        repeated('g', 32, ".png"), repeated('a', 32, ".jpg"), repeated('a', 32, ".png.tmp"),
                        "." + repeated('a', 31, ".png")}) {
    odd.push_back(shared() / n);
    put(odd.back());
    touch_at(odd.back(), old);
  }
  // A link named like an image, to an old file elsewhere, and a folder so
  // named with an old image inside: neither followed, neither deleted.
  auto outside = dir.path() / "outside.png";
  put(outside);
  touch_at(outside, old);
  // The link and the folder below both get accepted names and old times, so only their file type
  // can spare them.
  auto link = shared() / hex_name('5');
  stdfs::create_symlink(outside, link);
  touch_at(link, old);
  auto folder = shared() / hex_name('6');
  auto inner = folder / hex_name('7');
  put(inner);
  touch_at(inner, old);
  // Set last, because creating the inner file renews the folder's own time.
  touch_at(folder, old);

  // The second reference names a file that does not exist; the pass must go on in spite of it.
  write_doc({(dir.path() / "alias" / referenced.filename()).string(), (shared() / "missing.png").string()});
  // Held as written, through the linked folder.
  const auto held_own_written = dir.path() / "alias" / held_own.filename();
  // Put straight into the set without publishing, so the holds file checked at the end can only
  // come from the run itself.
  st.get<TaskState>().attachment_holds->paths.insert(held_own_written);
  // This file holds an object with a paths list, while other.json below holds a bare nested array;
  // the holds in both must count.
  put(holds() / "com.quorrin.json", R"({"paths":[")" + held_peer.string() + R"("]})");
  // Any install's holds file counts; a dotted one is a temporary.
  put(holds() / "other.json", R"([[")" + held_other.string() + R"("]])");
  put(holds() / ".com.quorrin.0123.tmp", R"({"paths":[")" + gone.string() + R"("]})");

  auto counts = attachments_sweep_run(SweepContext::of(st), start, {"com.quorrin"});
  ASSERT_TRUE(counts);
  // The two deleted are gone and legacy_gone, and the two too young are young and at_cutoff.
  // Referenced and held files, odd names, the link and the folder appear in neither count.
  EXPECT_EQ(counts->deleted, 2u);
  EXPECT_EQ(counts->too_young, 2u);
  EXPECT_FALSE(stdfs::exists(gone));
  EXPECT_FALSE(stdfs::exists(legacy_gone));
  for (const auto& p : {referenced, held_own, held_peer, held_other, young, at_cutoff, outside, inner, folder})
    EXPECT_TRUE(stdfs::exists(p)) << p;
  for (const auto& p : odd) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(logs.matching("attachments.sweep_done"),
            std::vector<std::string>{"[vuvudazid] INFO attachments.sweep_done deleted=2 too_young=2"});
  // This instance's holds were published afresh before the references were read.
  EXPECT_EQ(fs::read_file(holds() / "com.quorrin.nightly.json").value_or(""),
            R"({"paths":[")" + held_own_written.string() + R"("]})");
}

TEST_F(Sweep, EveryDoubtAboutReferencesDeletesNothing) {
  // Each case starts from a lone old victim, and arrange then adds one obstacle. The peers column
  // is filled only where the missing or unreadable holds file of a named peer is the point. In the
  // last case a plain file sits where the apps folder should be, so the agents folder cannot be
  // made.
  struct Case {
    std::string name;
    std::function<void(Sweep&)> arrange;
    std::vector<std::string> peers;
    std::string line;
  } cases[] = {
      {"no agents.json", [](Sweep&) {}, {}, "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=vuvudazidAbsent"},
      {"agents.json not a document", [](Sweep& s) { put(s.document(), "{not json"); }, {},
       "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=vuvudazidUnparseable"},
      {"peer without holds", [](Sweep& s) { s.write_doc({}); }, {"com.quorrin"},
       "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=peerHoldsUnknown install=com.quorrin"},
      {"peer holds is a folder", [](Sweep& s) {
         s.write_doc({});
         stdfs::create_directories(s.holds() / "com.quorrin.json");
       }, {"com.quorrin"},
       "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=peerHoldsUnknown install=com.quorrin"},
      {"holds file unparseable", [](Sweep& s) {
         s.write_doc({});
         // The repeated key is what makes this file unacceptable; both lists are empty, so no hold
         // would be lost by reading it.
         put(s.holds() / "other.json", R"({"paths":[],"paths":[]})");
       }, {}, "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=holdsUnparseable"},
      {"lock unavailable", [](Sweep& s) {
         s.write_doc({});
         // A folder in the lock file's place keeps the lock from being taken, so the pass stops at
         // the freeze, before any reference is read.
         stdfs::create_directories(s.document().string() + ".lock");
       }, {}, "[vuvudazid] WARN attachments.sweep_skipped reason=freezeFailed detail=lockUnavailable err="},
      {"agents folder unresolvable", [](Sweep& s) { put(s.config() / "apps", "a file"); }, {},
       "[vuvudazid] WARN attachments.sweep_skipped reason=vuvudazidUnresolved err=create app private dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the document, holds and lock folder of the case before, so each case fails for its
    // own reason. The victim has to be made again afterwards, since it lived in there too.
    stdfs::remove_all(config());
    auto v = victim();
    c.arrange(*this);
    logs.clear();
    EXPECT_FALSE(attachments_sweep_run(SweepContext::of(st), start, c.peers));
    EXPECT_TRUE(stdfs::exists(v));
    auto skipped = logs.matching("attachments.sweep_skipped");
    // Exactly one line is required before the first one is looked at. It is compared by its
    // beginning, because some messages end in details of the system error.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].starts_with(c.line)) << skipped[0];
    EXPECT_FALSE(logs.has("attachments.sweep_done"));
  }
  // No folders at all: the roots cannot be resolved.
  st.folders.reset();
  // Without folders the context carries a null pointer, and the pass ends at its first step with
  // the error for a missing config folder.
  logs.clear();
  EXPECT_FALSE(attachments_sweep_run(SweepContext::of(st), start, {}));
  EXPECT_EQ(logs.matching("sweep_skipped"),
            std::vector<std::string>{"[vuvudazid] WARN attachments.sweep_skipped reason=rootsUnresolved err=resolve app config dir"});
}

TEST_F(Sweep, TheEngineStoreSourceWhenTheStoreIsInForce) {
  auto engine = std::make_shared<StubEngine>();
  // The engine has no content yet, so the first pass cannot read it and has to stop. Falling back
  // to agents.json would delete both files, since that document refers to neither.
  st.store = std::make_shared<StubBackend>(engine);
  auto v = victim();
  auto kept = shared() / hex_name('a');
  put(kept);
  touch_at(kept, start - 2h);
  // agents.json says nothing: only the store's view counts.
  write_doc({});
  EXPECT_FALSE(attachments_sweep_run(SweepContext::of(st), start, {}));
  EXPECT_EQ(logs.matching("sweep_skipped"), std::vector<std::string>{"[vuvudazid] WARN attachments.sweep_skipped reason=storeUnavailable"});
  EXPECT_TRUE(stdfs::exists(v));
  EXPECT_TRUE(stdfs::exists(kept));

  vz::Vuvudazid d = vz::vuvudazid_empty();
  // The attachment belongs to a task inside a project, so the references must cover those tasks as
  // well as the ones at the top level.
  d.projects.emplace_back().tasks.emplace_back().attachments.push_back(attachment(kept.string()));
  engine->content = d;
  // The store holds no lock: a held vuvudazid file lock does not stop it.
  stdfs::create_directories(document().string() + ".lock");
  // The same lock folder stops a pass that uses the file source; here the pass goes through and
  // removes only the victim.
  auto counts = attachments_sweep_run(SweepContext::of(st), start, {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->deleted, 1u);
  EXPECT_FALSE(stdfs::exists(v));
  EXPECT_TRUE(stdfs::exists(kept));
  // One failed read and one successful read, so each pass asked the store once.
  EXPECT_EQ(engine->reads, 2);
}

TEST_F(Sweep, APendingStoreDecisionIsWaitedForBeforeTheSourceIsChosen) {
  // Started while the decision runs, the store not yet installed: the file
  // is the copy of before the cutover and names none of the store's tasks.
  auto engine = std::make_shared<StubEngine>();
  // No engine at first, only one waiting in settles_to: the run has to pass the write gate before
  // it can find the store.
  auto backend = std::make_shared<StubBackend>(nullptr);
  backend->settles_to = engine;
  st.store = backend;
  auto kept = shared() / hex_name('a');
  put(kept);
  touch_at(kept, start - 2h);
  // A readable document without references is the trap here: a pass that chose the file would find
  // kept unreferenced and two hours old, and delete it.
  write_doc({});
  vz::Vuvudazid d = vz::vuvudazid_empty();
  d.tasks.emplace_back().attachments.push_back(attachment(kept.string()));
  engine->content = d;
  auto counts = attachments_sweep_run(SweepContext::of(st), start, {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->deleted, 0u);
  EXPECT_TRUE(stdfs::exists(kept));
  // The single read shows that the references came from the engine that the gate installed.
  EXPECT_EQ(engine->reads, 1);
}

TEST(SweepNames, OnlyLowerHexStemsOfThirtyTwoWithPng) {
  EXPECT_TRUE(attachment_file_name_shaped("0123456789abcdef0123456789abcdef.png"));
  // In order: upper-case digits, an upper-case extension, 31 digits, 33 digits, a dash in place of
  // one digit, and the empty name. The dash keeps the length at 36, so only the digit check
  // catches it, while the empty name already fails on length.
  for (std::string_view bad : {"0123456789ABCDEF0123456789abcdef.png", "0123456789abcdef0123456789abcdef.PNG",
                               "0123456789abcdef0123456789abcde.png", "0123456789abcdef0123456789abcdef0.png",
                               "0123456789abcdef-123456789abcdef.png", ""})
    EXPECT_FALSE(attachment_file_name_shaped(bad)) << bad;
}

}  // namespace
}  // namespace quorrin::agents
