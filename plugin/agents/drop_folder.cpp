/*
 * Creates and vets a private folder, and reads single files under a size cap. Preparing a folder
 * ends in the same check that callers can run by themselves, and the runtime fallback puts its
 * base folder through it too, so one function decides what counts as private. The read judges the
 * opened file only and does not look at the folder around it, so that check is a separate call.
 */
#include "plugin/agents/drop_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorrin::agents {

namespace stdfs = std::filesystem;

// lstat looks at the entry itself, so a link fails the folder test even when its target would
// pass. Mode 0750 is refused for its group bits, 0700 passes.
std::expected<void, std::string> drop_folder_check(const stdfs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": owned by another user");
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return std::unexpected(dir.string() + ": open to other users");
  return {};
}

std::expected<void, std::string> drop_folder_prepare(const stdfs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) stdfs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(dir.parent_path().string() + ": " + ec.message());
  // EEXIST is let through because whatever already stands at the path is judged by the final
  // check. Passing the mode to mkdir means a new folder is never wider than 0700, even briefly.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  // A folder of this user left wider by an older build is narrowed; one of
  // another user, or a link, is refused by the check.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IRWXG | S_IRWXO)))
    (void)::chmod(dir.c_str(), 0700);
  // The chmod result can be ignored because this reads the mode again: a folder that stayed wide
  // is refused.
  return drop_folder_check(dir);
}

std::optional<stdfs::path> drop_folder_runtime_fallback(std::string_view name) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run || run[0] != '/') return std::nullopt;
  if (!drop_folder_check(run)) return std::nullopt;
  return stdfs::path(run) / std::string(name);
}

std::expected<std::string, DropReadError> drop_file_read(const stdfs::path& file, size_t cap) {
  // O_NOFOLLOW turns a link in the last path component into ELOOP, and O_NONBLOCK keeps a FIFO
  // without a writer from blocking the open before fstat can refuse it.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(DropReadError{DropRead::missing, std::strerror(errno)});
    if (errno == ELOOP) return std::unexpected(DropReadError{DropRead::untrusted, {}});
    return std::unexpected(DropReadError{DropRead::failed, std::strerror(errno)});
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(DropReadError{DropRead::failed, std::strerror(errno)});
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return std::unexpected(DropReadError{DropRead::untrusted, {}});
  if (static_cast<uint64_t>(st.st_size) > cap) return std::unexpected(DropReadError{DropRead::too_large, {}});
  std::string out;
  // The extra byte is what reveals growth: with a cap of 10 the buffer holds 11, and got == 11
  // means too large.
  out.resize(cap + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DropReadError{DropRead::failed, std::strerror(errno)});
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file grew after its size was read.
  if (got > cap) return std::unexpected(DropReadError{DropRead::too_large, {}});
  out.resize(got);
  return out;
}

}  // namespace quorrin::agents
