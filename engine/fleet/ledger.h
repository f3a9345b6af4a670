// The child ledger: the harness processes an engine is responsible for,
// by pid and start time, in a file that outlives the engine. An engine that
// dies without stopping its children (a crash, SIGKILL) leaves them named
// there; the next engine on the same engine folder and listen endpoint
// stops the ones that are still the same processes (and what they started),
// keeps only those that would not die, and tries those again later. A live
// process whose pid matches a record but whose start time differs is never
// signalled.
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

#include "engine/fleet/proctree.h"
#include "engine/fleet/terminate.h"

namespace quorrin::fleet {

namespace stdfs = std::filesystem;

struct LedgerRecord {
  uint32_t pid = 0;
  std::string start;  // the start time exactly as ps prints it
  bool operator==(const LedgerRecord&) const = default;
};

// "children-7421" for a loopback port; for a unix socket "children-sock-"
// and a hash of its absolute path, so engines on other sockets of the same
// folder keep ledgers of their own.
std::string child_ledger_name_port(uint16_t port);
std::string child_ledger_name_socket(const stdfs::path& socket_path);
// <engine dir>/runtime/<name>.
stdfs::path child_ledger_path(const stdfs::path& engine_dir, std::string_view name);

// One "pid\tstart\n" line per record.
std::string child_ledger_text(const std::vector<LedgerRecord>& records);
// None when a line has no tab, a pid that is not a u32 decimal (one "+"
// allowed), a pid of 0 or 1, or an empty start time. Blank lines are
// skipped, "\r\n" accepted, both fields trimmed.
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

// The processes below the given pids at any depth, in table order.
std::vector<ProcRow> process_descendants(const std::vector<uint32_t>& pids, const std::vector<ProcRow>& table);
std::vector<ProcRow> descendants_of_pids(const std::vector<uint32_t>& pids, const ProbeLimits& limits = {});

// Stops the recorded processes still running as the same process, and all
// their descendants; the records whose process is still there afterwards
// are retained. Logs nothing. Blocks.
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
  void child_ended(uint32_t pid);
  // Drops the children not among the live pids; writes when something was
  // dropped, or when the file is missing.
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
  std::map<uint32_t, std::string> children_;
  OrphanTimings timings_;
  bool keep_unreadable_ = false;
};

}  // namespace quorrin::fleet
