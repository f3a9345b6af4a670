/*
 * Claims, counts and gives up leases on agents, each an entry in PlaceState's map, backed by a
 * flock on the agent's file or, when delegated, by no descriptor. A claim creates the entry with
 * no uses; acquire and release then count operations on it, and erasing it runs the OwnerLease
 * destructor, which unlocks a held file. Each function that touches the map locks it for its own
 * call only. OwnerUseGuard joins claim and acquire for several agents and settles them on close,
 * release or destruction.
 */
#include "plugin/agent_place/owner_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/fs/fs.h"
#include "kit/log.h"
#include "plugin/agents/errors.h"
#include "plugin/clone/create.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents {

namespace {

std::string lease_trimmed(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string lease_kind_of(const std::error_code& ec) { return io_error_kind_label(os_failure("claim", ec)); }

void lease_unavailable(const std::string& id, std::string_view reason, std::string_view kind) {
  kit::warn("agent.owner").text(" claim_unavailable").kv("agent", id).kv("reason", reason).kv("kind", kind);
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_owners_dir(AppState& st) {
  if (!st.folders) return std::unexpected(std::string("no app folders"));
  auto d = vuvudazid::vuvudazid_owners_dir(*st.folders);
  if (!d) return std::unexpected(d.error().message);
  return *d;
}

bool agent_owner_lease_held(AppState& st, std::string_view agent_id) {
  auto leases = st.get<PlaceState>().owner_leases.lock();
  return leases->contains(std::string(agent_id));
}

ClaimOutcome agent_owner_claim(AppState& st, const std::expected<std::filesystem::path, std::string>& owners_dir,
                               std::string_view agent_id, ClaimMode mode) {
  std::string id(agent_id);
  // Held until return, so looking up the entry, probing the file and storing the result are one
  // step for other claims in this process.
  auto leases = st.get<PlaceState>().owner_leases.lock();
  auto entry = leases->find(id);
  bool delegated_entry = false;
  if (entry != leases->end()) {
    // A flock belongs to the open file description, so a second open of a file this process holds
    // would be turned away by its own lock. Returning here avoids that, for Delegate too: a held
    // file is not handed over.
    if (entry->second.holds_file()) return {};
    delegated_entry = true;
  }
  // Keep follows the entry: with a delegated one it delegates again, with none it takes the lock.
  // Hold on a delegated entry tries for the file itself.
  bool delegate = mode == ClaimMode::Delegate || (mode == ClaimMode::Keep && delegated_entry);
  if (!owners_dir) {
    lease_unavailable(id, "no-path", io_error_kind_label(Failure("no owners folder")));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  // The id names a file: one from a replicated document must not leave
  // the owners folder.
  if (!clone::internal_id_ok(id)) {
    lease_unavailable(id, "id", "InvalidInput");
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  std::error_code ec;
  std::filesystem::create_directories(*owners_dir, ec);
  if (ec) {
    lease_unavailable(id, "no-path", lease_kind_of(ec));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  // Another local user who could open the folder could take or block every
  // claim: it is private, as the engine makes it.
  (void)::chmod(owners_dir->c_str(), 0700);
  auto path = *owners_dir / (id + ".lock");
  // Opened without O_TRUNC, because another holder may have the file locked and its name is read
  // further down.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    lease_unavailable(id, "open", lease_kind_of({errno, std::system_category()}));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (delegate) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      // The probe's lock is already dropped, so the engine can take it; -1 marks an entry without
      // a file.
      if (entry == leases->end()) {
        kit::info("agent.owner").text(" delegated").kv("agent", id).kv("to", "engine").kv("reason", "free");
        leases->emplace(id, OwnerLease(id, -1));
      }
      return {};
    }
    // Emptied only once the lock is taken, so a losing claim cannot wipe the holder's name. A
    // failed write is ignored: the flock is the claim, not the text.
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)fs::write_all(fd, kInstanceDisplayName);
    kit::info("agent.owner").text(" claimed").kv("agent", id).kv("by", "nightly");
    // Changing the descriptor inside the existing entry keeps its use count, so operations already
    // counted on a delegated lease stay counted.
    if (entry != leases->end()) entry->second.replace_file(fd);
    else leases->emplace(id, OwnerLease(id, fd));
    return {};
  }
  // Saved first because close may overwrite errno. Only EWOULDBLOCK means that someone else holds
  // the lock.
  int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) {
    lease_unavailable(id, "lock", lease_kind_of({err, std::system_category()}));
    return {ClaimOutcome::Kind::Unavailable, std::nullopt};
  }
  std::optional<std::string> holder;
  if (auto t = fs::read_file(path)) {
    auto h = lease_trimmed(*t);
    if (!h.empty()) holder = h;
  }
  bool engine_holds = false;
  {
    auto label = st.get<PlaceState>().engine_holder_label.lock();
    engine_holds = holder && *label && **label == *holder;
  }
  if (engine_holds) {
    if (entry == leases->end()) {
      kit::info("agent.owner").text(" delegated").kv("agent", id).kv("to", "engine");
      leases->emplace(id, OwnerLease(id, -1));
    }
    return {};
  }
  kit::info("agent.owner").text(" refused").kv("agent", id).kv("held_by", holder.value_or("unknown"));
  // An entry that gets this far is delegated, as held files returned early. With uses left it
  // stays, so that their release calls still find it.
  if (entry != leases->end() && entry->second.holds == 0) leases->erase(entry);
  return {ClaimOutcome::Kind::Refused, holder};
}

bool agent_owner_lease_acquire(AppState& st, std::string_view agent_id) {
  auto leases = st.get<PlaceState>().owner_leases.lock();
  auto it = leases->find(std::string(agent_id));
  if (it == leases->end()) return false;
  if (it->second.holds < std::numeric_limits<uint32_t>::max()) ++it->second.holds;
  return true;
}

void agent_owner_lease_drop_use(AppState& st, std::string_view agent_id) {
  auto leases = st.get<PlaceState>().owner_leases.lock();
  auto it = leases->find(std::string(agent_id));
  if (it != leases->end() && it->second.holds > 0) --it->second.holds;
}

bool agent_owner_lease_release_use(AppState& st, std::string_view agent_id) {
  auto leases = st.get<PlaceState>().owner_leases.lock();
  auto it = leases->find(std::string(agent_id));
  if (it == leases->end()) return false;
  // From 2 uses the count drops to 1 and the entry stays; from 1 or 0 the entry is erased.
  if (it->second.holds > 1) {
    --it->second.holds;
    return false;
  }
  leases->erase(it);
  return true;
}

bool agent_owner_lease_remove(AppState& st, std::string_view agent_id) {
  auto leases = st.get<PlaceState>().owner_leases.lock();
  auto it = leases->find(std::string(agent_id));
  if (it == leases->end() || it->second.holds != 0) return false;
  leases->erase(it);
  return true;
}

bool agent_owner_lease_child_gone(AppState& st, std::string_view agent_id) {
  {
    // A lease whose file this app holds itself was never the engine's: the
    // end of an engine child (a chat child released before a terminal
    // starts) does not give it up.
    auto leases = st.get<PlaceState>().owner_leases.lock();
    auto it = leases->find(std::string(agent_id));
    if (it == leases->end() || it->second.holds != 0 || it->second.holds_file()) return false;
    leases->erase(it);
  }
  kit::info("agent.owner released").kv("agent", agent_id).kv("reason", "childGone");
  return true;
}

std::optional<std::string> agent_check_owner(const ClaimOutcome& o) {
  switch (o.kind) {
    case ClaimOutcome::Kind::Held: return std::nullopt;
    case ClaimOutcome::Kind::Unavailable: return std::string("ownershipUnavailable");
    case ClaimOutcome::Kind::Refused:
      return o.holder ? "agentOwnedElsewhere:" + *o.holder : std::string("agentOwnedElsewhere");
  }
  return std::nullopt;
}

std::optional<std::string> OwnerUseGuard::take(std::string_view agent_id) {
  // Read before the claim, which adds an entry itself. Only agents new to the map go into
  // claimed_, so release leaves earlier leases in place.
  bool before = agent_owner_lease_held(*st_, agent_id);
  auto refusal = agent_check_owner(agent_owner_claim(*st_, agent_owners_dir(*st_), agent_id, ClaimMode::Hold));
  if (refusal) return refusal;
  if (!before) claimed_.emplace_back(agent_id);
  if (agent_owner_lease_acquire(*st_, agent_id)) used_.emplace_back(agent_id);
  return std::nullopt;
}

void OwnerUseGuard::close() {
  if (finished_) return;
  finished_ = true;
  for (const auto& id : used_)
    if (agent_owner_lease_release_use(*st_, id)) kit::info("agent.owner released").kv("agent", id).kv("reason", "closed");
}

void OwnerUseGuard::release() {
  if (finished_) return;
  finished_ = true;
  // An agent claimed here goes with its last use; one leased earlier only has its use lowered. If
  // that lease had 1 use, take made it 2 and this returns it to 1.
  for (const auto& id : used_) {
    if (std::find(claimed_.begin(), claimed_.end(), id) != claimed_.end()) {
      if (agent_owner_lease_release_use(*st_, id))
        kit::info("agent.owner released").kv("agent", id).kv("reason", "refused");
    } else {
      agent_owner_lease_drop_use(*st_, id);
    }
  }
  for (const auto& id : claimed_) (void)agent_owner_lease_remove(*st_, id);
}

// Unfinished, the guard takes back its uses but leaves the entries it claimed in the map.
OwnerUseGuard::~OwnerUseGuard() {
  if (finished_) return;
  for (const auto& id : used_) agent_owner_lease_drop_use(*st_, id);
}

}  // namespace quorrin::agents
