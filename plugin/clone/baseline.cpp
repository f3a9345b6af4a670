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
#include "plugin/clone/seed_plan.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

constexpr uint64_t bl_rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 over a stream of bytes.
class BaselineSip {
 public:
  void feed(const unsigned char* p, size_t n) {
    total_ += n;
    while (n > 0) {
      size_t take = std::min(n, 8 - fill_);
      for (size_t i = 0; i < take; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * (fill_ + i));
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == 8) {
        compress(tail_);
        tail_ = 0;
        fill_ = 0;
      }
    }
  }
  uint64_t finish() {
    uint64_t last = tail_ | (static_cast<uint64_t>(total_ & 0xff) << 56);
    compress(last);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = bl_rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = bl_rotl(v0_, 32);
    v2_ += v3_;
    v3_ = bl_rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = bl_rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = bl_rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = bl_rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  uint64_t v0_ = 0x736f6d6570736575ull, v1_ = 0x646f72616e646f6dull, v2_ = 0x6c7967656e657261ull,
           v3_ = 0x7465646279746573ull;
  uint64_t tail_ = 0;
  size_t fill_ = 0;
  uint64_t total_ = 0;
};

void nul_split_into(const std::string& text, std::set<std::string>& out) {
  size_t a = 0;
  while (a < text.size()) {
    auto b = text.find('\0', a);
    if (b == std::string::npos) b = text.size();
    if (b > a) out.insert(text.substr(a, b - a));
    a = b + 1;
  }
}

}  // namespace

std::expected<uint64_t, std::string> baseline_fingerprint_file(const stdfs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  const uint64_t want = static_cast<uint64_t>(st.st_size);
  BaselineSip h;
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

std::vector<std::string> clone_candidate_paths(const stdfs::path& clone) {
  if (!agents::clone_has_git(clone)) return {};
  std::set<std::string> all;
  if (auto ignored = ignored_paths_collect(clone)) all.insert(ignored->begin(), ignored->end());
  if (auto untracked = clone_git_raw(clone, {"-c", "core.fsmonitor=false", "ls-files", "--others", "--exclude-standard", "-z"}))
    nul_split_into(*untracked, all);
  return {all.begin(), all.end()};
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
