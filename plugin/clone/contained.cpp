#include "plugin/clone/contained.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "plugin/agents/filters.h"
#include "base/text/digits.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  bool ok() const { return fd >= 0; }
};

ContainedWriteError io_error(int err) { return {ContainedWriteKind::Io, std::error_code(err, std::generic_category())}; }
ContainedWriteError refused(ContainedWriteKind k) { return {k, {}}; }

std::vector<std::string> parts_of(std::string_view rel) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = rel.find('/', from);
    out.emplace_back(rel.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// The folders a walk made, so that a failed write can take them away again.
struct Made {
  std::vector<std::pair<Fd, std::string>> dirs;  // (parent, name), in making order
  void undo() {
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) (void)::unlinkat(it->first.fd, it->second.c_str(), AT_REMOVEDIR);
    dirs.clear();
  }
};

// Opens one folder below `dir` without following a link.
std::expected<Fd, ContainedWriteError> open_part(int dir, const std::string& part, bool create, Made* made) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    if (err == ENOENT && create) {
      if (::mkdirat(dir, part.c_str(), 0777) == 0) {
        if (made) made->dirs.emplace_back(Fd(::dup(dir)), part);
      } else if (errno != EEXIST) {
        return std::unexpected(io_error(errno));
      }
      continue;
    }
    if (err == ENOENT) return std::unexpected(io_error(err));
    struct stat st{};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(refused(ContainedWriteKind::SymlinkEscape));
    return std::unexpected(io_error(err == ELOOP ? ENOTDIR : err));
  }
  return std::unexpected(io_error(ENOENT));
}

struct Walked {
  Fd dir;  // the folder that holds the final name
  std::string name;
};

std::expected<Walked, ContainedWriteError> walk(const stdfs::path& root, std::string_view rel, bool create,
                                                Made* made) {
  if (!agents::relpath_is_safe(rel)) return std::unexpected(refused(ContainedWriteKind::UnsafeRelpath));
  auto parts = parts_of(rel);
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return std::unexpected(io_error(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_part(cur.fd, parts[i], create, made);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return Walked{std::move(cur), parts.back()};
}

// The final name may be missing or a regular file; a link there is refused,
// a folder is an I/O error.
std::expected<void, ContainedWriteError> final_check(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(refused(ContainedWriteKind::SymlinkEscape));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL));
  return {};
}

// Process-wide: the temporary names it makes differ for every caller of the process.
std::atomic<uint32_t> g_tmp_counter{0};

std::expected<void, ContainedWriteError> write_with(const stdfs::path& root, std::string_view rel, mode_t mode,
                                                    const std::function<int(int out)>& fill) {
  Made made;
  auto w = walk(root, rel, true, &made);
  if (!w) {
    made.undo();
    return std::unexpected(w.error());
  }
  auto fail = [&](ContainedWriteError e) -> std::expected<void, ContainedWriteError> {
    made.undo();
    return std::unexpected(e);
  };
  if (auto c = final_check(w->dir.fd, w->name); !c) return fail(c.error());
  // The temporary is new (O_EXCL): a file or link planted under its name
  // makes it pick the next one, never write through it. Its ".quorrin-"
  // name is one the clone's exclude line hides from git.
  const mode_t bits = mode & 0777;
  std::string tmp;
  Fd out;
  for (int i = 0; i < 64 && !out.ok(); ++i) {
    tmp = ".quorrin-write-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
    out = Fd(::openat(w->dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok() && errno != EEXIST) return fail(io_error(errno));
  }
  if (!out.ok()) return fail(io_error(EEXIST));
  auto drop_tmp = [&](int err) {
    out.reset();
    (void)::unlinkat(w->dir.fd, tmp.c_str(), 0);
    return fail(io_error(err));
  };
  // The mode is set on the descriptor, so the umask cannot narrow or widen it.
  if (::fchmod(out.fd, bits) != 0) return drop_tmp(errno);
  if (int err = fill(out.fd); err != 0) return drop_tmp(err);
  if (::close(out.release()) != 0) return drop_tmp(errno);
  // The final name is checked again right before the rename: renameat
  // replaces a link rather than following it, but a link there is one the
  // clone carries, and is not ours to replace.
  if (auto c = final_check(w->dir.fd, w->name); !c) {
    (void)::unlinkat(w->dir.fd, tmp.c_str(), 0);
    return fail(c.error());
  }
  if (::renameat(w->dir.fd, tmp.c_str(), w->dir.fd, w->name.c_str()) != 0) return drop_tmp(errno);
  return {};
}

}  // namespace

namespace {

// The upper-case form of one character, for the scripts listed in the header.
void put_upper(std::string& out, char32_t c) {
  if (c >= 'a' && c <= 'z') return text::utf8_append(out, c - 0x20);
  if (c < 0xB5) return text::utf8_append(out, c);
  if (c == 0xB5) return text::utf8_append(out, 0x39C);  // micro sign: Greek capital mu
  if (c == 0xDF) return out.append("SS"), void();
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return text::utf8_append(out, c - 0x20);
  if (c == 0xFF) return text::utf8_append(out, 0x178);
  if (c == 0x131) return text::utf8_append(out, 'I');  // dotless i
  if (c == 0x17F) return text::utf8_append(out, 'S');  // long s
  if (c >= 0x100 && c <= 0x137 && (c & 1)) return text::utf8_append(out, c - 1);
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return text::utf8_append(out, c - 1);
  if (c >= 0x14A && c <= 0x177 && (c & 1)) return text::utf8_append(out, c - 1);
  if ((c == 0x17A || c == 0x17C || c == 0x17E)) return text::utf8_append(out, c - 1);
  if (c == 0x3C2) return text::utf8_append(out, 0x3A3);  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return text::utf8_append(out, c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return text::utf8_append(out, c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return text::utf8_append(out, c - 0x50);
  text::utf8_append(out, c);
}

bool ignorable(char32_t c) {
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

bool git_folder_name(std::string_view folded) {
  if (folded == ".GIT") return true;
  return folded.starts_with("GIT~") && text::all_digits(folded.substr(4));
}

}  // namespace

std::string relpath_component_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) {  // not UTF-8: the byte is kept as it is
      out += text[i++];
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (!ignorable(c)) put_upper(out, c);
  }
  return out;
}

bool relpath_components_safe(std::string_view rel) {
  if (!agents::relpath_is_safe(rel)) return false;
  for (const auto& part : parts_of(rel))
    if (git_folder_name(relpath_component_fold(part))) return false;
  return true;
}

std::string ContainedWriteError::text() const {
  if ((kind == ContainedWriteKind::Io || kind == ContainedWriteKind::UnsupportedPlatform) && io) return io.message();
  return std::string(reason());
}

std::expected<int, ContainedWriteError> contained_open_dir(const stdfs::path& root, std::string_view rel,
                                                           bool create) {
  // An empty path is the root itself.
  if (!rel.empty() && !agents::relpath_is_safe(rel)) return std::unexpected(refused(ContainedWriteKind::UnsafeRelpath));
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return std::unexpected(io_error(errno));
  if (rel.empty()) return cur.release();
  for (const auto& part : parts_of(rel)) {
    auto next = open_part(cur.fd, part, create, nullptr);
    if (!next) return std::unexpected(next.error());
    cur = std::move(*next);
  }
  return cur.release();
}

std::expected<void, ContainedWriteError> contained_probe_dest(const stdfs::path& root, std::string_view rel) {
  auto w = walk(root, rel, false, nullptr);
  if (!w) {
    // A folder still to be made is writable; only the parts that exist count.
    if (w.error().kind != ContainedWriteKind::Io || w.error().io != std::errc::no_such_file_or_directory)
      return std::unexpected(w.error());
    return {};
  }
  return final_check(w->dir.fd, w->name);
}

std::expected<void, ContainedWriteError> contained_copy_file(const stdfs::path& root, std::string_view rel,
                                                             const stdfs::path& source) {
  if (!agents::relpath_is_safe(rel)) return std::unexpected(refused(ContainedWriteKind::UnsafeRelpath));
  // O_NONBLOCK: a fifo planted as the source must not hang the caller.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(io_error(errno));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error(EINVAL));
  return write_with(root, rel, st.st_mode, [&](int out) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (auto w = fs::write_all(out, std::string_view(buf, static_cast<size_t>(n))); !w) return w.error().value();
    }
  });
}

std::expected<void, ContainedWriteError> contained_remove_file(const stdfs::path& root, std::string_view rel) {
  if (!agents::relpath_is_safe(rel)) return std::unexpected(refused(ContainedWriteKind::UnsafeRelpath));
  auto parts = parts_of(rel);
  std::vector<Fd> chain;
  chain.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chain.back().ok()) return std::unexpected(io_error(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_part(chain.back().fd, parts[i], false, nullptr);
    if (!next) return std::unexpected(next.error());
    chain.push_back(std::move(*next));
  }
  struct stat st{};
  if (::fstatat(chain.back().fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(io_error(EISDIR));
  if (::unlinkat(chain.back().fd, parts.back().c_str(), 0) != 0) return std::unexpected(io_error(errno));
  // Emptied folders go, deepest first; the first that is not empty stops it.
  for (size_t i = parts.size() - 1; i-- > 0;)
    if (::unlinkat(chain[i].fd, parts[i].c_str(), AT_REMOVEDIR) != 0) break;
  return {};
}

}  // namespace quorrin::clone
