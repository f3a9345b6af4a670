/*
 * Turns a clone's untracked and ignored files into a map from relative path to digest, and holds
 * the readers that this and the later comparison share. For a capture, the git listings pass
 * through the seed filter, are merged into one sorted set and cut to the cap, and what remains is
 * streamed through the hash file by file. The candidate listing for a later comparison takes the
 * same route with a different filter and without the cap. The only shared state is the chunk hook,
 * kept behind a mutex.
 */
#include "plugin/clone/baseline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/os/os.h"
#include "base/text/ascii.h"
#include "kit/log.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/seed_plan.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

// Built on first use, so the order in which translation units initialise does not matter.
// chunk_hook() hands out a bare reference, so its callers hold this mutex while they touch it.
std::mutex& chunk_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const stdfs::path&)>& chunk_hook() {
  static std::function<void(const stdfs::path&)> h;
  return h;
}

FileReadError errno_error(int e) {
  auto code = std::error_code(e, std::generic_category());
  return FileReadError{code, code.message()};
}

}  // namespace

void file_read_chunk_hook_set(std::function<void(const stdfs::path&)> hook) {
  std::lock_guard lk(chunk_hook_mutex());
  chunk_hook() = std::move(hook);
}

void file_read_chunk_hook_call(const stdfs::path& file) {
  std::function<void(const stdfs::path&)> h;
  {
    // Copied under the lock but called after its release, so a hook may itself set another hook
    // without deadlock.
    std::lock_guard lk(chunk_hook_mutex());
    h = chunk_hook();
  }
  if (h) h(file);
}

// A count below the buffer's size means the end was reached, and 0 for a non-empty buffer that
// nothing was left. After an error the bytes already read are not reported.
std::expected<size_t, std::error_code> read_fill(int fd, std::span<unsigned char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) break;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::optional<std::string> read_regular_file(const stdfs::path& file) {
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so it describes the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  std::vector<unsigned char> buf(kFileReadChunk);
  for (;;) {
    auto n = read_fill(fd.get(), buf);
    // All or nothing: an error midway drops the text gathered so far, so a caller never takes a
    // partial file for a whole one.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

std::expected<uint64_t, FileReadError> baseline_fingerprint_file(const stdfs::path& file) {
  // Not blocking on open: a FIFO put where a file was must not hold the
  // caller; it is refused below like any file that is not regular.
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(errno_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{std::make_error_code(std::errc::invalid_argument),
                                                                  "not a regular file"});
  const uint64_t want = static_cast<uint64_t>(st.st_size);
  vuvudazid::SipHash13 h(0, 0);
  unsigned char len[8];
  // Shifting fixes the byte order whatever the machine's own is. A length of 131075 (0x20003) is
  // fed as 03 00 02 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>((want >> (8 * i)) & 0xff);
  h.feed(len, 8);
  std::vector<unsigned char> buf(kFileReadChunk);
  uint64_t got = 0;
  for (;;) {
    auto n = read_fill(fd.get(), buf);
    if (!n) return std::unexpected(FileReadError{n.error(), n.error().message()});
    if (*n == 0) break;
    got += *n;
    // More bytes than it had when opened: it is growing, and what was read
    // is no digest of either version.
    if (got > want) break;
    h.feed(buf.data(), *n);
    file_read_chunk_hook_call(file);
  }
  // Catches a file that shrank as well as one that grew: 10 bytes at open but 6 read fails here.
  // The error code stays empty, so vanished() is false for it.
  if (got != want) return std::unexpected(FileReadError{{}, "file changed while fingerprinting"});
  return h.finish();
}

std::map<std::string, std::string> env_file_parse(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t a = 0;
  // The last line needs no line feed: b is then the text's size and a ends one past it, which
  // stops the loop. A text that ends in a line feed gives one more, empty line, which is skipped.
  while (a <= text.size()) {
    size_t b = text.find('\n', a);
    if (b == std::string_view::npos) b = text.size();
    std::string_view line = text.substr(a, b - a);
    a = b + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim_ascii(line.substr(0, eq));
    // Needs the space after "export", so "export=1" defines a variable named export. The second
    // trim takes further spaces, as in "export  FOO".
    if (key.starts_with("export ")) key = text::trim_ascii(key.substr(7));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(text::trim_ascii(line.substr(eq + 1)));
  }
  return out;
}

std::vector<std::string> clone_candidate_paths(const stdfs::path& clone, const std::vector<std::string>& patterns,
                                               bool* incomplete) {
  if (!clone_has_git(clone)) return {};
  bool partial = false;
  auto ignored = ignored_paths_collect(clone, &partial);
  // Untracked files pass the same rules as ignored ones: a stray build
  // folder or .DS_Store is no work of the agent's.
  auto untracked = git_ls_files_set(clone, {"ls-files", "--others", "--exclude-standard", "-z"});
  // Only ever set to true here, so the caller clears it first. A failed listing does not end the
  // call: what the other one gave is still returned.
  if (incomplete && (partial || !ignored || !untracked)) *incomplete = true;
  // The set removes paths that both listings give and puts the result in byte order.
  std::set<std::string> all;
  if (ignored)
    for (auto& p : ignored_paths_filter(std::set<std::string>(ignored->begin(), ignored->end()), patterns))
      all.insert(std::move(p));
  if (untracked)
    for (auto& p : ignored_paths_filter(*untracked, patterns)) all.insert(std::move(p));
  return {all.begin(), all.end()};
}

std::vector<std::string> clone_baseline_candidates(const stdfs::path& clone, const std::vector<std::string>& patterns) {
  if (!clone_has_git(clone)) return {};
  std::set<std::string> all;
  if (auto ignored = clone_ignored_files(clone))
    for (auto& p : seed_path_filter(*ignored, patterns)) all.insert(std::move(p));
  if (auto untracked = git_ls_files_set(clone, {"ls-files", "--others", "--exclude-standard", "-z"}))
    for (auto& p : seed_path_filter({untracked->begin(), untracked->end()}, patterns)) all.insert(std::move(p));
  return {all.begin(), all.end()};
}

vuvudazid::BaselineFingerprint baseline_capture(const stdfs::path& clone) {
  auto paths = clone_baseline_candidates(clone, {});
  // The list is sorted, so the same paths are kept for the same set of files: of 2300, the first
  // 2000. A path cut off gets no digest and cannot later be recognised as unchanged. Entries
  // ending in "/" count towards the cap although the loop skips them.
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
