/*
 * Ties the instance file and its lock to one object's lifetime, and moves the set-up services into
 * the shared lifecycle state.
 */
#include "plugin/lifecycle/lifecycle_state.h"

#include <sys/file.h>
#include <unistd.h>

namespace quorrin::agents {

InstanceDeclaration::InstanceDeclaration(std::filesystem::path path, std::string id, int fd)
    : path_(std::move(path)), id_(std::move(id)), fd_(fd) {}

// The source is left with -1, so its destructor returns early and the file stays until the new
// owner goes.
InstanceDeclaration::InstanceDeclaration(InstanceDeclaration&& o) noexcept
    : path_(std::move(o.path_)), id_(std::move(o.id_)), fd_(std::exchange(o.fd_, -1)) {}

InstanceDeclaration::~InstanceDeclaration() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // a peer's cleanup may have won
  close(fd_);
}

void lifecycle_state_install(AppState& st, LifecycleServices s) {
  auto& life = st.get<LifecycleState>();
  life.close_limits = std::move(s.close_limits);
  life.terminal = std::move(s.terminal);
  // Even an empty list turns the start-up GC off; only an absent one leaves it on.
  if (s.orphan_clones) {
    life.clone_gc_at_startup = false;
    *life.orphan_clones.lock() = std::move(*s.orphan_clones);
  }
}

}  // namespace quorrin::agents
