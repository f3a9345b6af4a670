#include "plugin/kernel/app_state.h"

#include <sys/file.h>
#include <unistd.h>

#include "kit/log.h"

namespace quorrin::agents {

InstanceDeclaration::InstanceDeclaration(std::filesystem::path path, std::string id, int fd)
    : path_(std::move(path)), id_(std::move(id)), fd_(fd) {}

InstanceDeclaration::InstanceDeclaration(InstanceDeclaration&& o) noexcept
    : path_(std::move(o.path_)), id_(std::move(o.id_)), fd_(std::exchange(o.fd_, -1)) {}

InstanceDeclaration::~InstanceDeclaration() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  std::error_code ec;
  std::filesystem::remove(path_, ec);  // a peer's cleanup may have won
  close(fd_);
}

AppState::~AppState() {
  {
    std::unique_lock lk(background.mu);
    background.stop = true;
    for (auto& wake : background.wakers) wake();
    if (!background.cv.wait_for(lk, std::chrono::seconds(30), [&] { return background.live == 0; }))
      kit::warn("app_state.background_threads").kv("outcome", "timeout").kv("live", static_cast<uint64_t>(background.live));
  }
  if (engine) engine_link::engine_link_shutdown(*engine);
}

void OwnerLease::replace_file(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  fd_ = fd;
}

OwnerLease::~OwnerLease() {
  if (moved_) return;
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  kit::info("agent.owner released").kv("agent", agent_id_);
}

}  // namespace quorrin::agents
