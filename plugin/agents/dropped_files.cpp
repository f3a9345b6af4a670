/*
 * Loads files from disk into memory under the paste size limit and hands the bytes to the paste
 * image functions. The three loaders share one bounded reader and differ in the words put before
 * an error and in what they make of the bytes, while the stat call reads no content. Errors travel
 * back as finished text, with the system's error number where there is one.
 */
#include "plugin/agents/dropped_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os/os.h"

namespace quorrin::agents {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The whole file, read through one descriptor: only a regular file, and
// never more than the limit and one byte, whatever its size said.
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path, std::string_view stat_word,
                                                     std::string_view read_word) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(stat_word) + os_text(errno));
  // Size is judged here only for a regular file. A folder or FIFO goes on to the descriptor checks
  // below, which refuse it with read_word in front.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kPasteSizeLimit)
    return std::unexpected(std::string("image exceeds the remote-paste size limit"));
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open. Links are followed, as in the
  // stat above.
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(std::string(read_word) + os_text(errno));
  // The path may name another file by now, so type and size are asked again of the descriptor that
  // is actually read.
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return std::unexpected(std::string(read_word) + os_text(errno));
  if (!S_ISREG(now.st_mode)) return std::unexpected(std::string(read_word) + (S_ISDIR(now.st_mode) ? os_text(EISDIR) : "not a regular file"));
  if (static_cast<uint64_t>(now.st_size) > kPasteSizeLimit)
    return std::unexpected(std::string("image exceeds the remote-paste size limit"));
  std::string out;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 100 bytes get
  // a buffer of 101, the first full read gives 100 and the next gives 0.
  out.resize(static_cast<size_t>(now.st_size) + 1);
  size_t got = 0;
  while (got <= kPasteSizeLimit) {
    // Runs when the file is longer than its stated size: 101 becomes 202, up to one byte over the
    // limit. The loop condition keeps got at or below the limit, so there is always room here, and
    // a read of zero bytes cannot pass for the end of the file.
    if (got == out.size()) out.resize(std::min<size_t>(out.size() * 2, kPasteSizeLimit + 1));
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(read_word) + os_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that grew past the limit while it was read.
  if (got > kPasteSizeLimit) return std::unexpected(std::string("image exceeds the remote-paste size limit"));
  out.resize(got);
  return out;
}

}  // namespace

std::expected<DroppedFileStat, std::string> dropped_file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("cannot stat dropped file: " + os_text(errno));
  DroppedFileStat s;
  s.is_dir = S_ISDIR(st.st_mode);
  s.size = s.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
  return s;
}

std::expected<PreparedImage, std::string> dropped_image_load(const std::filesystem::path& path, const std::string& ext) {
  auto bytes = read_bounded(path, "cannot stat dropped file: ", "cannot read dropped file: ");
  if (!bytes) return std::unexpected(bytes.error());
  return paste_image_from_bytes(std::move(*bytes), ext);
}

std::expected<AttachedImage, std::string> dropped_image_attach_load(const std::filesystem::path& path,
                                                                    const std::string& ext) {
  auto bytes = read_bounded(path, "cannot stat dropped file: ", "cannot read dropped file: ");
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes are moved in, so one disk read serves both the image and its thumbnail.
  auto both = paste_image_with_thumbnail(std::move(*bytes), ext);
  AttachedImage out;
  out.thumbnail = std::move(both.thumbnail);
  out.image = std::move(both.image);
  return out;
}

std::expected<std::string, std::string> attachment_thumbnail_load(const std::filesystem::path& path) {
  auto bytes = read_bounded(path, "cannot stat attachment: ", "cannot read attachment: ");
  if (!bytes) return std::unexpected(bytes.error());
  return paste_image_prepare(*bytes);
}

}  // namespace quorrin::agents
