/*
 * Takes, lists and drops exclusive per-agent lock files, keeping each lock it wins in a map so
 * that the lock lives as long as its entry. A claim passes the id check, then the folder, the lock
 * and the holder text, and enters the map last, so a failed step leaves no entry behind. One mutex
 * guards the map for claiming, listing and dropping.
 */
#include "engine/fleet/owner_claims.h"

#include <unistd.h>

#include "base/log/log.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

void log_unavailable(const std::string& id, std::string_view reason, const std::error_code& ec) {
  log::warn("tillerd.owner_claim")
      .kv("agent", id)
      .kv("outcome", "unavailable")
      .kv("reason", reason)
      .kv("kind", fs::io_kind_name(fs::io_kind_of(ec)));
}

}  // namespace

std::string owner_holder_text(const stdfs::path& engine_dir) {
  stdfs::path p = engine_dir.lexically_normal();
  // A trailing slash leaves an empty last component: "/srv/eng/" falls back to its parent
  // "/srv/eng", which gives "eng".
  if (p.filename().empty()) p = p.parent_path();
  return "Quorrin engine (" + p.filename().string() + ")";
}

bool owner_claim_id_ok(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

ClaimOutcome OwnerClaims::try_claim(const std::string& id) {
  std::lock_guard lk(mu_);
  // Must come before the file lock: a second open of the same file would conflict with the flock
  // this process already has.
  if (held_.count(id)) return {ClaimKind::held, std::nullopt};
  if (!owner_claim_id_ok(id)) return {};
  if (auto d = fs::ensure_dir(dir_, 0700); !d) {
    log_unavailable(id, "dir", d.error());
    return {};
  }
  const stdfs::path file = dir_ / (id + ".lock");
  auto lock = fs::LockFile::take(file, fs::LockOptions{.create = true, .mode = 0600, .max_wait = std::chrono::milliseconds(0)});
  if (!lock) {
    const fs::LockFailure& f = lock.error();
    if (f.step == fs::LockFailure::Step::open) {
      log_unavailable(id, "open", f.code);
      return {};
    }
    // Only a busy lock means another owner; other lock failures end as unavailable.
    if (f.code == std::errc::resource_unavailable_try_again || f.code == std::errc::timed_out) {
      std::optional<std::string> holder;
      if (auto text = fs::read_file(file)) {
        std::string_view t = trim_unicode_space(*text);
        if (!t.empty()) holder = std::string(t);
      }
      return {ClaimKind::refused, std::move(holder)};
    }
    log_unavailable(id, "lock", f.code);
    return {};
  }
  int fd = lock->fd();
  // Runs only once the lock is won, so a refused attempt never wipes the holder's text. Truncating
  // first keeps the tail of a longer old text from surviving.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !fs::write_all(fd, holder_)) {
    // The lock is what counts; a holder text that could not be written
    // only makes the others read "unknown".
  }
  held_.insert_or_assign(id, std::move(*lock));
  return {ClaimKind::held, std::nullopt};
}

std::vector<std::string> OwnerClaims::held() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, f] : held_) out.push_back(id);
  return out;
}

bool OwnerClaims::release_unless(const std::string& id, const std::function<bool()>& still_used) {
  fs::LockFile file;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return false;
    // Runs with mu_ held, so the callback must not call back into this object; std::mutex is not
    // recursive. An empty function counts as not used.
    if (still_used && still_used()) return false;
    file = std::move(it->second);
    held_.erase(it);
  }
  if (!file.held()) return false;
  (void)file.release();
  log::info("tillerd.owner_release").kv("agent", id);
  return true;
}

}  // namespace quorrin::fleet
