/*
 * Turns a client's announced name and bytes into a new file below the clone's git folder.
 * upload_file_name reduces the announced name to one plain component, and upload_write_file asks
 * clone_git_dir for the real git folder, opens the upload folder inside it and creates the file
 * relative to that open folder. Failures come back as UploadError, with a text of their own only
 * where the system's error text would say too little.
 */
#include "engine/server/handlers/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/os/os.h"
#include "base/text/ascii.h"

namespace quorrin::server {

namespace {

std::unexpected<UploadError> fail(std::error_code ec, std::string text = {}) {
  return std::unexpected(UploadError{ec, std::move(text)});
}

const std::string kSymlinkText(kUploadSymlinkText);

}  // namespace

std::optional<std::string> upload_file_name(std::string_view announced) {
  std::string_view s = announced;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Trailing slashes are gone by now, so "dir/" yields "dir" and "../x.png" yields "x.png"; a name
  // of slashes only leaves an empty component, which is refused.
  size_t slash = s.rfind('/');
  std::string_view comp = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // The length counts bytes, not characters, so a name in multi-byte UTF-8 reaches 128 sooner.
  if (comp.empty() || comp == "." || comp == ".." || comp.size() > 128 || comp.front() == '.') return std::nullopt;
  for (size_t i = 0; i < comp.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(comp[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return std::nullopt;
    // U+0080..U+009F in UTF-8: C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < comp.size()) {
      unsigned char d = static_cast<unsigned char>(comp[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return std::nullopt;
    }
  }
  return std::string(comp);
}

std::expected<stdfs::path, UploadError> clone_git_dir(const stdfs::path& clone) {
  stdfs::path dot_git = clone / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) {
    // A working folder that is no clone yet gets the folder made, parents
    // and all, as it always did: the upload is not refused for it.
    if (errno != ENOENT) return fail(os::errno_code());
    if (::mkdir(dot_git.c_str(), 0777) != 0 && errno != EEXIST) return fail(os::errno_code());
    if (::lstat(dot_git.c_str(), &st) != 0) return fail(os::errno_code());
  }
  // lstat does not follow a link, so a linked .git is seen as a link here and refused before
  // anything is written through it.
  if (S_ISLNK(st.st_mode)) return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels), kSymlinkText);
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
  auto text = fs::read_file(dot_git);
  if (!text) return fail(text.error());
  std::string_view t = text::trim_ascii(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  // The trim already removed the file's final newline, so a newline still present means more than
  // one line of text.
  if (!t.starts_with(kPrefix) || t.find('\n') != std::string_view::npos)
    return fail(std::make_error_code(std::errc::invalid_argument), "the clone's .git file does not name a git folder");
  stdfs::path target(std::string(text::trim_ascii(t.substr(kPrefix.size()))));
  // A relative target counts from the clone, not from the process's working directory.
  if (target.is_relative()) target = clone / target;
  if (::lstat(target.c_str(), &st) != 0) return fail(os::errno_code());
  if (!S_ISDIR(st.st_mode))
    return fail(std::make_error_code(std::errc::not_a_directory), "the clone's .git file does not name a git folder");
  return target.lexically_normal();
}

std::expected<stdfs::path, UploadError> upload_write_file(const stdfs::path& clone, std::string_view name,
                                                          std::string_view bytes) {
  auto git = clone_git_dir(clone);
  if (!git) return std::unexpected(git.error());
  int gfd = ::open(git->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gfd < 0) return fail(os::errno_code());
  os::Fd git_fd(gfd);
  const std::string sub(kUploadSubdir);
  if (::mkdirat(gfd, sub.c_str(), 0777) != 0 && errno != EEXIST) return fail(os::errno_code());
  int dfd = ::openat(gfd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    // A link opened with O_NOFOLLOW and O_DIRECTORY may fail with either code, and a plain file at
    // the name gives ENOTDIR too; the fstatat picks out the link, which has its own message.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      if (::fstatat(gfd, sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels), kSymlinkText);
    }
    return fail(os::errno_code());
  }
  os::Fd dir_fd(dfd);
  const stdfs::path folder = *git / sub;
  std::string n(name);
  size_t dot = n.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  // k = 0 tries the name itself, so up to 10000 names are tried.
  for (int k = 0; k <= 9999; ++k) {
    std::string candidate = n;
    // The number goes before the last dot: "archive.tar.gz" becomes "archive.tar-1.gz", and
    // "README" becomes "README-1".
    if (k > 0) candidate = has_ext ? n.substr(0, dot) + "-" + std::to_string(k) + n.substr(dot)
                                   : n + "-" + std::to_string(k);
    // O_EXCL with O_CREAT never follows a link at the name: an existing
    // link counts as taken.
    int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name moves on to the next number; another error would most likely repeat for
      // each candidate, so it ends the search.
      if (errno == EEXIST) continue;
      return fail(os::errno_code());
    }
    auto w = fs::write_all(fd, bytes);
    // close can be the first call to report a failed write, so its error counts too, but it does
    // not replace an earlier one from write_all.
    if (::close(fd) != 0 && w) w = std::unexpected(os::errno_code());
    if (!w) {
      ::unlinkat(dfd, candidate.c_str(), 0);
      return fail(w.error());
    }
    return folder / candidate;
  }
  return fail(std::make_error_code(std::errc::file_exists), "no free upload name");
}

}  // namespace quorrin::server
