/*
 * Lets one running instance at a time own an agent, by means of an flock on a lock file per agent.
 * A claim that succeeds is stored in st.owner_leases, which the lookup and the removal consult
 * under the same lock. The outcome of a claim is then turned into an error word for the caller, or
 * into nothing when the agent is held.
 */
#include "plugin/core/owner_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "kit/log.h"

namespace quorrin::agents {

namespace {

std::string trimmed(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string kind_of(const std::error_code& ec) { return std::string(fs::io_kind_name(fs::io_kind_of(ec))); }

}  // namespace

bool agent_owner_lease_held(AppState& st, std::string_view agent_id) {
  auto leases = st.owner_leases.lock();
  return leases->contains(std::string(agent_id));
}

// The leases stay locked from the lookup to the insertion, so two threads of this process cannot
// both go for the same file.
ClaimOutcome agent_owner_claim(AppState& st, const std::expected<std::filesystem::path, std::string>& owners_dir,
                               std::string_view agent_id) {
  std::string id(agent_id);
  auto leases = st.owner_leases.lock();
  // A repeated claim ends here with the same outcome as a fresh one. Going on would open the file
  // anew, and flock would then conflict with this process's own lock.
  if (leases->contains(id)) return {};
  if (!owners_dir) {
    kit::warn("agent.owner").text(" claim_unavailable").kv("agent", id).kv("reason", "no-path").kv("kind", "unknown");
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  std::error_code ec;
  std::filesystem::create_directories(*owners_dir, ec);
  if (ec) {
    kit::warn("agent.owner").text(" claim_unavailable").kv("agent", id).kv("reason", "no-path").kv("kind", kind_of(ec));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  auto path = *owners_dir / (id + ".lock");
  // Opened without O_TRUNC, since the file may hold the name of a current holder. O_CLOEXEC keeps
  // programs started later from inheriting the descriptor and with it the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    kit::warn("agent.owner").text(" claim_unavailable").kv("agent", id).kv("reason", "open")
        .kv("kind", kind_of({errno, std::system_category()}));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // The name is written only once the lock is won. It merely tells others who holds the agent;
    // the lock itself is the claim, so a failed write is ignored.
    if (::ftruncate(fd, 0) == 0) (void)fs::write_all(fd, kInstanceDisplayName);
    kit::info("agent.owner").text(" claimed").kv("agent", id).kv("by", "nightly");
    // The descriptor has to stay open for as long as the lease lasts, because closing it gives up
    // the flock.
    leases->emplace(id, OwnerLease(id, fd));
    return {};
  }
  // Saved first, as close may overwrite errno.
  int err = errno;
  ::close(fd);
  // Only EWOULDBLOCK means that someone else has the lock; other errors say nothing about an
  // owner.
  if (err != EWOULDBLOCK) {
    kit::warn("agent.owner").text(" claim_unavailable").kv("agent", id).kv("reason", "lock")
        .kv("kind", kind_of({err, std::system_category()}));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  std::optional<std::string> holder;
  // The holder may have locked the file but not yet written its name, so an empty or unreadable
  // file still gives a refusal, just without a name.
  if (auto t = fs::read_file(path)) {
    auto h = trimmed(*t);
    if (!h.empty()) holder = h;
  }
  kit::info("agent.owner").text(" refused").kv("agent", id).kv("held_by", holder.value_or("unknown"));
  return {ClaimOutcome::Kind::Refused, holder};
}

bool agent_owner_lease_remove(AppState& st, std::string_view agent_id) {
  auto leases = st.owner_leases.lock();
  auto it = leases->find(std::string(agent_id));
  // A lease still in use stays; false covers both that case and an agent without a lease.
  if (it == leases->end() || it->second.holds != 0) return false;
  leases->erase(it);
  return true;
}

// nullopt means go ahead. A refusal with holder "X" gives "agentOwnedElsewhere:X", and one without
// a known holder gives the bare word.
std::optional<std::string> agent_check_owner(const ClaimOutcome& o) {
  switch (o.kind) {
    case ClaimOutcome::Kind::Held: return std::nullopt;
    case ClaimOutcome::Kind::Unavailable: return std::string("ownershipUnavailable");
    case ClaimOutcome::Kind::Refused:
      return o.holder ? "agentOwnedElsewhere:" + *o.holder : std::string("agentOwnedElsewhere");
  }
  return std::nullopt;
}

}  // namespace quorrin::agents
