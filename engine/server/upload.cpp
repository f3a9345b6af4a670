/*
 * Stores uploaded bytes in a new numbered file, using just the last component of the name the
 * client announced. That component is split into stem and extension, the counter goes between
 * them, and numbers are tried upwards until an exclusive create succeeds.
 */
#include "engine/server/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/os/os.h"

namespace quorrin::server {

namespace {

struct NameParts {
  std::string stem;
  std::optional<std::string> ext;
};

// The last component of the announced name, split at its last "." (not a
// leading one). Names without a plain last component keep the whole name
// as stem, and are refused when that holds a "/".
std::expected<NameParts, UploadError> name_parts(std::string_view announced) {
  std::string_view last = announced;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  size_t slash = last.rfind('/');
  std::string_view comp = slash == std::string_view::npos ? last : last.substr(slash + 1);
  bool plain = !comp.empty() && comp != "." && comp != "..";
  if (!plain) {
    if (announced.find('/') != std::string_view::npos) {
      return std::unexpected(UploadError{std::make_error_code(std::errc::invalid_argument), "unusable upload name"});
    }
    // A name such as ".." without a slash is harmless as a stem, since the counter turns it into
    // the ordinary file name "..-1".
    return NameParts{std::string(announced), std::nullopt};
  }
  size_t dot = comp.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{std::string(comp), std::nullopt};
  // "a.tar.gz" gives stem "a.tar" and extension "gz", so its first file is "a.tar-1.gz".
  return NameParts{std::string(comp.substr(0, dot)), std::string(comp.substr(dot + 1))};
}

}  // namespace

std::expected<stdfs::path, UploadError> upload_write_unique(const stdfs::path& folder, std::string_view announced,
                                                            std::string_view bytes) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return std::unexpected(UploadError{ec, {}});
  auto parts = name_parts(announced);
  if (!parts) return std::unexpected(parts.error());
  for (int n = 1; n <= 9999; ++n) {
    std::string name = parts->stem + "-" + std::to_string(n);
    if (parts->ext) name += "." + *parts->ext;
    stdfs::path target = folder / name;
    // O_EXCL makes the test for an existing file and the creation one step, so two uploads of the
    // same name cannot both get the same number.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Just a taken name moves on to the next number; another error ends the search at once.
      if (errno == EEXIST) continue;
      return std::unexpected(UploadError{os::errno_code(), {}});
    }
    auto w = fs::write_all(fd, bytes);
    ::close(fd);
    if (!w) {
      ::unlink(target.c_str());
      return std::unexpected(UploadError{w.error(), {}});
    }
    return target;
  }
  return std::unexpected(UploadError{std::make_error_code(std::errc::file_exists), "no free upload name"});
}

}  // namespace quorrin::server
