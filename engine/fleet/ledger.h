// The child ledger: the harness processes an engine is responsible for,
// by pid and start time, in a file that outlives the engine. An engine that
// dies without stopping its children (a crash, SIGKILL) leaves them named
// there; the next engine on the same engine folder and listen endpoint
// stops the ones that are still the same processes (and what they started),
// keeps only those that would not die, and tries those again later. A live
// process whose pid matches a record but whose start time differs is never
// signalled. A harness leads a session of its own, so what it started and
// left behind (a background tool) is still found when it has gone: its record
// stays while its session or group holds a process, and the sweep stops
// those members too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/fleet/procstat.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/terminate.h"

namespace quorrin::fleet {

namespace stdfs = std::filesystem;

// The group and session a recorded process led or joined, and its start in
// clock ticks of the boot named, so the processes left in them can be told
// from strangers that got the same ids later.
struct LedgerGroup {
  uint32_t pgid = 0;
  uint32_t sid = 0;
  uint64_t start_ticks = 0;
  std::string boot;
  bool operator==(const LedgerGroup&) const = default;
};

struct LedgerRecord {
  uint32_t pid = 0;
  std::string start;  // the start time exactly as ps prints it
  std::optional<LedgerGroup> group = std::nullopt;
  bool operator==(const LedgerRecord&) const = default;
};

// The group record of a running process (its /proc entry and this boot's
// id); none when either cannot be read.
std::optional<LedgerGroup> ledger_group_of(uint32_t pid);

// The processes still in the session (or, when it led no session, the
// group) a record's process led, once that process has gone: in the same
// session or group as recorded, started at or after it in the same boot,
// never a zombie, pid 0 or 1, the caller itself or a process of its own group
// or session. None at all when the record carries no group, led neither,
// or its pid is now another process's (the group or session id is then
// that process's).
std::vector<ProcStat> ledger_members(const LedgerRecord& rec, const std::vector<ProcStat>& scan,
                                     std::string_view boot);

// "children-7421" for a loopback port; for a unix socket "children-sock-"
// and a hash of its absolute path, so engines on other sockets of the same
// folder keep ledgers of their own.
std::string child_ledger_name_port(uint16_t port);
std::string child_ledger_name_socket(const stdfs::path& socket_path);
// <engine dir>/runtime/<name>.
stdfs::path child_ledger_path(const stdfs::path& engine_dir, std::string_view name);

// One "pid\tstart\n" line per record, "pid\tstart\tpgid\tsid\tticks\tboot\n"
// for one with a group.
std::string child_ledger_text(const std::vector<LedgerRecord>& records);
// None when a line has no tab, a pid that is not a u32 decimal (one "+"
// allowed), a pid of 0 or 1, or an empty start time, or a group part that
// is not three decimals and a boot id. Blank lines are skipped, "\r\n"
// accepted, fields trimmed.
std::optional<std::vector<LedgerRecord>> child_ledger_parse(std::string_view text);
// Atomic replacement (temporary file, rename); the folder is created first.
std::expected<void, std::error_code> child_ledger_write(const stdfs::path& path,
                                                        const std::vector<LedgerRecord>& records);

enum class SweepWord : uint8_t { nothing, sigterm, sigkill, survived, unreadable, ledgerUnreadable };
std::string_view sweep_word(SweepWord w);

struct SweepResult {
  uint64_t reaped = 0;
  std::vector<LedgerRecord> retained;
  SweepWord outcome = SweepWord::nothing;
};

struct OrphanTimings {
  std::chrono::nanoseconds grace = std::chrono::seconds(2);  // after SIGTERM
  ProbeLimits probe;
};

// The processes below the given pids (`proc_descendants`) in the live table.
std::vector<ProcRow> descendants_of_pids(const std::vector<uint32_t>& pids, const ProbeLimits& limits = {});

// Stops the recorded processes still running as the same process, and all
// their descendants, and the members left in the session or group of each
// recorded process that has gone (ledger_members); the records whose
// process or one of whose members is still there afterwards are retained.
// Logs nothing. Blocks.
SweepResult orphans_reap(const std::vector<LedgerRecord>& records, const OrphanTimings& t = {});

// The start-up sweep of a ledger file: reap, rewrite the ledger with the
// retained records (or delete it when none is), and log tillerd.orphan_sweep.
SweepResult orphan_sweep(const stdfs::path& ledger_path, const OrphanTimings& t = {});

// The ledger of a running engine: the retained orphans of its sweep and the
// children it started itself (pid → start time). Every change rewrites the
// file under the ledger's lock, so the writes of one engine never interleave.
class ChildLedger {
 public:
  // `sweep` is what the start-up sweep of the same file found; an unreadable
  // ledger is moved aside at the first write.
  ChildLedger(stdfs::path path, const SweepResult& sweep, OrphanTimings t = {})
      : path_(std::move(path)),
        retained_(sweep.retained),
        timings_(t),
        keep_unreadable_(sweep.outcome == SweepWord::ledgerUnreadable) {}
  const stdfs::path& path() const { return path_; }

  void child_started(uint32_t pid, std::string start);
  void child_started(LedgerRecord rec);
  // A child whose session or group still holds members stays recorded
  // until they have gone too. Blocks.
  void child_ended(uint32_t pid);
  // Drops the children not among the live pids (but for those with members
  // left) and the ended children whose members have gone; writes when
  // something was dropped, or when the file is missing. Blocks.
  void prune(const std::vector<uint32_t>& live_pids);
  bool has_retained() const;
  // The reaper's retry of the retained orphans: when the retained list
  // changed, the file is rewritten and tillerd.orphan_retry logged. Blocks.
  void orphan_retry();

  std::vector<LedgerRecord> records() const;

 private:
  void store_locked();  // WARN tillerd.child_ledger_write on failure
  stdfs::path path_;
  mutable std::mutex mu_;
  std::vector<LedgerRecord> retained_;
  std::map<uint32_t, LedgerRecord> children_;
  // Children that ended while their session or group held members.
  std::map<uint32_t, LedgerRecord> ended_;
  OrphanTimings timings_;
  bool keep_unreadable_ = false;
};

}  // namespace quorrin::fleet
