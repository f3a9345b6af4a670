#include "plugin/clone/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "kit/log.h"
#include "plugin/agents/agent_new.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

std::expected<uint64_t, std::string> baseline_fingerprint_file(const stdfs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const uint64_t want = static_cast<uint64_t>(st.st_size);
  vuvudazid::SipHash13 h(0, 0);
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>((want >> (8 * i)) & 0xff);
  h.feed(len, 8);
  std::vector<unsigned char> buf(65536);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(std::string("read failed"));
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
    // More bytes than it had at the start: it is growing.
    if (got > want) break;
    h.feed(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (got != want) return std::unexpected(std::string("file changed while fingerprinting"));
  return h.finish();
}

std::vector<std::string> clone_candidate_paths(const stdfs::path& clone, const std::vector<std::string>& patterns) {
  if (!clone_has_git(clone)) return {};
  std::set<std::string> all;
  if (auto ignored = ignored_paths_collect(clone)) all.insert(ignored->begin(), ignored->end());
  // Untracked files pass the same rules as ignored ones: a stray build
  // folder or .DS_Store is no work of the agent's.
  if (auto untracked = git_ls_files_set(clone, {"-c", "core.fsmonitor=false", "ls-files", "--others", "--exclude-standard", "-z"}))
    all.insert(untracked->begin(), untracked->end());
  auto kept = ignored_paths_filter(all, patterns);
  return kept;
}

vuvudazid::BaselineFingerprint baseline_capture(const stdfs::path& clone) {
  auto paths = clone_candidate_paths(clone);
  if (paths.size() > kBaselineMaxFiles) {
    kit::warn("baseline.capture_capped").kv("files", static_cast<uint64_t>(paths.size())).kv("kept", static_cast<uint64_t>(kBaselineMaxFiles));
    paths.resize(kBaselineMaxFiles);
  }
  vuvudazid::BaselineFingerprint out;
  for (const auto& p : paths) {
    if (p.ends_with("/")) continue;
    if (auto d = baseline_fingerprint_file(clone / p)) out.emplace(p, *d);
  }
  return out;
}

}  // namespace quorrin::clone
