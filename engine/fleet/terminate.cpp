#include "engine/fleet/terminate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace quorrin::fleet {

namespace {

constexpr auto kAfterKill = std::chrono::milliseconds(500);

void signal_all(const SignalTargets& t, int sig) {
  for (uint32_t g : t.groups) (void)::kill(-static_cast<pid_t>(g), sig);
  for (uint32_t p : t.pids) (void)::kill(static_cast<pid_t>(p), sig);
}

}  // namespace

std::vector<uint32_t> signal_exclusions(const std::vector<ProcRow>& snapshot, bool single_only) {
  std::vector<uint32_t> out{static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getpgrp())};
  if (single_only)
    for (const auto& r : snapshot) out.push_back(r.pgid);
  return out;
}

SignalTargets signal_targets(const std::vector<ProcRow>& claims, const std::vector<ProcRow>& snapshot,
                             const std::vector<uint32_t>& excluded) {
  std::set<std::pair<uint32_t, std::string_view>> by_key;
  std::set<uint32_t> claimed;
  for (const auto& c : claims) {
    by_key.emplace(c.pid, c.lstart);
    claimed.insert(c.pid);
  }
  const std::set<uint32_t> excl(excluded.begin(), excluded.end());
  std::set<uint32_t> groups, pids;
  for (const auto& r : snapshot) {
    if (r.pid < 2 || !by_key.count({r.pid, std::string_view(r.lstart)})) continue;
    if (r.pgid >= 2 && claimed.count(r.pgid) && !excl.count(r.pgid))
      groups.insert(r.pgid);
    else
      pids.insert(r.pid);
  }
  return {{groups.begin(), groups.end()}, {pids.begin(), pids.end()}};
}

std::string_view terminate_outcome_word(TerminateOutcome o) {
  switch (o) {
    case TerminateOutcome::nothing: return "nothing";
    case TerminateOutcome::sigterm: return "sigterm";
    case TerminateOutcome::sigkill: return "sigkill";
    case TerminateOutcome::survived: return "survived";
    case TerminateOutcome::unreadable: return "unreadable";
  }
  return "nothing";
}

TerminateReport proc_terminate_claimed(const std::vector<ProcRow>& claims, std::chrono::nanoseconds grace,
                                       bool single_only, const ProbeLimits& limits) {
  TerminateReport rep;
  if (claims.empty()) return rep;
  auto table = proctree_snapshot(limits);
  if (!table) return {0, 0, TerminateOutcome::unreadable};
  SignalTargets t = signal_targets(claims, *table, signal_exclusions(*table, single_only));
  if (t.empty()) return rep;
  rep.groups = t.groups.size();
  rep.pids = t.pids.size();
  signal_all(t, SIGTERM);
  if (proctree_wait_gone(t.groups, t.pids, grace)) {
    rep.outcome = TerminateOutcome::sigterm;
    return rep;
  }
  table = proctree_snapshot(limits);
  if (!table) {
    rep.outcome = TerminateOutcome::unreadable;
    return rep;
  }
  t = signal_targets(claims, *table, signal_exclusions(*table, single_only));
  signal_all(t, SIGKILL);
  rep.outcome = proctree_wait_gone(t.groups, t.pids, kAfterKill) ? TerminateOutcome::sigkill
                                                                 : TerminateOutcome::survived;
  return rep;
}

std::vector<std::pair<uint32_t, std::string>> proc_rows_for_pids(const std::vector<ProcRow>& snapshot,
                                                                 const std::vector<uint32_t>& pids) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& r : snapshot)
    if (std::find(pids.begin(), pids.end(), r.pid) != pids.end()) out.emplace_back(r.pid, r.lstart);
  return out;
}

}  // namespace quorrin::fleet
