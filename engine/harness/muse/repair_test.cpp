// The journal repair on real files: what it removes and what it leaves
// byte for byte, its refusals, and the journal left untouched when a step
// fails: a read error half-way, a full or read-only file system, and the
// repair process killed after each of its steps.
#include "engine/harness/muse/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"

#ifndef MUSE_REPAIR_TESTBIN
#error "MUSE_REPAIR_TESTBIN names the test program"
#endif

namespace quorrin::muse {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Binary mode keeps "\r\n" and every other byte as stored. A file that can't be opened comes back
// as an empty string, so a missing journal or backup shows up as a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any previous content, which lets one test put its starting journal back after a repair
// has changed it.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Sorted because directory_iterator gives no order. The tests compare the whole list, so a stray
// temporary file or backup fails them.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A "tool_results_cleared" record with these cleared entries (JSON texts).
std::string cleared_record(std::string_view entries, std::string_view extra = "") {
  // `extra` lands inside the event, right after the list, so it must start with a comma. The
  // closing "}}}" ends the event, the payload and the record. Empty `entries` give "cleared":[],
  // which is what a record looks like once its sole entry is gone.
  return R"({"id":"r-clear","payload_type":"runtime.session","recorded_at":1700000000000000,"payload":{"run_id":"run-1","event":{"kind":"tool_results_cleared","cleared":[)" +
         std::string(entries) + "]" + std::string(extra) + "}}}";
}

// The tests ask for this pair, sequence 17 with call id toolu_01-A. kOther differs from it in both
// fields and has to survive.
const std::string kEntry = R"({"sequence":17,"call_id":"toolu_01-A"})";
const std::string kOther = R"({"sequence":18,"call_id":"toolu_02"})";

// A journal around one record: ordinary records, an unknown kind, a CRLF
// line and text that is no JSON, all of which must come through unchanged.
std::string journal_with(const std::string& record, bool final_newline = true) {
  std::string j =
      R"({"id":"r1","payload_type":"runtime.session","recorded_at":1,"payload":{"run_id":"run-1","event":{"kind":"started","prompt":"hi toolu_01-A"}}})"
      "\n"
      R"({"id":"r2","payload_type":"something.new","payload":{"x":  [1, 2.50, "\u00e9"]}})"
      "\r\n"
      "not json at all \"tool_results_cleared\" toolu_01-A\n";
  j += record;
  // Without the newline the record is the last, unterminated line, and the repair must not add
  // one.
  if (final_newline) j += "\n";
  return j;
}

// Each case wraps one record in the same surrounding lines and asks for the same entry. An entry
// counts only inside a "cleared" array of an event whose kind is tool_results_cleared, with an
// integer sequence and a string call id. The same words in another field or under another kind
// change nothing.
TEST(MuseRepair, RemovesTheOneEntryAndKeepsEveryOtherByte) {
  struct Case {
    std::string name, record;
    bool final_newline;
    // The record expected after the repair, not the whole journal; journal_with puts the same
    // surroundings back for the comparison. The doubled entry has none because two matches are
    // ambiguous, and the 50000 nested brackets have none because a record that can't be parsed is
    // left alone and isn't reported as an error.
    std::optional<std::string> rewritten;  // none: nothing changes
  } cases[] = {
      {"one entry among others", cleared_record(kOther + "," + kEntry + R"(,{"note":"keep"})", R"(,"more":{"b":1,"a":2})"),
       true, cleared_record(kOther + R"(,{"note":"keep"})", R"(,"more":{"b":1,"a":2})")},
      {"last line without newline", cleared_record(kEntry), false, cleared_record("")},
      {"twice in one array", cleared_record(kEntry + "," + kEntry), true, std::nullopt},
      {"other sequence", cleared_record(R"({"sequence":16,"call_id":"toolu_01-A"})"), true, std::nullopt},
      {"sequence as a string", cleared_record(R"({"sequence":"17","call_id":"toolu_01-A"})"), true, std::nullopt},
      {"call id only outside the list", cleared_record(kOther, R"(,"why":"toolu_01-A")"), true, std::nullopt},
      {"another kind", R"({"payload":{"event":{"kind":"tool_results_kept","cleared":[)" + kEntry +
                           R"(]}},"x":"\"tool_results_cleared\""})",
       true, std::nullopt},
      {"cleared not an array", R"({"payload":{"event":{"kind":"tool_results_cleared","cleared":)" + kEntry + "}}}", true,
       std::nullopt},
      {"nested past the parser's depth", cleared_record(kEntry, R"(,"x":)" + std::string(50000, '[') + std::string(50000, ']')),
       true, std::nullopt},
      {"payload_type not looked at", R"({"payload_type":"odd","payload":{"event":{"kind":"tool_results_cleared","cleared":[)" +
                                         kEntry + "]}}}",
       true, R"({"payload_type":"odd","payload":{"event":{"kind":"tool_results_cleared","cleared":[]}}})"},
  };
  for (auto& c : cases) {
    // A folder per case, so the file names listed below come from this one repair.
    TempDir dir("muse-repair");
    auto journal = dir / "session.jsonl";
    const std::string before = journal_with(c.record, c.final_newline);
    write_file(journal, before);
    auto r = muse_journal_repair_clear(journal, 17, "toolu_01-A", "1700000000123");
    // Unchanged means that nothing was written at all: the same bytes, and neither a backup nor a
    // temporary file beside the journal.
    if (!c.rewritten) {
      EXPECT_TRUE(std::holds_alternative<RepairUnchanged>(r)) << c.name;
      EXPECT_EQ(slurp(journal), before) << c.name;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"session.jsonl"}) << c.name;
      continue;
    }
    auto* w = std::get_if<RepairRewritten>(&r);
    // A failed ASSERT leaves the whole test, not just this case; going on would dereference a null
    // `w`.
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->backup, dir / "session.jsonl.vuvudazid-repair-1700000000123.bak") << c.name;
    // The backup holds the journal as it was before the repair, while the journal differs from it
    // in the one record alone.
    EXPECT_EQ(slurp(w->backup), before) << c.name;
    EXPECT_EQ(slurp(journal), journal_with(*c.rewritten, c.final_newline)) << c.name;
    // The exact list also proves that the temporary file is gone after a successful repair.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"session.jsonl", "session.jsonl.vuvudazid-repair-1700000000123.bak"}))
        << c.name;
  }
}

// Matches are counted over the whole journal, not per record. Each of the two records holds one
// match, which alone would be repaired, but the total of two makes the repair decline.
TEST(MuseRepair, MatchesInTwoRecordsChangeNothing) {
  TempDir dir("muse-repair");
  auto journal = dir / "session.jsonl";
  const std::string before = journal_with(cleared_record(kEntry) + "\n" + cleared_record(kEntry));
  write_file(journal, before);
  EXPECT_TRUE(std::holds_alternative<RepairUnchanged>(muse_journal_repair_clear(journal, 17, "toolu_01-A", "1")));
  EXPECT_EQ(slurp(journal), before);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

TEST(MuseRepair, KeepsTheJournalsModeAndNeverReusesABackupName) {
  TempDir dir("muse-repair");
  auto journal = dir / "session.jsonl";
  const std::string before = journal_with(cleared_record(kEntry));
  write_file(journal, before);
  ::chmod(journal.c_str(), 0600);
  // A backup of that name already holds an older journal: it must survive.
  write_file(dir / "session.jsonl.vuvudazid-repair-5.bak", "older");
  // The suffix "5" leads to the backup name taken above. The repair has to stop there, before the
  // journal is replaced, since going on would leave this journal without a backup of its own.
  auto r = muse_journal_repair_clear(journal, 17, "toolu_01-A", "5");
  ASSERT_TRUE(std::holds_alternative<RepairIoError>(r));
  EXPECT_EQ(std::get<RepairIoError>(r).kind, "AlreadyExists");
  EXPECT_EQ(slurp(dir / "session.jsonl.vuvudazid-repair-5.bak"), "older");
  EXPECT_EQ(slurp(journal), before);

  // A leftover temporary file is truncated and replaced; one that is a
  // symbolic link is not followed.
  write_file(dir / "session.jsonl.vuvudazid-repair.tmp", std::string(100000, 'x'));
  // The leftover is 100000 bytes, far longer than the rewritten journal. If it were opened without
  // truncation, a tail of x characters would end up in the journal.
  ASSERT_TRUE(std::holds_alternative<RepairRewritten>(muse_journal_repair_clear(journal, 17, "toolu_01-A", "6")));
  struct stat sb {};
  ASSERT_EQ(::stat(journal.c_str(), &sb), 0);
  // The mask drops the file type bits. Journal and backup must both keep 0600, or a repair would
  // open a private session to other users.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "session.jsonl.vuvudazid-repair-6.bak").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(journal), journal_with(cleared_record("")));
  EXPECT_FALSE(fs::exists(dir / "session.jsonl.vuvudazid-repair.tmp"));

  // Puts the entry back. With the repaired journal there would be no match, and the repair would
  // return unchanged without getting as far as the temporary file.
  write_file(journal, before);
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "session.jsonl.vuvudazid-repair.tmp");
  r = muse_journal_repair_clear(journal, 17, "toolu_01-A", "7");
  // The link makes the repair fail instead of writing through it: the file it points to keeps its
  // content and the journal its entry.
  ASSERT_TRUE(std::holds_alternative<RepairIoError>(r));
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  EXPECT_EQ(slurp(journal), before);
}

TEST(MuseRepair, RefusesWhatItCannotReadWhole) {
  TempDir dir("muse-repair");
  auto journal = dir / "session.jsonl";
  // Sparse: the size is set, nothing is written, nothing is read.
  write_file(journal, cleared_record(kEntry) + "\n");
  // One byte over the limit. The entry is still in the first line, so it is the size that leads to
  // the refusal and not a missing match.
  fs::resize_file(journal, kRepairLimit + 1);
  auto r = muse_journal_repair_clear(journal, 17, "toolu_01-A", "1");
  ASSERT_TRUE(std::holds_alternative<RepairIoError>(r));
  EXPECT_EQ(std::get<RepairIoError>(r).kind, "Other");
  EXPECT_EQ(std::get<RepairIoError>(r).message, "journal too large to repair");
  // Compares the size and not the content, which would mean reading half a gigabyte.
  EXPECT_EQ(fs::file_size(journal), kRepairLimit + 1);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);

  r = muse_journal_repair_clear(dir / "gone.jsonl", 17, "toolu_01-A", "1");
  ASSERT_TRUE(std::holds_alternative<RepairIoError>(r));
  EXPECT_EQ(std::get<RepairIoError>(r).kind, "NotFound");

  // A read error half-way through: nothing is written.
  const std::string before = journal_with(cleared_record(kEntry)) + std::string(20000, ' ') + "\n";
  // The padding spreads the file over several reads. The matching entry lies within the first 4096
  // bytes, so it has already been read when the error comes, and the repair must still not act on
  // it.
  write_file(journal, before);
  size_t served = 0;
  // Stands in for read(2): it hands out at most 4096 bytes per call and, once half the file is
  // served, returns -1 with errno set. The journal is a little over 20000 bytes, so with full
  // reads three calls succeed (12288 bytes) and the fourth fails.
  r = muse_journal_repair_clear(journal, 17, "toolu_01-A", "1", [&](int fd, char* buf, size_t n) -> ssize_t {
    if (served >= before.size() / 2) {
      errno = EIO;
      return -1;
    }
    ssize_t got = ::read(fd, buf, std::min<size_t>(n, 4096));
    if (got > 0) served += static_cast<size_t>(got);
    return got;
  });
  ASSERT_TRUE(std::holds_alternative<RepairIoError>(r));
  // The kind is derived from the errno that the reader left, here EIO.
  EXPECT_EQ(std::get<RepairIoError>(r).kind, "InputOutputError");
  EXPECT_EQ(slurp(journal), before);
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

// ---- as a process

test_support::ProgramRun run_testbin(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  // Puts the program's path ahead of its arguments; `env` carries the kill step when a test wants
  // one.
  args.insert(args.begin(), MUSE_REPAIR_TESTBIN);
  return test_support::run_program(std::move(args), env);
}

// Kills the repair after a named step, checks what is on disk, then runs it again without the
// kill. Up to the rename the journal must still be the old one in full, and after it the new one
// in full, with no state in between.
TEST(MuseRepairProcess, AKillAfterAnyStepLosesNothingAndARerunFinishes) {
  const std::string before = journal_with(cleared_record(kOther + "," + kEntry));
  const std::string after = journal_with(cleared_record(kOther));
  struct Case {
    std::string step;
    bool renamed;  // the journal already holds the repair
  } cases[] = {{"read", false}, {"backup", false}, {"temp_part", false}, {"temp", false}, {"rename", true}};
  for (auto& c : cases) {
    TempDir dir("muse-repair-kill");
    auto journal = dir / "session.jsonl";
    write_file(journal, before);
    auto r = run_testbin({journal.string(), "17", "toolu_01-A", "100"},
                         {{"QUORRIN_TEST_MUSE_REPAIR_KILL_AFTER", c.step}});
    // A process ended by a signal is expected as the negated signal number, which tells it apart
    // from the program's own exit codes.
    EXPECT_EQ(r.status, -SIGKILL) << c.step << ": " << r.out;
    EXPECT_EQ(slurp(journal), c.renamed ? after : before) << c.step;
    auto backup = dir / "session.jsonl.vuvudazid-repair-100.bak";
    // After "read" no backup has been made yet. From "backup" on it must be complete, because the
    // later steps rely on it.
    if (c.step != "read") {
      EXPECT_EQ(slurp(backup), before) << c.step;
    }

    // The next repair, with its own stamp, ends where an undisturbed one does.
    r = run_testbin({journal.string(), "17", "toolu_01-A", "200"});
    EXPECT_EQ(r.status, 0) << c.step;
    // When the kill came after the rename, the entry is already gone, so the second run finds no
    // match and makes no backup. In the other cases it does the whole repair.
    EXPECT_EQ(r.out, c.renamed ? "unchanged\n" : "rewritten session.jsonl.vuvudazid-repair-200.bak\n") << c.step;
    EXPECT_EQ(slurp(journal), after) << c.step;
    // A kill after "temp_part" or "temp" leaves a temporary file behind; the second run has to
    // reuse that name and rename it away.
    EXPECT_FALSE(fs::exists(dir / "session.jsonl.vuvudazid-repair.tmp")) << c.step;
  }
}

TEST(MuseRepairProcess, AFullOrReadOnlyFileSystemLeavesTheJournal) {
  TempDir dir("muse-repair-fs");
  // 40 KiB of journal: a 64 KiB file system has no room for the backup; a
  // 100 KiB one holds the backup but not the rewritten journal.
  std::string filler;
  // One such line is 82 bytes, so the loop stops at 500 lines, or 41000 bytes. The repair needs
  // room for three copies at once: the journal, the backup and the temporary file.
  while (filler.size() < 40 * 1024)
    filler += R"({"payload_type":"runtime.session","payload":{"event":{"kind":"model_completed"}}})" "\n";
  const std::string fixture = filler + cleared_record(kEntry) + "\n";
  write_file(dir / "fixture", fixture);
  struct Case {
    // `out` is everything the program prints, since the mount is gone once it ends. The file lists
    // show the clean-up too: a backup cut short by the full file system is removed, a complete one
    // stays when the rewritten journal doesn't fit, and no temporary file is left.
    std::string size, mode, out;
  } cases[] = {
      {"64k", "rw", "error kind=StorageFull message=No space left on device\njournal_same=1\nfiles=session.jsonl\n"},
      {"100k", "rw",
       "error kind=StorageFull message=No space left on device\njournal_same=1\n"
       "files=session.jsonl,session.jsonl.vuvudazid-repair-9.bak\n"},
      {"1m", "ro", "error kind=ReadOnlyFilesystem message=Read-only file system\njournal_same=1\nfiles=session.jsonl\n"},
      {"1m", "rw", "rewritten session.jsonl.vuvudazid-repair-9.bak\njournal_same=0\n"
                   "files=session.jsonl,session.jsonl.vuvudazid-repair-9.bak\n"},
  };
  for (auto& c : cases) {
    auto r = run_testbin({"--tmpfs", c.size, c.mode, (dir / "fixture").string(), "17", "toolu_01-A", "9"});
    // Mounting needs rights that some machines don't grant. That says nothing about the repair, so
    // the test is skipped, not failed.
    if (r.out == "no_mount\n") GTEST_SKIP() << "this machine lets no test mount a tmpfs";
    EXPECT_EQ(r.out, c.out) << c.size << " " << c.mode;
  }
}

}  // namespace
}  // namespace quorrin::muse
