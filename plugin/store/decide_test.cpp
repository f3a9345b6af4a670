// The store decision's pure parts on real files: the file classification,
// the 20-rule table, backup names and order, the premigration copy, and the
// restore of a stamped agents.json from its newest usable backup.
#include "plugin/store/decide.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "engine/store/cutover.h"
#include "plugin/store/host_orphan.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::store_backend {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;
namespace qfs = quorrin::fs;

// Missing parent folders are made first, so a case can name a file in a folder that does not exist
// yet. The stream is a temporary and closes at the end of its statement, so the text is in the
// file before the next line reads it. A file already there is replaced.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Schema 2 with a stamp for engine E1 at 500, and no "projects" list. The restore tests use it
// both as the live document and as a backup that must be passed over.
const char* kStamped = R"({"schemaVersion":2,"migratedTo":{"engineId":"E1","at":500,"backup":"premigration-1.json"}})";
// Holds one project, so a restore from it reports a project count of 1.
const char* kPlain = R"({"schemaVersion":1,"projects":[{"id":"p1","name":"P","path":"/p","agents":[],"createdAt":1}]})";

TEST(FileClassify, StatesStampsAndTheirAt) {
  TempDir dir;
  const fs::path p = dir.path() / "agents.json";
  // No text means no file at all, which is a different case from the empty text: that one is a
  // file that exists and cannot be parsed. The at of rows without a usable stamp time is expected
  // to be 0.
  struct Case {
    std::optional<std::string> text;
    FileState state;
    uint64_t at = 0;
  };
  // A stamp under schema 1, or one whose engineId is not a string, leaves the file plain. An at
  // that is missing, negative or fractional reads as 0 and the file still counts as stamped. An
  // array is valid JSON, so it is plain and not unreadable.
  const Case cases[] = {
      {std::nullopt, FileState::none},
      {"not json", FileState::unreadable},
      {"", FileState::unreadable},
      {R"({"schemaVersion":1,"migratedTo":{"engineId":"E1"}})", FileState::plain},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":7}})", FileState::plain},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"E1"}})", FileState::stamped, 0},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"E1","at":-5}})", FileState::stamped, 0},
      {R"({"schemaVersion":2,"migratedTo":{"engineId":"E1","at":1.5}})", FileState::stamped, 0},
      {kStamped, FileState::stamped, 500},
      {"[1,2]", FileState::plain},
  };
  for (const auto& c : cases) {
    // Clears the file of the row before, or a row without text would judge old content. Removing a
    // file that is not there is no error.
    fs::remove(p);
    if (c.text) put(p, *c.text);
    // Starts with a value, so the check below also proves that the call empties it when there was
    // no file to read.
    std::optional<std::string> kept = "stale";
    auto f = vuvudazid_file_classify(p, std::nullopt, &kept);
    EXPECT_EQ(f.state, c.state) << c.text.value_or("<none>");
    EXPECT_EQ(f.stamp_at, c.at) << c.text.value_or("<none>");
    // The content judged is handed back as read, and judged alike when
    // given as bytes.
    EXPECT_EQ(kept, c.text) << c.text.value_or("<none>");
    if (c.text) {
      auto b = vuvudazid_bytes_classify(*c.text, std::nullopt);
      EXPECT_EQ(b.state, c.state) << *c.text;
      EXPECT_EQ(b.stamp_at, c.at) << *c.text;
    }
  }
  // Engine ids are compared with their case: E1 matches the stamp, e1 does not.
  put(p, kStamped);
  EXPECT_TRUE(vuvudazid_file_classify(p, std::string("E1")).stamp_matches);
  EXPECT_FALSE(vuvudazid_file_classify(p, std::string("e1")).stamp_matches);
  // Facts judged with no engine id at hand, judged again once it is known.
  auto open = vuvudazid_file_classify(p, std::nullopt);
  // With no id to compare against, the stamp counts as matching; the true here says nothing about
  // the engine until the facts are judged again with an id.
  EXPECT_TRUE(open.stamp_matches);
  EXPECT_TRUE(vuvudazid_facts_expecting(open, std::string("E1")).stamp_matches);
  EXPECT_FALSE(vuvudazid_facts_expecting(open, std::string("e1")).stamp_matches);
  // A document without a stamp has no engine to disagree with, so it still counts as matching once
  // an id is known.
  EXPECT_TRUE(vuvudazid_facts_expecting(vuvudazid_bytes_classify("{}", std::nullopt), std::string("e1")).stamp_matches);
  fs::remove(p);
  // Something exists at the path but has no text to read, so the state is unreadable rather than
  // none, and no content is handed back.
  fs::create_directory(p);  // a folder in its place
  std::optional<std::string> kept = "stale";
  EXPECT_EQ(vuvudazid_file_classify(p, std::nullopt, &kept).state, FileState::unreadable);
  EXPECT_FALSE(kept);
}

TEST(CutoverInputs, FlavourDevDataDirHoldAndTag) {
  TempDir dir;
  EXPECT_EQ(readable_schema_version(), 2u);
  // A tag without the number, or with a negative one, falls back to schema 1.
  EXPECT_EQ(readable_schema_version("{}"), 1u);
  EXPECT_EQ(readable_schema_version(R"({"readableSchemaVersion":-1})"), 1u);
  // Pins the length of the tag, so an edit that makes it longer or shorter fails here.
  EXPECT_EQ(kReadableSchemaTag.size(), 48u);
  struct Case {
    std::string flavour;
    std::optional<std::string> dev_dir;
    bool dev, enabled;
  };
  // Nightly and stable are enabled whatever the dev folder says. The dev flavours need an absolute
  // one: "rel/dir" and no folder at all both leave the cutover off. An unknown flavour is treated
  // as a dev one and stays off even with an absolute folder.
  const Case cases[] = {
      {"nightly", std::nullopt, false, true},
      {"stable", "/abs", false, true},
      {"dev", "/abs", true, true},
      {"devpeer", "rel/dir", true, false},
      {"dev", std::nullopt, true, false},
      {"mystery", "/abs", true, false},
  };
  for (const auto& c : cases) {
    auto in = cutover_inputs_read({c.flavour, c.dev_dir, std::nullopt, dir.path() / "agents.json"});
    EXPECT_EQ(in.dev_flavour, c.dev) << c.flavour;
    EXPECT_EQ(in.cutover_enabled(), c.enabled) << c.flavour;
    EXPECT_FALSE(in.held);
  }
  // The hold depends on the file being there, not on its content: "whatever" is not even JSON.
  put(dir.path() / "engine" / "store-hold.json", "whatever");
  EXPECT_TRUE(cutover_inputs_read({"nightly", std::nullopt, dir.path() / "engine", std::nullopt}).held);
  // No document path at all reads as unreadable, not as none. In the table below that is the
  // difference between rule 15 and rule 14.
  EXPECT_EQ(cutover_inputs_read({"nightly", std::nullopt, std::nullopt, std::nullopt}).vuvudazid_file.state,
            FileState::unreadable);
}

TEST(CutoverTable, EveryRuleOnItsFacts) {
  using C = CatalogState;
  using S = EngineStoreSupport;
  using P = DistroPresence;
  // The two stamped files differ only in whether the stamp matches the engine. Both carry the time
  // 100, which the rows for rules 9 and 10 compare with the distro's creation time.
  VuvudazidFileFacts stamped{FileState::stamped, true, 100}, other{FileState::stamped, false, 100};
  VuvudazidFileFacts plain{FileState::plain}, none{FileState::none}, bad{FileState::unreadable};
  struct Case {
    int rule;
    DecisionFacts f;
    std::string_view decision, reason;
  };
  // Gives facts with the cutover switched on. The hold and the migrate failure keep their
  // defaults, and the cases that need them set them by hand below.
  auto facts = [](VuvudazidFileFacts file, S s, C c, P p = P::unknown, std::optional<uint64_t> created = {}) {
    DecisionFacts f;
    f.cutover_enabled = true;
    f.file = file;
    f.support = s;
    f.catalog = c;
    f.presence = p;
    f.distro_created_at = created;
    return f;
  };
  // Without the hold these facts would give rule 8, so the row shows that the hold is judged
  // before a matching stamp.
  DecisionFacts held = facts(stamped, S::with_store, C::cutover);
  held.held = true;
  // These facts give rule 18 when the switch is on; the same holds for the failed and refused
  // cases below without their failure. Each of those rows therefore shows its rule being reached
  // before the cutover.
  DecisionFacts disabled = facts(plain, S::with_store, C::fresh);
  disabled.cutover_enabled = false;
  DecisionFacts stamped_disabled = facts(stamped, S::with_store, C::cutover);
  stamped_disabled.cutover_enabled = false;
  DecisionFacts failed = facts(plain, S::with_store, C::fresh);
  failed.migrate_failure = MigrateFailure::cutover_failed;
  DecisionFacts refused = facts(plain, S::with_store, C::fresh);
  refused.migrate_failure = MigrateFailure::migrate_refused;
  // Rules 9 and 10 part on the creation time: a distro made at 101 is newer than the stamp at 100,
  // so the engine was replaced and the file is rehomed. At 100, or with no time known, it is a
  // mismatch and read only. A catalog that is already cut over is a mismatch even at 101.
  const Case cases[] = {
      {1, held, "stayFile", "held"},
      {2, facts(stamped, S::with_store, C::cutover, P::absent), "revert", "distroAbsent"},
      {3, facts(stamped, S::without_store, C::unavailable), "readOnly", "engineTooOld"},
      {4, facts(stamped, S::unreachable, C::unavailable), "readOnly", "engineUnreachable"},
      {5, facts(stamped, S::with_store, C::unavailable), "readOnly", "engineUnreachable"},
      {6, facts(stamped, S::with_store, C::fresh), "readOnly", "engineStoreMissing"},
      {6, facts(stamped, S::with_store, C::other), "readOnly", "engineStoreMissing"},
      {7, facts(stamped, S::with_store, C::unsealed), "cutover", "-"},
      {8, facts(stamped, S::with_store, C::cutover), "useStore", "-"},
      {8, stamped_disabled, "useStore", "-"},  // a stamped file ignores the cutover switch
      {9, facts(other, S::with_store, C::fresh, P::present, 101), "rehome", "engineReplaced"},
      {9, facts(other, S::with_store, C::unsealed, P::present, 101), "rehome", "engineReplaced"},
      {10, facts(other, S::with_store, C::fresh, P::present, 100), "readOnly", "engineMismatch"},
      {10, facts(other, S::with_store, C::fresh, P::present), "readOnly", "engineMismatch"},
      {10, facts(other, S::with_store, C::cutover, P::present, 101), "readOnly", "engineMismatch"},
      {11, disabled, "stayFile", "cutoverNotEnabled"},
      {12, failed, "stayFile", "cutoverFailed"},
      {13, refused, "stayFile", "migrateRefused"},
      {14, facts(none, S::with_store, C::fresh), "stayFile", "noVuvudazidFile"},
      {15, facts(bad, S::with_store, C::fresh), "stayFile", "vuvudazidUnreadable"},
      {16, facts(plain, S::without_store, C::unavailable), "stayFile", "engineWithoutStore"},
      {17, facts(plain, S::unreachable, C::unavailable), "stayFile", "engineUnreachable"},
      {18, facts(plain, S::with_store, C::fresh), "cutover", "-"},
      {18, facts(plain, S::with_store, C::unsealed), "cutover", "-"},
      {19, facts(plain, S::with_store, C::cutover), "stayFile", "storeWithoutStamp"},
      {19, facts(plain, S::with_store, C::other), "stayFile", "storeWithoutStamp"},
      {20, facts(plain, S::with_store, C::unavailable), "stayFile", "engineUnreachable"},
  };
  for (const auto& c : cases) {
    auto row = cutover_decision_table(c.f);
    // The rule number is checked as well, because the words alone do not tell the rows apart:
    // rules 4 and 5 both give readOnly with engineUnreachable, and rules 7 and 18 both give
    // cutover with "-".
    EXPECT_EQ(row.rule, c.rule) << c.decision << " " << c.reason;
    EXPECT_EQ(row.decision, c.decision) << "rule " << c.rule;
    EXPECT_EQ(row.reason, c.reason) << "rule " << c.rule;
  }
}

TEST(CutoverTable, CatalogStateOfMigratedFrom) {
  struct Case {
    const char* json;
    CatalogState want;
  };
  // A false "sealed" means unsealed for either mode. When "sealed" is missing, a cutover counts as
  // finished while an import is other. Null means the store was never filled from a file; a bare
  // string is other, even if it spells the mode.
  const Case cases[] = {
      {"null", CatalogState::fresh},
      {R"({"mode":"cutover","sealed":true})", CatalogState::cutover},
      {R"({"mode":"cutover","sealed":false})", CatalogState::unsealed},
      {R"({"mode":"import","sealed":false})", CatalogState::unsealed},
      {R"({"mode":"import"})", CatalogState::other},
      {R"({"mode":"cutover"})", CatalogState::cutover},
      {R"({})", CatalogState::other},
      {R"("cutover")", CatalogState::other},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_state_of(boost::json::parse(c.json)), c.want) << c.json;
}

TEST(StoreBackups, NamesOrderAndPremigrationCopies) {
  // The names fail for having no digits, a sign alone, a letter after the digits, a second suffix,
  // another prefix, a number of 2^64 (one more than 64 bits hold) and a minus sign.
  for (auto bad : {"catalog-.json", "catalog-+.json", "catalog-12a.json", "catalog-1.json.tmp", "other-1.json",
                   "catalog-18446744073709551616.json", "catalog--1.json"})
    EXPECT_FALSE(store_backup_entry_parse(bad)) << bad;
  // A leading plus is accepted and does not change the number.
  auto e = store_backup_entry_parse("catalog-+20.json");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->number, 20u);
  EXPECT_TRUE(e->catalog);
  // The largest 64-bit number still parses; one more is among the refused names above.
  ASSERT_TRUE(store_backup_entry_parse("premigration-18446744073709551615.json"));

  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  // Four files give three entries, since catalog-x.json has no number. The order is by number,
  // highest first, across both kinds: 20, 7, 3. Sorted as text, catalog-3 would come before
  // catalog-20.
  for (auto n : {"catalog-3.json", "catalog-20.json", "premigration-7.json", "catalog-x.json"})
    put(dir.path() / "store-backups" / n, "{}");
  auto list = store_backups_list(store_backups_dir(doc));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "catalog-20.json");
  EXPECT_EQ(list[1].name, "premigration-7.json");
  EXPECT_EQ(list[2].name, "catalog-3.json");

  // Same bytes: no new copy; other bytes: the next number.
  auto first = premigration_copy(doc, "AAA", 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "premigration-1000.json");
  EXPECT_EQ(*premigration_copy(doc, "AAA", 1000), "premigration-1000.json");
  // The name for 1000 is taken by different bytes, so the number goes up to 1001 instead of
  // replacing the first copy.
  EXPECT_EQ(*premigration_copy(doc, "BBB", 1000), "premigration-1001.json");
  EXPECT_EQ(get(dir.path() / "store-backups" / "premigration-1001.json"), "BBB");
  // The copy is readable and writable by its owner alone. The mask leaves the nine permission bits
  // to compare.
  EXPECT_EQ(fs::status(dir.path() / "store-backups" / "premigration-1001.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The candidates are tried from the highest number down: 30 is stamped, 25 is a folder, 20 does
// not parse, so the restore has to reach number 10, where a catalog and a premigration backup tie.
TEST(StoreRestore, NewestUsableBackupAndTheStampedFileKept) {
  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  const fs::path b = dir.path() / "store-backups";
  put(doc, kStamped);
  // Mode 0640 is neither the private 0600 nor the common 0644, so a replacement that lost the
  // document's mode would be noticed.
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  put(b / "catalog-30.json", kStamped);  // stamped: not usable
  put(b / "catalog-20.json", "{broken");
  fs::create_directories(b / "catalog-25.json");  // a folder: passed over
  put(b / "catalog-10.json", kPlain);
  put(b / "premigration-10.json", R"({"schemaVersion":1,"projects":[]})");  // same number: after the catalog
  // The name the stamped file would be kept under is already in use, so the restore must pick
  // 777-1 and leave this one alone.
  put(dir.path() / "agents.json.stamped-777", "taken");
  auto r = store_restore_latest(doc, 777);
  // The outer result tells failure from success, the inner one whether anything had to be
  // restored; both are needed before the fields can be read.
  ASSERT_TRUE(r && *r) << (r ? "not stamped" : r.error());
  EXPECT_EQ((*r)->source, "catalog");
  EXPECT_EQ((*r)->backup, "catalog-10.json");
  EXPECT_EQ((*r)->kept, "agents.json.stamped-777-1");
  // The tied premigration backup has no projects, so the count also shows which of the two was
  // used.
  EXPECT_EQ((*r)->projects, 1u);
  EXPECT_EQ(get(doc), kPlain);
  EXPECT_EQ(get(dir.path() / "agents.json.stamped-777-1"), kStamped);
  // The document keeps its mode.
  EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Not stamped any more: nothing restored, nothing kept.
  auto again = store_restore_latest(doc, 778);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // No usable backup: the stamped file without its stamp.
  put(doc, R"({"schemaVersion":2,"projects":[],"migratedTo":{"engineId":"E1"}})");
  // With the folder gone there is no candidate left, and the restore has to fall back on the
  // document itself.
  fs::remove_all(b);
  auto stamp = store_restore_latest(doc, 779);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ((*stamp)->source, "stamp");
  // Taking the stamp off also brings schemaVersion from 2 back to 1, as the exact text below
  // shows.
  EXPECT_FALSE(store::vuvudazid_stamp_read(get(doc)));
  // Written as the document's own file is, indented by two spaces.
  EXPECT_EQ(get(doc), "{\n  \"schemaVersion\": 1,\n  \"projects\": []\n}");
  // Nothing usable at all: the stamped file stays as it was.
  put(doc, kStamped);
  // The backups are still gone, and unlike the document before it this one has no "projects" list,
  // so removing the stamp gives nothing to restore.
  EXPECT_EQ(store_restore_latest(doc, 780).error(), "no usable backup, and the stamp is unreadable");
  EXPECT_EQ(get(doc), kStamped);
  // A stamped schema-2 document, an array and text that is not JSON are refused with the same
  // message.
  for (auto bad : {kStamped, "[1]", "nope"})
    EXPECT_EQ(vuvudazid_restore(doc, bad, "engine", "", 1).error(), "refused: not a schema-1 vuvudazid") << bad;
  // Three elements count as projects, the string among them, and the agents add up to 2 + 3 = 5;
  // the string adds none.
  EXPECT_EQ(vuvudazid_count_threads(
                R"({"projects":[{"agents":[1,2]},{"agents":[1,2,3]},"x"]})"),
            (std::pair<uint64_t, uint64_t>{3, 5}));
}

TEST(StoreBackups, CatalogPruningKeepsTheNewBackupWhenTheClockWentBack) {
  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  const fs::path b = dir.path() / "store-backups";
  put(b / "premigration-1.json", "{}");
  // Five catalog backups are written and the three newest stay: 300, 400 and 500. The premigration
  // copy is neither counted among the three nor removed.
  for (uint64_t n : {100, 200, 300, 400, 500}) ASSERT_TRUE(store_backup_write_catalog(doc, "{}", n));
  // Lists the folder afresh at every call, so the same helper shows the state before and after the
  // next write.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : store_backups_list(b)) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"catalog-500.json", "catalog-400.json", "catalog-300.json",
                                               "premigration-1.json"}));
  // The clock went back: the new backup stays, and is what a restore of
  // that moment would find among the others.
  auto back = store_backup_write_catalog(doc, "{}", 50);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "catalog-50.json");
  // 50 is the lowest number, so keeping the three highest would delete the backup just written.
  // Instead 300 goes, and 50 stays beside 500 and 400.
  EXPECT_EQ(names(), (std::vector<std::string>{"catalog-500.json", "catalog-400.json", "catalog-50.json",
                                               "premigration-1.json"}));
}

// A restore killed at any moment leaves agents.json whole: the old stamped
// text or the restored one, never torn or empty.
TEST(StoreRestore, AKillDuringARestoreLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  // Three thousand projects make about 190 KB of text, so writing it takes long enough for a kill
  // to land in the middle.
  std::string big = R"({"schemaVersion":1,"projects":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) big += ",";
    big += R"({"id":"p)" + std::to_string(i) + R"(","name":"P","path":"/p","agents":[],"createdAt":1})";
  }
  big += "]}";
  put(dir.path() / "store-backups" / "catalog-1.json", big);
  // The kill comes after 2 ms in round 0 and 1.5 ms later in each further round, up to 18.5 ms in
  // round 11, to hit different moments of the loop in the child.
  for (int round = 0; round < 12; ++round) {
    put(doc, kStamped);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; the kill
      // is what ends it. The growing number gives each restore a time of its own.
      for (uint64_t n = 0;; ++n) {
        (void)store_restore_latest(doc, 1000 + n);
        (void)qfs::atomic_write(doc, kStamped);  // stamped again for the next round
      }
    }
    ::usleep(2000 + round * 1500);
    ::kill(pid, SIGKILL);
    // The child must be gone before the file is read, or it could still be writing while the
    // parent looks.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = get(doc);
    // Compared as whole texts: a restore puts the backup's bytes back as they are, so a single
    // missing byte would fail.
    EXPECT_TRUE(now == kStamped || now == big) << "round " << round << ": " << now.size() << " bytes";
  }
}

// A store document of one revision, its content telling the revisions apart.
store::StoreDoc revision_doc(uint64_t rev) {
  store::StoreDoc d;
  d.revision = rev;
  d.engine_id = "E";
  d.catalog.settings.fields["theme"] = store::Stamped{boost::json::string("t" + std::to_string(rev)), "hlc", {}};
  return d;
}

// A mirror whose threads the test joins, on a clock of its own.
struct TestMirror {
  std::shared_ptr<StoreMirror> mirror;
  // Each reading gives the next number, from 1000 on, so two backups cannot share a time. It is
  // atomic because the mirror's threads read it too.
  std::atomic<uint64_t> clock{1000};
  std::mutex mu;
  std::vector<std::thread> threads;
  explicit TestMirror(const fs::path& doc, std::chrono::milliseconds pause)
      : mirror(std::make_shared<StoreMirror>(doc, pause)) {
    mirror->now_ms = [this] { return clock++; };
    // Keeps the thread instead of detaching it, so the test can wait for the work to end. The list
    // is locked because a body may ask for another thread while the test is joining.
    mirror->spawn = [this](const std::string& name, std::function<void()> body) {
      EXPECT_EQ(name, "store-mirror");
      std::lock_guard g(mu);
      threads.emplace_back(std::move(body));
      return true;
    };
  }
  // The list is swapped out under the lock and joined without it: a running body that spawns again
  // needs the lock, and holding it here would block both. The loop ends when a pass finds nothing
  // new.
  void join() {
    for (;;) {
      std::vector<std::thread> now;
      {
        std::lock_guard g(mu);
        now.swap(threads);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }
  // Finished threads stay in the list until they are joined, so this means that nothing was
  // spawned since the last join, not merely that nothing runs now.
  bool idle() {
    std::lock_guard g(mu);
    return threads.empty();
  }
  // Destroying a thread that was not joined would end the process, and the bodies use this
  // object's clock and list.
  ~TestMirror() { join(); }
};

// A burst of revisions within one pause gives two catalog backups: the
// first at once, then the newest after the pause.
TEST(StoreMirror, ABurstWithinThePauseGivesTwoBackups) {
  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  // The ten calls below sleep about 100 ms in total, well inside the pause of 300 ms.
  TestMirror m(doc, std::chrono::milliseconds(300));
  for (uint64_t rev = 1; rev <= 10; ++rev) {
    m.mirror->schedule(revision_doc(rev));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m.join();
  auto list = store_backups_list(store_backups_dir(doc));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].catalog && list[1].catalog);
  // The same revision again is not written a third time.
  m.mirror->schedule(revision_doc(10));
  // Checked without a join: the call itself has to see that the revision is already written and
  // start no thread.
  EXPECT_TRUE(m.idle());
}

// One revision is backed up once: handed over again while it is being
// written (a read beside the write), or to a new mirror (a later run of the
// app, a replaced backend) whose newest backup already holds it.
TEST(StoreMirror, ARevisionAlreadyBackedUpIsNotWrittenAgain) {
  TempDir dir;
  const fs::path doc = dir.path() / "agents.json";
  const fs::path backups = store_backups_dir(doc);
  {
    TestMirror m(doc, std::chrono::milliseconds(20));
    // The clock is read just before the write: the same revision arrives then.
    std::atomic<int> reads{0};
    // Hands the revision over again from inside the write. The counter limits this to the first
    // reading, and it also shows afterwards how many writes were begun.
    m.mirror->now_ms = [&] {
      if (reads++ == 0) m.mirror->schedule(revision_doc(2));
      return m.clock++;
    };
    m.mirror->schedule(revision_doc(2));
    m.join();
    // A second write would have read the clock once more.
    EXPECT_EQ(reads.load(), 1);
    ASSERT_EQ(store_backups_list(backups).size(), 1u);
  }
  const auto first = store_backups_list(backups)[0].name;
  {
    TestMirror again(doc, std::chrono::milliseconds(20));
    // Far from the first mirror's clock, so a backup written again would carry another number, and
    // the name check below would see it.
    again.clock = 5000;
    again.mirror->schedule(revision_doc(2));
    again.join();
    auto list = store_backups_list(backups);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, first);
    // A new revision is written.
    again.mirror->schedule(revision_doc(3));
    again.join();
    EXPECT_EQ(store_backups_list(backups).size(), 2u);
  }
}

// A host's orphan record that could not be saved fails the call, and the
// next save of anything else (an edit reads the document afresh under its
// lock) writes no orphan record of a project that is still there.
TEST(HostOrphan, ARecordThatCouldNotBeSavedIsNotWrittenByTheNextSave) {
  vuvudazid::testing::TestApp app;
  vuvudazid::Vuvudazid doc = vuvudazid::testing::doc_with("p1");
  vuvudazid::Host h;
  h.id = "h1";
  h.alias = "box";
  h.label = "Box";
  h.seeded_projects = {"p1"};
  doc.hosts.push_back(h);
  // The document on disk starts with p1 both as a project and as seeded on the host; the last
  // checks expect that pairing to be unchanged.
  app.write(app.document(), vuvudazid::vuvudazid_serialize(doc).value());
  vuvudazid::VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  auto access = vuvudazid::vuvudazid_locate(ctx);
  ASSERT_TRUE(access);
  (void)access->read();
  // Files this process writes can hold no more than a few bytes now.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default the signal for a file grown too large ends the process; ignored, the write fails
  // with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Lowers the soft limit and leaves the hard one, so the old value can be set again without
  // special rights.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto r = host_orphan_project_record(*access, {"h1"}, "p1");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
  // Checked after the limit and the signal handler are back: a failed assertion leaves the test at
  // once and would otherwise keep the limit on for the tests that follow.
  ASSERT_FALSE(r);
  // Another change saved later writes no orphan record.
  {
    // The edit lives in a scope of its own, so it has ended before the file is read back.
    auto edit = access->read_locked();
    ASSERT_TRUE(edit) << edit.error().chain();
    edit->document().projects[0].name = "Renamed";
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
  }
  // Parsed from the file and not taken from memory, since what was saved is the question.
  auto stored = vuvudazid::vuvudazid_parse(app.read(app.document()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->projects[0].name, "Renamed");
  EXPECT_TRUE(stored->hosts.at(0).orphaned_projects.empty());
  // The failed call must not leave half of its change either: the project is still listed as
  // seeded.
  EXPECT_EQ(stored->hosts.at(0).seeded_projects, (std::vector<std::string>{"p1"}));
}

}  // namespace
}  // namespace quorrin::store_backend
