#include "engine/fleet/ledger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

bool same_process(const ProcRow& r, const LedgerRecord& rec) { return r.pid == rec.pid && r.lstart == rec.start; }

bool in_table(const std::vector<ProcRow>& table, const LedgerRecord& rec) {
  return std::any_of(table.begin(), table.end(), [&](const ProcRow& r) { return same_process(r, rec); });
}

void log_result(std::string_view event, const SweepResult& r) {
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
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(crypto::fnv1a64((ec ? socket_path : abs).lexically_normal().string())));
  return std::string("children-sock-") + hex;
}

stdfs::path child_ledger_path(const stdfs::path& engine_dir, std::string_view name) {
  return engine_dir / "runtime" / std::string(name);
}

std::string child_ledger_text(const std::vector<LedgerRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    out += std::to_string(r.pid);
    out += '\t';
    out += r.start;
    out += '\n';
  }
  return out;
}

std::optional<std::vector<LedgerRecord>> child_ledger_parse(std::string_view text) {
  std::vector<LedgerRecord> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_space(line).empty()) continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto pid = unsigned_decimal(trim_unicode_space(line.substr(0, tab)), UINT32_MAX);
    std::string_view when = trim_unicode_space(line.substr(tab + 1));
    if (!pid || *pid < 2 || when.empty()) return std::nullopt;
    out.push_back(LedgerRecord{static_cast<uint32_t>(*pid), std::string(when)});
  }
  return out;
}

std::expected<void, std::error_code> child_ledger_write(const stdfs::path& path,
                                                        const std::vector<LedgerRecord>& records) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  std::string tmp = path.filename().string() + ".tmp-" + std::to_string(::getpid());
  return fs::atomic_write(path, child_ledger_text(records), fs::AtomicWriteOptions{.mode = 0600, .temp_name = tmp});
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

std::vector<ProcRow> process_descendants(const std::vector<uint32_t>& pids, const std::vector<ProcRow>& table) {
  std::set<uint32_t> roots(pids.begin(), pids.end());
  std::vector<ProcRow> out;
  for (auto& r : proctree_descendants_in(pids, table))
    if (!roots.count(r.pid)) out.push_back(std::move(r));
  return out;
}

std::vector<ProcRow> descendants_of_pids(const std::vector<uint32_t>& pids, const ProbeLimits& limits) {
  auto table = proctree_table_live(limits);
  if (!table) return {};
  return process_descendants(pids, *table);
}

SweepResult orphans_reap(const std::vector<LedgerRecord>& records, const OrphanTimings& t) {
  SweepResult res;
  // Zombies are dead already: only live processes are matched and counted.
  auto table = proctree_table_live(t.probe);
  if (!table) {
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
  if (kill_set.empty()) return res;
  for (auto& d : process_descendants(matched, *table)) kill_set.push_back(std::move(d));
  TerminateReport rep = proc_terminate_claimed(kill_set, t.grace, false, t.probe);
  auto after = proctree_table_live(t.probe);
  const std::vector<ProcRow>& seen = after ? *after : *table;
  for (const auto& rec : records)
    if (in_table(seen, rec)) res.retained.push_back(rec);
  res.reaped = kill_set.size() > res.retained.size() ? kill_set.size() - res.retained.size() : 0;
  res.outcome = word_of(rep.outcome);
  return res;
}

SweepResult orphan_sweep(const stdfs::path& ledger_path, const OrphanTimings& t) {
  std::error_code ec;
  if (!stdfs::exists(ledger_path, ec) && !ec) return {};
  auto text = fs::read_file(ledger_path);
  std::optional<std::vector<LedgerRecord>> records;
  if (text) records = child_ledger_parse(*text);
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
  for (const auto& [pid, start] : children_) out.push_back({pid, start});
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
  for (const auto& [pid, start] : children_) all.push_back({pid, start});
  (void)write_logged(path_, all);
}

void ChildLedger::child_started(uint32_t pid, std::string start) {
  std::lock_guard lk(mu_);
  children_[pid] = std::move(start);
  store_locked();
}

void ChildLedger::child_ended(uint32_t pid) {
  std::lock_guard lk(mu_);
  if (children_.erase(pid)) store_locked();
}

void ChildLedger::prune(const std::vector<uint32_t>& live_pids) {
  std::lock_guard lk(mu_);
  size_t n = std::erase_if(children_, [&](const auto& kv) {
    return std::find(live_pids.begin(), live_pids.end(), kv.first) == live_pids.end();
  });
  std::error_code ec;
  if (n > 0 || !stdfs::exists(path_, ec)) store_locked();
}

bool ChildLedger::has_retained() const {
  std::lock_guard lk(mu_);
  return !retained_.empty();
}

void ChildLedger::orphan_retry() {
  std::vector<LedgerRecord> before;
  {
    std::lock_guard lk(mu_);
    before = retained_;
  }
  if (before.empty()) return;
  SweepResult r = orphans_reap(before, timings_);
  std::lock_guard lk(mu_);
  if (r.retained == retained_) return;
  retained_ = r.retained;
  store_locked();
  log_result("tillerd.orphan_retry", r);
}

}  // namespace quorrin::fleet
