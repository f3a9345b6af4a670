/*
 * Keeps the record of which child stands for an agent as it passes from a spawn in flight to the
 * registry, then to a release in flight, and, if its exit was not confirmed, to the unconfirmed
 * list. A spawn goes through spawn_gate, capacity_check and commit while holding a reservation; a
 * release is held by a guard whose destruction publishes the outcome. Moves between these places
 * overlap or happen under shared locks, so that a child changing place is not lost between two
 * lists. Hooks, listeners and the memory of departed agents are reached only after the registry
 * lock is released.
 */
#include "engine/registry/registry.h"

#include <algorithm>

#include "base/log/log.h"
#include "engine/registry/activity.h"
#include "engine/registry/paths.h"
#include "engine/registry/release.h"

namespace quorrin::registry {

// ---- Guards

ReleaseGuard::ReleaseGuard(std::shared_ptr<Registry> reg, AgentRef agent, ReleaseWatch watch)
    : reg_(std::move(reg)), agent_(std::move(agent)), watch_(std::move(watch)) {}

ReleaseGuard::ReleaseGuard(ReleaseGuard&& o) noexcept
    : reg_(std::move(o.reg_)), agent_(std::move(o.agent_)), watch_(std::move(o.watch_)), outcome_(o.outcome_) {}

ReleaseGuard::~ReleaseGuard() {
  // Moving a guard empties its registry pointer, so only the last holder ends the release.
  if (!reg_) return;
  // Listing the child before release_end removes the release entry leaves no gap in which
  // spawn_gate could find neither and let a second child start. An outcome given through
  // set_outcome is passed on without touching the list.
  if (outcome_ == ReleaseOutcome::unset) {
    // The task never finished: nobody saw the child exit.
    reg_->hold_releasing(agent_);
    outcome_ = ReleaseOutcome::unconfirmed;
  }
  reg_->release_end(agent_, watch_, outcome_);
}

// The defaulted move empties reg_, so a reservation handed from holder to holder is dropped once.
SpawnReservation::~SpawnReservation() {
  if (reg_) reg_->spawn_drop(agent_id_, changed_);
}

// ---- Registry

Registry::Registry(boost::asio::io_context& io_ctx, boost::asio::thread_pool& blocking, RegistryHooks hooks)
    : io(io_ctx), pool(blocking), hooks_(std::move(hooks)) {}

void Registry::owner_release(const std::string& id) {
  if (hooks_.owner_release) hooks_.owner_release(id);
}

void Registry::owner_reconcile(const std::string& id) {
  if (hooks_.owner_reconcile) hooks_.owner_reconcile(id);
}

AgentRef Registry::get_agent(std::string_view id) {
  sync::MutexLock lk(reg_mu_);
  auto it = agents_.find(std::string(id));
  return it == agents_.end() ? nullptr : it->second;
}

// The liveness test runs without the registry lock. A newer child registered in the meantime
// survives, because remove_agent compares identity, but this call still answers null.
AgentRef Registry::get_live_agent(std::string_view id) {
  AgentRef a = get_agent(id);
  if (a && !a->alive()) {
    remove_agent(a, false);
    return nullptr;
  }
  return a;
}

std::vector<AgentRef> Registry::list_agents() {
  sync::MutexLock lk(reg_mu_);
  std::vector<AgentRef> out;
  out.reserve(agents_.size());
  for (const auto& [id, a] : agents_) out.push_back(a);
  return out;
}

bool Registry::remove_agent(const AgentRef& a, bool hold) {
  bool removed = false, replaced = false;
  AgentRef gone;  // dropped after the lock
  {
    sync::MutexLock lk(reg_mu_);
    auto it = agents_.find(a->agent_id());
    if (it != agents_.end()) {
      if (it->second == a) {
        gone = std::move(it->second);
        agents_.erase(it);
        removed = true;
      } else {
        replaced = true;
      }
    }
    // Still under the registry lock: spawn_gate needs that lock too, so it cannot see the agent
    // gone from the map before it is on the unconfirmed list.
    if (hold) hold_releasing(a);
  }
  if (removed) {
    departed_remember(a);
    owner_release(a->agent_id());
    return true;
  }
  if (replaced) log::warn("tillerd.child_retire_skipped").kv("agent", a->agent_id()).kv("reason", "replaced");
  return false;
}

// Matches by id, not identity, so an older child of the same agent still counts.
bool Registry::stands_for(std::string_view id) {
  {
    sync::MutexLock lk(reg_mu_);
    if (agents_.count(std::string(id))) return true;
  }
  {
    sync::MutexLock lk(spawns_mu_);
    if (spawns_.find(id) != spawns_.end()) return true;
  }
  {
    sync::MutexLock lk(releases_mu_);
    for (const auto& r : releases_)
      if (r.agent->agent_id() == id) return true;
  }
  sync::MutexLock lk(unconfirmed_mu_);
  for (const auto& a : unconfirmed_)
    if (a->agent_id() == id) return true;
  return false;
}

void Registry::hold_releasing(const AgentRef& a) {
  sync::MutexLock lk(unconfirmed_mu_);
  // Duplicates are judged by identity; two different children of one agent may both be listed.
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), a) == unconfirmed_.end()) unconfirmed_.push_back(a);
}

void Registry::unconfirmed_remove(const AgentRef& a) {
  // The copy outlives the lock, so the erase never drops the last reference, and with it the
  // entry, while the list is locked.
  AgentRef keep = a;
  sync::MutexLock lk(unconfirmed_mu_);
  std::erase(unconfirmed_, keep);
}

std::vector<AgentRef> Registry::releasing_snapshot() {
  sync::MutexLock lk(unconfirmed_mu_);
  return unconfirmed_;
}

// Takes the earliest listed child with this id and leaves any others; null when there is none.
AgentRef Registry::take_unconfirmed(std::string_view id) {
  sync::MutexLock lk(unconfirmed_mu_);
  auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(), [&](const AgentRef& a) { return a->agent_id() == id; });
  if (it == unconfirmed_.end()) return nullptr;
  AgentRef a = std::move(*it);
  unconfirmed_.erase(it);
  return a;
}

size_t Registry::unconfirmed_count() {
  sync::MutexLock lk(unconfirmed_mu_);
  return unconfirmed_.size();
}

void Registry::departed_remember(const AgentRef& a) {
  {
    sync::MutexLock lk(kinds_mu_);
    if (auto family = child::wire_kind_family(a->child->wire)) {
      departed_kinds_.insert_or_assign(a->agent_id(), std::string(*family));
    } else {
      // A child without a kind family clears the older answer, so departed_kind does not describe
      // an earlier child.
      departed_kinds_.erase(a->agent_id());
    }
  }
  // Unlike the kind, a missing session id leaves the last remembered one in place, still available
  // for resuming.
  if (auto sid = agent_session_id(*a->child)) {
    sync::MutexLock lk(sessions_mu_);
    last_sessions_.insert_or_assign(a->agent_id(), std::move(*sid));
  }
}

std::optional<std::string> Registry::departed_kind(std::string_view id) {
  sync::MutexLock lk(kinds_mu_);
  auto it = departed_kinds_.find(id);
  if (it == departed_kinds_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Registry::session_id(std::string_view id) {
  if (AgentRef a = get_agent(id)) {
    if (auto sid = agent_session_id(*a->child)) return sid;
  }
  sync::MutexLock lk(sessions_mu_);
  auto it = last_sessions_.find(id);
  if (it == last_sessions_.end()) return std::nullopt;
  return it->second;
}

// ---- Releases

ReleaseGuard Registry::release_record_new(const AgentRef& a) {
  // The entry and the task count are raised together here and lowered together by release_end,
  // which the returned guard calls.
  auto watch = std::make_shared<ReleaseState>();
  releases_.push_back({a, watch});
  release_tasks_.fetch_add(1);
  return ReleaseGuard(shared_from_this(), a, std::move(watch));
}

void Registry::release_end(const AgentRef& a, const ReleaseWatch& watch, ReleaseOutcome outcome) {
  {
    sync::MutexLock lk(releases_mu_);
    std::erase_if(releases_, [&](const ReleaseEntry& e) { return e.agent == a; });
  }
  release_tasks_.fetch_sub(1);
  // The outcome is stored before the flag is raised, so a woken waiter reads the final value. The
  // entry has already left the list, so a waiter that tries again does not join this finished
  // release.
  watch->outcome.store(outcome);
  watch->done.raise();
  owner_reconcile(a->agent_id());
}

// Decides in one step under the registry lock whether a release starts, joins a running one, waits
// or has nothing to do. A registered child comes first, then a release in flight, then a child on
// the unconfirmed list.
Registry::BeginAny Registry::begin_any(std::string_view id, bool if_idle) {
  AgentRef removed;
  // Declared outside the lock scope because a guard's destructor takes the releases lock itself.
  std::optional<ReleaseGuard> guard;
  {
    sync::MutexLock reg(reg_mu_);
    if (!if_idle) {
      // A release waits for a spawn in flight; a release-if-idle does not.
      sync::MutexLock sp(spawns_mu_);
      if (auto it = spawns_.find(id); it != spawns_.end()) return begin::WaitForSpawn{it->second.changed};
    }
    if (auto it = agents_.find(std::string(id)); it != agents_.end()) {
      const AgentRef& a = it->second;
      // The busy test protects only a live child; a dead one is released whatever its activity
      // says.
      if (if_idle && a->alive()) {
        if (auto reason = agent_busy_reason(*a->child)) return begin::Busy{std::string(*reason)};
      }
      removed = std::move(it->second);
      agents_.erase(it);
      removed->child->releasing->store(true);
      // Recording the release before the registry lock goes means another caller finds either the
      // registered agent or a release to join.
      sync::MutexLock rel(releases_mu_);
      guard.emplace(release_record_new(removed));
    } else {
      sync::MutexLock rel(releases_mu_);
      for (const auto& e : releases_) {
        if (e.agent->agent_id() == id) return begin::Join{e.watch, e.agent->pid()};
      }
      // The child leaves the list for its new release. If the guard is dropped without an outcome,
      // its destructor lists the child again.
      if (AgentRef listed = take_unconfirmed(id)) guard.emplace(release_record_new(listed));
    }
  }
  if (removed) departed_remember(removed);
  if (!guard) return begin::NothingToRelease{};
  return begin::Start{std::move(*guard)};
}

BeginRelease Registry::begin_release(std::string_view id) {
  BeginAny b = begin_any(id, false);
  // The alternatives are moved because Start carries a guard that cannot be copied; the emptied
  // guard left behind ends nothing.
  return std::visit(
      [](auto&& v) -> BeginRelease {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, begin::Busy>) {
          return begin::NothingToRelease{};  // not asked for a busy test
        } else {
          return std::move(v);
        }
      },
      std::move(b));
}

BeginReleaseIfIdle Registry::begin_release_if_idle(std::string_view id) {
  BeginAny b = begin_any(id, true);
  return std::visit(
      [](auto&& v) -> BeginReleaseIfIdle {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, begin::WaitForSpawn>) {
          return begin::NothingToRelease{};  // not asked to wait
        } else {
          return std::move(v);
        }
      },
      std::move(b));
}

std::vector<ReleaseGuard> Registry::take_for_retire(bool idle_only) {
  std::vector<ReleaseGuard> out;
  {
    sync::MutexLock reg(reg_mu_);
    sync::MutexLock rel(releases_mu_);
    for (auto it = agents_.begin(); it != agents_.end();) {
      const AgentRef& a = it->second;
      // An idle-only pass also leaves dead entries in place; a full pass takes them along with the
      // busy ones.
      if (idle_only && (!a->alive() || agent_busy_for_retire(*a->child))) {
        ++it;
        continue;
      }
      a->child->releasing->store(true);
      // Must come before the erase, since `a` refers to the map's own element.
      out.push_back(release_record_new(a));
      it = agents_.erase(it);
    }
  }
  for (const auto& g : out) departed_remember(g.agent());
  return out;
}

std::optional<ReleaseGuard> Registry::retry_begin(const AgentRef& a) {
  // Held to the end, so two retries of the same child cannot both pass the check below. Unlike
  // begin_any, this leaves the child on the unconfirmed list during the retry.
  sync::MutexLock rel(releases_mu_);
  {
    sync::MutexLock un(unconfirmed_mu_);
    if (std::find(unconfirmed_.begin(), unconfirmed_.end(), a) == unconfirmed_.end()) return std::nullopt;
  }
  for (const auto& e : releases_) {
    if (e.agent == a) return std::nullopt;
  }
  return release_record_new(a);
}

// ---- Spawns

SpawnGate Registry::spawn_gate(std::string_view id, std::optional<std::string> cwd) {
  AgentRef stale;
  std::optional<SpawnGate> out;
  {
    // Holding both locks through the decision and the insert lets only one of two simultaneous
    // callers for an id proceed; the other gets the first one's signal to wait on.
    sync::MutexLock reg(reg_mu_);
    sync::MutexLock sp(spawns_mu_);
    if (retiring.load()) return gate::Retiring{};
    if (auto it = agents_.find(std::string(id)); it != agents_.end()) {
      if (it->second->alive()) return gate::Reuse{it->second};
      // A dead entry leaves the registry even if the answer turns out to be a wait; its kind and
      // session are remembered once the locks are gone.
      stale = std::move(it->second);
      agents_.erase(it);
    }
    {
      sync::MutexLock rel(releases_mu_);
      if (auto it = spawns_.find(id); it != spawns_.end()) {
        out.emplace(gate::WaitForSpawn{it->second.changed});
      } else {
        for (const auto& e : releases_) {
          if (e.agent->agent_id() == id) {
            out.emplace(gate::WaitForRelease{e.watch});
            break;
          }
        }
      }
      if (!out) {
        sync::MutexLock un(unconfirmed_mu_);
        for (const auto& a : unconfirmed_) {
          if (a->agent_id() == id) {
            out.emplace(gate::Unconfirmed{});
            break;
          }
        }
      }
    }
    if (!out) {
      // The flag is both the wake-up signal and the identity of this attempt, which capacity_check
      // and spawn_drop compare. The entry stays uncounted until it is admitted.
      auto changed = std::make_shared<runtime::OnceFlag>();
      spawns_.insert_or_assign(std::string(id), SpawnEntry{std::move(cwd), changed, false});
      out.emplace(gate::Proceed{SpawnReservation(shared_from_this(), std::string(id), std::move(changed))});
    }
  }
  if (stale) departed_remember(stale);
  return std::move(*out);
}

Capacity Registry::capacity_check(const SpawnReservation& r, std::optional<uint64_t> machine,
                                  std::optional<uint32_t> mem_pct, uint64_t max, uint8_t floor) {
  sync::MutexLock reg(reg_mu_);
  sync::MutexLock sp(spawns_mu_);
  if (retiring.load()) return capacity::Retiring{};
  uint64_t live = 0, counted = 0;
  for (const auto& [id, a] : agents_) live += a->alive() ? 1 : 0;
  for (const auto& [id, e] : spawns_) counted += e.counted ? 1 : 0;
  // With 3 live agents, 1 counted spawn and a machine figure of 5, the total is 1 + max(5, 3) = 6;
  // with no machine figure it is 3 + 1 = 4. A maximum of 6 refuses the first and admits the
  // second.
  uint64_t total = machine ? counted + std::max(*machine, live) : live + counted;
  if (total >= max) return capacity::Refused{"capacity", machine.has_value(), total, live + counted};
  // A floor of 0 turns the memory test off, and a reading equal to the floor passes.
  if (mem_pct && floor != 0 && *mem_pct < floor) {
    return capacity::Refused{"pressure", machine.has_value(), total, live + counted};
  }
  // Counted under the same locks as the sum above, so two spawns cannot both be admitted into the
  // last place.
  if (auto it = spawns_.find(r.agent_id()); it != spawns_.end() && it->second.changed == r.changed()) {
    it->second.counted = true;
  }
  return capacity::Admitted{};
}

bool Registry::commit(SpawnReservation r, const AgentRef& a) {
  (void)r;  // dropped when this returns, after the registry lock
  {
    AgentRef replaced;  // dropped after the lock
    sync::MutexLock reg(reg_mu_);
    // Read under the registry lock: once the flag is set, a later retirement pass either finds a
    // child committed before it or this call sees the flag and releases the child itself.
    if (!retiring.load()) {
      auto& slot = agents_[a->agent_id()];
      replaced = std::exchange(slot, a);
      return true;
    }
  }
  // The child goes straight into releases in flight without being registered. The reservation
  // lasts until return, so begin_release finds the spawn or the release at every moment.
  std::optional<ReleaseGuard> guard;
  {
    sync::MutexLock rel(releases_mu_);
    a->child->releasing->store(true);
    guard.emplace(release_record_new(a));
  }
  release_task_start(std::move(*guard));
  return false;
}

void Registry::spawn_drop(const std::string& id, const std::shared_ptr<runtime::OnceFlag>& changed) {
  {
    sync::MutexLock sp(spawns_mu_);
    auto it = spawns_.find(id);
    // The flag comparison keeps a late drop from removing a newer attempt under the same id.
    if (it != spawns_.end() && it->second.changed == changed) spawns_.erase(it);
  }
  // Raised after the erase, so a waiter that asks again no longer finds this attempt.
  changed->raise();
  owner_reconcile(id);
}

bool Registry::spawns_empty() {
  sync::MutexLock sp(spawns_mu_);
  return spawns_.empty();
}

// ---- Counts and lists

uint64_t Registry::live_count() {
  sync::MutexLock lk(reg_mu_);
  uint64_t n = 0;
  for (const auto& [id, a] : agents_) n += a->alive() ? 1 : 0;
  return n;
}

// Uses the same activity test as take_for_retire, and counts only live children.
uint64_t Registry::busy_count() {
  sync::MutexLock lk(reg_mu_);
  uint64_t n = 0;
  for (const auto& [id, a] : agents_) n += a->alive() && agent_busy_for_retire(*a->child) ? 1 : 0;
  return n;
}

std::vector<AgentRef> Registry::all_held_agents() {
  std::vector<AgentRef> out;
  auto add = [&](const AgentRef& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // The three locks are taken in the fixed order and kept together, so a child moving between the
  // lists is not missed; `add` removes the overlap.
  sync::MutexLock reg(reg_mu_);
  for (const auto& [id, a] : agents_) add(a);
  sync::MutexLock rel(releases_mu_);
  for (const auto& e : releases_) add(e.agent);
  sync::MutexLock un(unconfirmed_mu_);
  for (const auto& a : unconfirmed_) add(a);
  return out;
}

std::vector<protocol::PathChild> Registry::children_by_path(std::string_view path) {
  struct Candidate {
    std::string agent_id;
    std::optional<uint32_t> pid;
    std::optional<std::string> cwd;  // none: a spawn that named no folder
    std::string state;
  };
  std::vector<Candidate> found;
  {
    sync::MutexLock reg(reg_mu_);
    sync::MutexLock sp(spawns_mu_);
    for (const auto& [id, a] : agents_) {
      // The releasing flag wins over liveness, and a dead entry that is not being released is left
      // out.
      const char* state = a->releasing() ? "retiring" : a->alive() ? "live" : nullptr;
      if (state) found.push_back({id, a->pid(), a->child->cwd, state});
    }
    for (const auto& [id, e] : spawns_) found.push_back({id, std::nullopt, e.cwd, "pending"});
  }
  std::vector<AgentRef> releasing;
  {
    sync::MutexLock rel(releases_mu_);
    for (const auto& e : releases_) releasing.push_back(e.agent);
  }
  for (auto& a : releasing_snapshot()) releasing.push_back(std::move(a));
  for (const auto& a : releasing) found.push_back({a->agent_id(), a->pid(), a->child->cwd, "releasing"});

  // The folder tests touch the file system, so they run without locks.
  std::vector<protocol::PathChild> out;
  for (auto& c : found) {
    // A candidate without a folder is kept for any path, since it cannot be ruled out.
    if (c.cwd && !path_is_under(*c.cwd, path)) continue;
    if (c.state == "releasing") {
      // A child can be in both the releases and the unconfirmed list, or have moved from the
      // registry after the first snapshot. The same id and pid is reported once, under the state
      // found first; a different pid is another child.
      bool listed = std::any_of(out.begin(), out.end(), [&](const protocol::PathChild& p) {
        return p.agent_id == c.agent_id && p.pid == c.pid;
      });
      if (listed) continue;
      c.state = "retiring";
    }
    out.push_back({std::move(c.agent_id), c.pid, std::move(c.state)});
  }
  return out;
}

// ---- Spawned notices

uint64_t Registry::spawn_listen(std::function<void(const std::string&)> fn) {
  sync::MutexLock lk(listeners_mu_);
  uint64_t id = next_listener_++;
  listeners_.emplace_back(id, std::move(fn));
  return id;
}

// Does not wait for an announcement under way, which may still call its own copy of the listener.
void Registry::spawn_unlisten(uint64_t id) {
  sync::MutexLock lk(listeners_mu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.first == id; });
}

void Registry::announce_spawn(const std::string& agent_id) {
  std::vector<std::function<void(const std::string&)>> fns;
  {
    sync::MutexLock lk(listeners_mu_);
    // Copied so that the calls run without the lock; a listener may then add or remove listeners
    // without deadlocking.
    for (const auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(agent_id);
}

}  // namespace quorrin::registry
