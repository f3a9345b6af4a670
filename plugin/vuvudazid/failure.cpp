/*
 * Turns operating system error codes into fixed names, checks bytes for well-formed UTF-8, and
 * wraps folder creation and the clock, as independent helpers that share no state.
 */
#include "plugin/vuvudazid/failure.h"

#include "base/time/clock.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>

namespace quorrin::vuvudazid {

std::string_view io_kind_name(const std::error_code& ec) {
  // Errno numbers mean something only in these two categories; a code from another one may reuse
  // the number 2 without being ENOENT.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return "Other";
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EILSEQ: return "InvalidData";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ETIMEDOUT: return "TimedOut";
    case EAGAIN: return "WouldBlock";
    case EBUSY: return "ResourceBusy";
    case EXDEV: return "CrossesDevices";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EFBIG: return "FileTooLarge";
    case ENOMEM: return "OutOfMemory";
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    default: return "Other";
  }
}

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII, the bulk of a document, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in one of the eight bytes ends the fast run; the code below then takes one
      // character before the run is tried again.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07;
    else return false;
    // `n` counts the bytes after the lead, so a sequence cut off by the end is refused before
    // `p[i]` reads past it.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // E2 82 AC gives 0x20AC and passes; E0 80 80 gives 0, under 0x800, and ED A0 80 gives 0xD800,
    // a surrogate.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    p += n + 1;
  }
  return true;
}

std::error_code make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return ec;
}

int64_t now_seconds() { return time::unix_s_now(); }

}  // namespace quorrin::vuvudazid
