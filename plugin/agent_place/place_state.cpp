/*
 * Gives up a lease's lock file when it is replaced or the lease is destroyed, and writes spawn
 * marks into per-agent timelines. The marks share one helper, which finds or creates the record
 * and changes it under the map's lock.
 */
#include "plugin/agent_place/place_state.h"

#include <sys/file.h>
#include <unistd.h>

#include "kit/log.h"

namespace quorrin::agents {

void OwnerLease::replace_file(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  fd_ = fd;
}

OwnerLease::~OwnerLease() {
  // A moved-from lease has passed on its file, so it neither unlocks nor logs; moving a temporary
  // into the map relies on this.
  if (moved_) return;
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  kit::info("agent.owner released").kv("agent", agent_id_);
}

namespace {

template <class F>
void with_timeline(AppState& st, const std::string& agent_id, bool remote_if_new, F&& f) {
  auto t = st.get<PlaceState>().spawn_timelines.lock();  // poisoning ignored: a mark only adds
  auto [it, fresh] = t->try_emplace(agent_id);
  // An existing record keeps its remote flag: the true from spawn_mark_wsl counts only when that
  // mark creates the record.
  if (fresh) it->second.remote = remote_if_new;
  f(it->second);
}

}  // namespace

void spawn_mark_prepared(AppState& st, const std::string& agent_id, bool remote, bool not_first_launch) {
  with_timeline(st, agent_id, remote, [&](SpawnTimeline& s) {
    s.prepared_at = Clock::now();
    s.first_launch = !not_first_launch;
  });
}

void spawn_mark_wsl(AppState& st, const std::string& agent_id) {
  with_timeline(st, agent_id, true, [](SpawnTimeline& s) { s.transport = "wsl"; });
}

void spawn_mark_remote(AppState& st, const std::string& agent_id, std::string_view transport,
                       std::optional<std::string_view> via) {
  with_timeline(st, agent_id, true, [&](SpawnTimeline& s) {
    s.transport = std::string(transport);
    s.via = via ? std::optional<std::string>(std::string(*via)) : std::nullopt;
  });
}

}  // namespace quorrin::agents
