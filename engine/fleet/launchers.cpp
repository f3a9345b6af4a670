/*
 * Reads and writes small text files under a state folder that the caller names in every call;
 * nothing is cached between calls. One part gathers the trimmed contents of the files in
 * "launchers", and the other keeps a single time value in a marker file that is replaced whole,
 * read back through a strict parse, or unlinked.
 */
#include "engine/fleet/launchers.h"

#include <unistd.h>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "engine/fleet/text.h"

namespace quorrin::fleet {

namespace {

stdfs::path marker_path(const stdfs::path& state_dir) { return state_dir / "runtime" / "launcher-missing-since"; }

}  // namespace

std::vector<std::string> launchers_list(const stdfs::path& state_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const stdfs::path dir = state_dir / "launchers";
  // An error while stepping ends the loop, and the entries gathered so far are still returned.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text::utf8_lossy(it->path().filename().string());
    if (name.starts_with(".")) continue;
    auto content = fs::read_file(it->path());
    if (!content) continue;
    std::string_view t = trim_unicode_space(*content);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<uint64_t> launcher_missing_read(const stdfs::path& state_dir) {
  auto content = fs::read_file(marker_path(state_dir));
  if (!content || !text::utf8_valid(*content)) return std::nullopt;
  // Surrounding white space is cut first, so the line feed the writer adds does not spoil the
  // number.
  return unsigned_decimal(trim_unicode_space(*content));
}

std::expected<void, std::error_code> launcher_missing_write(const stdfs::path& state_dir, uint64_t ms) {
  const stdfs::path marker = marker_path(state_dir);
  std::error_code ec;
  stdfs::create_directories(marker.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  std::string tmp = marker.filename().string() + ".tmp-" + std::to_string(::getpid());
  return fs::atomic_write(marker, std::to_string(ms) + "\n", fs::AtomicWriteOptions{.mode = 0644, .temp_name = tmp});
}

void launcher_missing_clear(const stdfs::path& state_dir) { (void)::unlink(marker_path(state_dir).c_str()); }

}  // namespace quorrin::fleet
