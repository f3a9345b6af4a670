/*
 * Keeps a text file of process records and uses it to stop processes that outlived the engine that
 * started them. orphan_sweep reads and parses the file, hands the records to orphans_reap, then
 * stores what would not die or deletes the file. ChildLedger starts from that sweep's result and
 * rewrites the same file as children come and go. A process is matched by pid together with its
 * start time, because a pid alone may be given out again. Where a recorded process has gone,
 * ledger_members finds what it left behind through its session or group.
 */
#include "engine/fleet/ledger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

// Both sides hold the start time as ps prints it, so the texts are compared exactly. A record
// whose start was written in another form would match nothing and its process would be left
// running.
bool same_process(const ProcRow& r, const LedgerRecord& rec) { return r.pid == rec.pid && r.lstart == rec.start; }

bool in_table(const std::vector<ProcRow>& table, const LedgerRecord& rec) {
  return std::any_of(table.begin(), table.end(), [&](const ProcRow& r) { return same_process(r, rec); });
}

void log_result(std::string_view event, const SweepResult& r) {
  // A record still retained, or a ledger that could not be read, is logged as a warning; other
  // outcomes are plain information.
  bool warn = !r.retained.empty() || r.outcome == SweepWord::ledgerUnreadable;
  auto line = warn ? log::warn(event) : log::info(event);
  line.kv("reaped", r.reaped).kv("retained", static_cast<uint64_t>(r.retained.size())).kv("outcome",
                                                                                          sweep_word(r.outcome));
}

SweepWord word_of(TerminateOutcome o) {
  switch (o) {
    case TerminateOutcome::nothing: return SweepWord::nothing;
    case TerminateOutcome::sigterm: return SweepWord::sigterm;
    case TerminateOutcome::sigkill: return SweepWord::sigkill;
    case TerminateOutcome::survived: return SweepWord::survived;
    case TerminateOutcome::unreadable: return SweepWord::unreadable;
  }
  return SweepWord::nothing;
}

std::expected<void, std::error_code> write_logged(const stdfs::path& path, const std::vector<LedgerRecord>& records) {
  auto w = child_ledger_write(path, records);
  if (!w) log::warn("tillerd.child_ledger_write").kv("err", fs::error_kind_text(w.error()));
  return w;
}

}  // namespace

std::string child_ledger_name_port(uint16_t port) { return "children-" + std::to_string(port); }

std::string child_ledger_name_socket(const stdfs::path& socket_path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(socket_path, ec);
  char hex[17];
  // Sixteen hex digits and the closing zero fill the 17 bytes, and the zero padding keeps names
  // equally long. The path is normalised by text only, so "/run/x/../x/engine.sock" and
  // "/run/x/engine.sock" share a ledger, while symbolic links are not resolved. If the absolute
  // path cannot be formed, the path as given is hashed.
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(crypto::fnv1a64((ec ? socket_path : abs).lexically_normal().string())));
  return std::string("children-sock-") + hex;
}

stdfs::path child_ledger_path(const stdfs::path& engine_dir, std::string_view name) {
  return engine_dir / "runtime" / std::string(name);
}

// Tabs separate the fields because the start text itself contains spaces. The text written here
// has to stay readable by child_ledger_parse, which tells the two record forms apart by their
// field count.
std::string child_ledger_text(const std::vector<LedgerRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    out += std::to_string(r.pid);
    out += '\t';
    out += r.start;
    if (r.group) {
      out += '\t' + std::to_string(r.group->pgid) + '\t' + std::to_string(r.group->sid) + '\t' +
             std::to_string(r.group->start_ticks) + '\t' + r.group->boot;
    }
    out += '\n';
  }
  return out;
}

// One bad line refuses the whole text, so a caller never takes part of a ledger for all of it.
// Text without records gives an empty list, which is a different answer from none.
std::optional<std::vector<LedgerRecord>> child_ledger_parse(std::string_view text) {
  std::vector<LedgerRecord> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A last line without a line feed is still read; start then moves to the end of the text and
    // the loop stops.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_space(line).empty()) continue;
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
      size_t tab = line.find('\t', at);
      f.push_back(trim_unicode_space(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at)));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    // Empty fields count too: a line with a stray tab after the boot id has seven fields and is
    // refused.
    if (f.size() != 2 && f.size() != 6) return std::nullopt;
    auto pid = unsigned_decimal(f[0], UINT32_MAX);
    // Pids 0 and 1 can never name a recorded child, so they mark the text as bad.
    if (!pid || *pid < 2 || f[1].empty()) return std::nullopt;
    LedgerRecord rec{static_cast<uint32_t>(*pid), std::string(f[1])};
    if (f.size() == 6) {
      auto pgid = unsigned_decimal(f[2], UINT32_MAX);
      auto sid = unsigned_decimal(f[3], UINT32_MAX);
      auto ticks = unsigned_decimal(f[4]);
      if (!pgid || !sid || !ticks || f[5].empty()) return std::nullopt;
      rec.group = LedgerGroup{static_cast<uint32_t>(*pgid), static_cast<uint32_t>(*sid), *ticks, std::string(f[5])};
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::expected<void, std::error_code> child_ledger_write(const stdfs::path& path,
                                                        const std::vector<LedgerRecord>& records) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // The pid in the temporary name keeps two processes that write the same ledger from sharing one
  // temporary file.
  std::string tmp = path.filename().string() + ".tmp-" + std::to_string(::getpid());
  return fs::atomic_write(path, child_ledger_text(records), fs::AtomicWriteOptions{.mode = 0600, .temp_name = tmp});
}

// Must be called while the process still has its /proc entry; afterwards its session, group and
// start ticks can no longer be learned from there.
std::optional<LedgerGroup> ledger_group_of(uint32_t pid) {
  auto st = procstat_read(pid);
  auto boot = procstat_boot_id();
  if (!st || !boot) return std::nullopt;
  return LedgerGroup{st->pgid, st->sid, st->start_ticks, std::move(*boot)};
}

std::vector<ProcStat> ledger_members(const LedgerRecord& rec, const std::vector<ProcStat>& scan,
                                     std::string_view boot) {
  // Start ticks count from boot, so they can be compared only within the same boot. After a
  // restart the recorded ids say nothing about the processes that carry them now.
  if (!rec.group || rec.group->boot != boot) return {};
  const LedgerGroup& g = *rec.group;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint32_t own_group = static_cast<uint32_t>(::getpgrp());
  const uint32_t own_session = static_cast<uint32_t>(::getsid(0));
  // Only a session or group the recorded process led is its own to sweep,
  // and never the one this process lives in.
  const bool by_session = g.sid == rec.pid && g.sid != own_session;
  // The session is preferred because it also covers members that moved to groups of their own. For
  // pid 500 with sid 500 the session is used; with sid 300 and pgid 500 the group is; with sid 300
  // and pgid 400 neither was led by it and nothing is returned.
  const bool by_group = !by_session && g.pgid == rec.pid && g.pgid != own_group;
  if (!by_session && !by_group) return {};
  // While a session or group has members its id stays taken as a pid; a
  // process that has that pid now, other than the recorded one, means the
  // id was given out again and what carries it is someone else's.
  for (const auto& e : scan)
    if (e.pid == rec.pid && e.start_ticks != g.start_ticks) return {};
  std::vector<ProcStat> out;
  for (const auto& e : scan) {
    // The recorded process is left out because only what it left behind is wanted. The test on the
    // own group holds for session matches too, so this process's group is spared whichever way the
    // members were found.
    if (e.pid < 2 || e.pid == self || e.pid == rec.pid || e.state == 'Z' || e.pgid == own_group) continue;
    if (by_session ? e.sid != g.sid : e.pgid != g.pgid) continue;
    // What the recorded process left cannot be older than it. An equal tick is accepted, since a
    // child may start within the same clock tick as its parent.
    if (e.start_ticks < g.start_ticks) continue;
    out.push_back(e);
  }
  return out;
}

std::string_view sweep_word(SweepWord w) {
  switch (w) {
    case SweepWord::nothing: return "nothing";
    case SweepWord::sigterm: return "sigterm";
    case SweepWord::sigkill: return "sigkill";
    case SweepWord::survived: return "survived";
    case SweepWord::unreadable: return "unreadable";
    case SweepWord::ledgerUnreadable: return "ledgerUnreadable";
  }
  return "nothing";
}

// A process table that cannot be read gives the same empty answer as pids without descendants.
std::vector<ProcRow> descendants_of_pids(const std::vector<uint32_t>& pids, const ProbeLimits& limits) {
  auto table = proctree_table_live(limits);
  if (!table) return {};
  return proc_descendants(pids, *table);
}

// Works in three stages: collect the rows to stop from one ps table, stop them, then list again to
// see which records still have something running. Each record is judged on its own process or on
// the members it left, so one survivor keeps only the records it belongs to.
SweepResult orphans_reap(const std::vector<LedgerRecord>& records, const OrphanTimings& t) {
  SweepResult res;
  // Zombies are dead already: only live processes are matched and counted.
  // A listing without a single row (ps always lists itself) is no table:
  // the records are kept rather than taken for gone.
  auto table = proctree_table_live(t.probe);
  if (!table || table->empty()) {
    res.retained = records;
    res.outcome = SweepWord::unreadable;
    return res;
  }
  std::vector<ProcRow> kill_set;
  std::vector<uint32_t> matched;
  for (const auto& r : *table) {
    if (std::any_of(records.begin(), records.end(), [&](const LedgerRecord& rec) { return same_process(r, rec); })) {
      kill_set.push_back(r);
      matched.push_back(r.pid);
    }
  }
  // Descendants must be found before anything is signalled, because children of a dead parent get
  // a new parent and can no longer be traced from the recorded pid.
  for (auto& d : proc_descendants(matched, *table)) kill_set.push_back(std::move(d));
  // The members a gone process left in its session or group. They are
  // read from /proc after the ps table, so a pid that changed hands in
  // between keeps the table's start text and is never signalled as the
  // newcomer.
  std::map<uint32_t, std::vector<ProcRow>> members_of;  // record pid → members
  auto scan = procstat_scan();
  auto boot = procstat_boot_id();
  if (scan && boot) {
    std::set<uint32_t> taken;
    for (const auto& r : kill_set) taken.insert(r.pid);
    for (const auto& rec : records) {
      // A recorded process that still runs is already covered through its descendants; the session
      // lookup is for those that have gone.
      if (in_table(*table, rec)) continue;
      for (const auto& m : ledger_members(rec, *scan, *boot)) {
        auto row = std::find_if(table->begin(), table->end(), [&](const ProcRow& r) { return r.pid == m.pid; });
        // A member must appear in both listings with the same group. One that started after the ps
        // table was taken has no row to claim and is passed over.
        if (row == table->end() || row->pgid != m.pgid) continue;
        members_of[rec.pid].push_back(*row);
        // Two records may lead to the same member. It is then stopped and counted once, but noted
        // under both, so both are retained if it survives.
        if (taken.insert(row->pid).second) kill_set.push_back(*row);
      }
    }
  }
  // Nothing recorded runs and nothing was left behind, so the result retains no record and the
  // caller may drop them all.
  if (kill_set.empty()) return res;
  TerminateReport rep = proc_terminate_claimed(kill_set, t.grace, false, t.probe);
  auto after = proctree_table_live(t.probe);
  // If the second listing fails, the first one stands in. Everything to be stopped is still in it,
  // so the records concerned are kept for another try instead of being taken for dead.
  const std::vector<ProcRow>& seen = after && !after->empty() ? *after : *table;
  auto member_left = [&](const LedgerRecord& rec) {
    auto it = members_of.find(rec.pid);
    if (it == members_of.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const ProcRow& m) {
      return std::any_of(seen.begin(), seen.end(), [&](const ProcRow& r) { return r.same_process(m); });
    });
  };
  for (const auto& rec : records)
    if (in_table(seen, rec) || member_left(rec)) res.retained.push_back(rec);
  // Rows are counted against records: with three rows to stop and one record retained, reaped is
  // 2. One row can keep several records, so the difference is held at 0 to stop the unsigned value
  // from wrapping.
  res.reaped = kill_set.size() > res.retained.size() ? kill_set.size() - res.retained.size() : 0;
  res.outcome = word_of(rep.outcome);
  return res;
}

SweepResult orphan_sweep(const stdfs::path& ledger_path, const OrphanTimings& t) {
  std::error_code ec;
  // Only a file known to be absent ends here, without a log line. If the check itself fails, the
  // read below decides.
  if (!stdfs::exists(ledger_path, ec) && !ec) return {};
  auto text = fs::read_file(ledger_path);
  std::optional<std::vector<LedgerRecord>> records;
  if (text) records = child_ledger_parse(*text);
  // A failed read and a refused parse are treated alike: no process is signalled and the file is
  // left untouched.
  if (!records) {
    SweepResult bad;
    bad.outcome = SweepWord::ledgerUnreadable;
    log_result("tillerd.orphan_sweep", bad);
    return bad;
  }
  SweepResult r = orphans_reap(*records, t);
  if (!r.retained.empty()) {
    (void)write_logged(ledger_path, r.retained);
  } else {
    ::unlink(ledger_path.c_str());
  }
  log_result("tillerd.orphan_sweep", r);
  return r;
}

// ---- The running engine's ledger

std::vector<LedgerRecord> ChildLedger::records() const {
  std::lock_guard lk(mu_);
  std::vector<LedgerRecord> out = retained_;
  for (const auto& [pid, rec] : children_) out.push_back(rec);
  for (const auto& [pid, rec] : ended_) out.push_back(rec);
  return out;
}

void ChildLedger::store_locked() {
  if (keep_unreadable_) {
    // The file the sweep could not read stays for someone to look at: moved
    // aside before this engine writes its own, never overwritten.
    keep_unreadable_ = false;
    std::error_code ec;
    if (stdfs::exists(path_, ec)) {
      if (auto q = fs::quarantine(path_, ".unreadable-" + std::to_string(time::unix_ms_now())); q) {
        log::warn("tillerd.child_ledger_aside").kv("path", q->string());
      }
    }
  }
  std::vector<LedgerRecord> all = retained_;
  for (const auto& [pid, rec] : children_) all.push_back(rec);
  for (const auto& [pid, rec] : ended_) all.push_back(rec);
  (void)write_logged(path_, all);
}

void ChildLedger::child_started(uint32_t pid, std::string start) { child_started(LedgerRecord{pid, std::move(start)}); }

void ChildLedger::child_started(LedgerRecord rec) {
  std::lock_guard lk(mu_);
  // A new child with this pid replaces a record kept for an ended one, so a pid is never in both
  // maps.
  ended_.erase(rec.pid);
  const uint32_t pid = rec.pid;
  children_[pid] = std::move(rec);
  store_locked();
}

namespace {

// The members of each record, from one /proc scan; empty when /proc cannot
// be read (the records are then not kept for their members).
std::vector<size_t> member_counts(const std::vector<LedgerRecord>& recs) {
  std::vector<size_t> out(recs.size(), 0);
  // Records without a group can have no members, so the scan of /proc is skipped when none has
  // one.
  if (std::none_of(recs.begin(), recs.end(), [](const LedgerRecord& r) { return r.group.has_value(); })) return out;
  auto scan = procstat_scan();
  auto boot = procstat_boot_id();
  if (!scan || !boot) return out;
  for (size_t i = 0; i < recs.size(); ++i) out[i] = ledger_members(recs[i], *scan, *boot).size();
  return out;
}

}  // namespace

// The record is copied under the lock, the scan runs without it so that other calls are not held
// up, and the change is made under the lock again.
void ChildLedger::child_ended(uint32_t pid) {
  std::optional<LedgerRecord> rec;
  {
    std::lock_guard lk(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    rec = it->second;
  }
  size_t members = member_counts({*rec})[0];
  std::lock_guard lk(mu_);
  auto it = children_.find(pid);
  // During the scan the pid may have been removed or registered for a new child. Only the very
  // record that was examined may be taken out.
  if (it == children_.end() || it->second != *rec) return;
  // The record is moved out before the erase below, which destroys the map entry the iterator
  // points at.
  if (members > 0) ended_[pid] = std::move(it->second);
  children_.erase(it);
  store_locked();
}

// Follows the same copy, scan and recheck order as child_ended, with one /proc scan for all
// candidates. Ended children are candidates too, since their members may have gone since the last
// call.
void ChildLedger::prune(const std::vector<uint32_t>& live_pids) {
  std::vector<LedgerRecord> gone;
  {
    std::lock_guard lk(mu_);
    for (const auto& [pid, rec] : children_)
      if (std::find(live_pids.begin(), live_pids.end(), pid) == live_pids.end()) gone.push_back(rec);
    for (const auto& [pid, rec] : ended_) gone.push_back(rec);
  }
  std::vector<size_t> members = member_counts(gone);
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (size_t i = 0; i < gone.size(); ++i) {
    const LedgerRecord& rec = gone[i];
    auto c = children_.find(rec.pid);
    if (c != children_.end() && c->second == rec) {
      // A child that left members moves to the ended map. It counts as a change although its
      // record stays, so the file is rewritten.
      if (members[i] > 0) ended_[rec.pid] = rec;
      children_.erase(c);
      ++n;
    } else if (auto e = ended_.find(rec.pid); e != ended_.end() && e->second == rec && members[i] == 0) {
      ended_.erase(e);
      ++n;
    }
  }
  std::error_code ec;
  // Checking for the file restores a ledger that was deleted while the engine runs, even when no
  // record changed.
  if (n > 0 || !stdfs::exists(path_, ec)) store_locked();
}

bool ChildLedger::has_retained() const {
  std::lock_guard lk(mu_);
  return !retained_.empty();
}

// The reaping can wait out the whole grace time, so it works on a copy without the lock and
// children can be registered meanwhile.
void ChildLedger::orphan_retry() {
  std::vector<LedgerRecord> before;
  {
    std::lock_guard lk(mu_);
    before = retained_;
  }
  if (before.empty()) return;
  SweepResult r = orphans_reap(before, timings_);
  std::lock_guard lk(mu_);
  // When the process table cannot be read, orphans_reap returns all records, so such a retry also
  // ends here without a write or a log line.
  if (r.retained == retained_) return;
  retained_ = r.retained;
  store_locked();
  log_result("tillerd.orphan_retry", r);
}

}  // namespace quorrin::fleet
