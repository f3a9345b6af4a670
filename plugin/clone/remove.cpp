#include "base/os/os.h"
#include "plugin/clone/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/clone/create.h"
#include "plugin/clone/staging_maker.h"
#include "base/fs/fs.h"
#include "plugin/transport/this_pc_distro.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::clone {

namespace {

namespace stdfs = std::filesystem;

}  // namespace

std::optional<std::string> sibling_name_base(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto last = name.rfind('-');
  if (last == std::string_view::npos || !text::all_digits(name.substr(last + 1))) return std::nullopt;
  auto rest = name.substr(0, last);
  auto mid = rest.rfind('-');
  if (mid == std::string_view::npos || !text::all_digits(rest.substr(mid + 1))) return std::nullopt;
  auto base = rest.substr(0, mid);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

namespace {

using os::Fd;

int remove_entry_at(int dir, const std::string& name);

// While set, the bytes of every file the removal unlinks (from the lstat it
// takes of each entry just before its unlink) are added here.
thread_local uint64_t* t_removed_bytes = nullptr;

// The system error behind the removal's last failure on this thread, for
// callers that name its kind.
thread_local std::error_code t_failure_code;

// `text`, noting `err` as the failure's system error.
std::string failed_with(int err, std::string text) {
  t_failure_code = std::error_code(err, std::generic_category());
  return text;
}

// Empties the open folder `fd` (taken over). A folder its owner may not
// write (a checkout can leave some) is opened up first: through its
// descriptor, so nothing outside the tree changes.
int empty_dir(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = 0;
  for (const auto& n : names)
    if (int r = remove_entry_at(::dirfd(d), n); r && !err) err = r;
  ::closedir(d);
  return err;
}

// Removes `name` in the open folder `dir` without following it: anything
// but a real folder is unlinked, a folder is emptied through its own
// descriptor first. 0 or the errno.
int remove_entry_at(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) == 0) {
        if (t_removed_bytes && S_ISREG(st.st_mode) && st.st_size > 0) *t_removed_bytes += static_cast<uint64_t>(st.st_size);
        return 0;
      }
      if (errno == ENOENT) return 0;
      if (errno == EISDIR) continue;  // made a folder meanwhile
      return errno;
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return 0;
      if (errno == ELOOP || errno == ENOTDIR) continue;  // swapped for a link or a file: looked at again
      return errno;
    }
    if (int r = empty_dir(fd)) return r;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  }
  return EAGAIN;
}

// remove_entry_at in up to three attempts (waiting 0, 200 and 1000 ms
// before them), each failed one logged "clone.remove_retry" with `shown`.
std::expected<void, std::string> remove_entry_retry(int dir, const std::string& name, const stdfs::path& shown) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds waits[] = {0ms, 200ms, 1000ms};
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (waits[attempt - 1].count() > 0) std::this_thread::sleep_for(waits[attempt - 1]);
    int err = remove_entry_at(dir, name);
    if (err == 0) return {};
    last = failed_with(err, std::error_code(err, std::generic_category()).message());
    kit::warn("clone.remove_retry").kv("path", shown.string()).kv("attempt", attempt).kv("err", last);
  }
  return std::unexpected(last);
}

// Absolute, and no "." or ".." anywhere: the path means what it says.
bool plain_absolute(const stdfs::path& p) {
  if (!p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "." || part == "..") return false;
  return true;
}

// The names below `tree` leading to `p`, when `p` lies strictly below it.
std::optional<std::vector<std::string>> names_below(const stdfs::path& p, const stdfs::path& tree) {
  auto rel = p.lexically_relative(tree);
  if (rel.empty() || rel == ".") return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : rel) {
    if (part.empty() || part == ".." || part == ".") return std::nullopt;
    out.push_back(part.native());
  }
  return out;
}

struct Reached {
  Fd parent;  // the folder holding the final name
  std::string name;
};

std::string refusal_text(const stdfs::path& p) { return std::string(kRootEscapes) + ": " + p.string(); }

// From the tree the path lies in, one folder at a time, never through a
// link. None when a folder on the way is not there (nothing to remove).
std::expected<std::optional<Reached>, std::string> reach(const std::vector<stdfs::path>& trees, const stdfs::path& p) {
  if (!plain_absolute(p) || p.filename().empty()) return std::unexpected(refusal_text(p));
  std::optional<std::vector<std::string>> names;
  stdfs::path tree;
  for (const auto& t : trees) {
    if (!plain_absolute(t)) continue;
    if ((names = names_below(p, t.lexically_normal()))) {
      tree = t.lexically_normal();
      break;
    }
  }
  if (!names) return std::unexpected(refusal_text(p));
  Fd cur(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    const int err = errno;
    if (err == ENOENT) return std::optional<Reached>();
    return std::unexpected(failed_with(err, "remove clone dir " + p.string() + ": " + std::strerror(err)));
  }
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& part = (*names)[i];
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      struct stat st{};
      if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(refusal_text(p));
      if (err == ENOENT || err == ENOTDIR) return std::optional<Reached>();
      return std::unexpected(failed_with(err, "remove clone dir " + p.string() + ": " + std::strerror(err)));
    }
    cur = std::move(next);
  }
  return std::optional<Reached>(Reached{std::move(cur), names->back()});
}

// The maker's record beside `name` in the open folder `dir`
// (plugin/clone/staging_maker), which goes with its folder.
void maker_record_drop(int dir, const std::string& name) {
  const std::string rec = name + ".maker";
  struct stat st{};
  if (::fstatat(dir, rec.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) (void)::unlinkat(dir, rec.c_str(), 0);
}

// Names this process as the maker of the trash folder `name` in `dir`.
void maker_record_put(int dir, const std::string& name) {
  auto me = staging_maker_self();
  if (!me) return;
  Fd fd(::openat(dir, (name + ".maker").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) (void)fs::write_all(fd.get(), staging_maker_text(*me));
}

// The trash siblings of `name` in the open folder `dir`.
std::expected<void, std::string> trash_sweep(int dir, const std::string& name, const stdfs::path& parent) {
  DIR* d = ::fdopendir(::dup(dir));
  if (!d) return {};
  std::vector<std::string> found;
  while (auto* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (sibling_name_base(text::utf8_lossy(entry), ".trash-") != name) continue;
    struct stat st{};
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) found.push_back(entry);
  }
  ::closedir(d);
  for (const auto& f : found) {
    if (auto r = remove_entry_retry(dir, f, parent / f); !r)
      return std::unexpected("remove trashed clone dir " + (parent / f).string() + ": " + r.error());
    maker_record_drop(dir, f);
  }
  return {};
}

std::expected<void, std::string> remove_if_empty(const Reached& at, const stdfs::path& p) {
  const char* name = at.name.c_str();
  auto failed = [&](int err) {
    return std::unexpected(failed_with(err, "remove clone parent dir " + p.string() + ": " + std::strerror(err)));
  };
  struct stat st{};
  if (::fstatat(at.parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno);
  }
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  Fd dir(::openat(at.parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed(errno);
  bool only_junk = true, junk = false;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat es{};
      if (n != ".DS_Store" || ::fstatat(dir.get(), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(es.st_mode)) {
        only_junk = false;
        break;
      }
      junk = true;
    }
    ::closedir(d);
  }
  if (only_junk && junk) (void)::unlinkat(dir.get(), ".DS_Store", 0);
  if (::unlinkat(at.parent.get(), name, AT_REMOVEDIR) != 0) return failed(errno);
  return {};
}

// This PC's trees for one path: the distribution is asked for its home only
// when the path is not in the app home's projects folder.
std::vector<stdfs::path> local_trees_for(const stdfs::path& p) {
  std::vector<stdfs::path> trees;
  if (auto home = app_home_dir()) {
    trees.push_back(*home / "projects");
    if (plain_absolute(p) && names_below(p, trees.back().lexically_normal())) return trees;
    trees.clear();
  }
  return clone_local_trees();
}

}  // namespace

std::vector<stdfs::path> clone_local_trees() {
  std::vector<stdfs::path> trees;
  if (auto home = app_home_dir()) trees.push_back(*home / "projects");
  // The distribution's own app folder, where this PC's Linux-side clones
  // and base checkouts live.
  if (auto clones = clone_distro_clones_tree()) {
    trees.push_back(*clones);
    trees.push_back(clones->parent_path() / "base");
  }
  return trees;
}

std::optional<stdfs::path> clone_distro_clones_tree() {
  auto h = transport::this_pc_distro_home();
  if (!h) return std::nullopt;
  return h->clones();
}

stdfs::path clone_path_for_app(const stdfs::path& p) {
  if (!plain_absolute(p)) return p;
  if (auto home = app_home_dir(); home && names_below(p, (*home / "projects").lexically_normal())) return p;
  auto h = transport::this_pc_distro_home();
  if (!h || !h->holds(p)) return p;
  auto opened = h->for_app(p.string());
  return opened ? *opened : p;
}

std::optional<stdfs::path> clone_agent_tree_of(const stdfs::path& p) {
  if (!plain_absolute(p)) return std::nullopt;
  auto two_below = [&](const stdfs::path& tree) {
    auto names = names_below(p, tree.lexically_normal());
    return names && names->size() == 2;
  };
  std::optional<stdfs::path> projects;
  if (auto home = app_home_dir()) {
    projects = (*home / "projects").lexically_normal();
    if (two_below(*projects)) return projects;
    if (names_below(p, *projects)) return std::nullopt;
  }
  if (auto clones = clone_distro_clones_tree(); clones && plain_absolute(*clones) && two_below(*clones)) return clones;
  return std::nullopt;
}

namespace {

// The trees as the app opens them: a distribution's through the mapping.
std::vector<stdfs::path> trees_for_app(const std::vector<stdfs::path>& trees) {
  std::vector<stdfs::path> out;
  out.reserve(trees.size());
  for (const auto& t : trees) out.push_back(clone_path_for_app(t));
  return out;
}

}  // namespace

static std::expected<void, std::string> clone_remove_within_run(const std::vector<stdfs::path>& trees,
                                                                const stdfs::path& path, RemoveMode mode,
                                                                uint64_t* removed_bytes);

std::optional<std::string> clone_remove_refusal(const std::vector<stdfs::path>& trees, const stdfs::path& path) {
  auto r = reach(trees_for_app(trees), clone_path_for_app(path));
  if (!r && r.error().starts_with(kRootEscapes)) return r.error();
  return std::nullopt;
}

std::expected<void, std::string> clone_remove_within(const std::vector<stdfs::path>& trees, const stdfs::path& path,
                                                     RemoveMode mode, uint64_t* removed_bytes, std::error_code* cause) {
  t_failure_code.clear();
  auto r = clone_remove_within_run(trees, path, mode, removed_bytes);
  if (cause) *cause = r ? std::error_code() : t_failure_code;
  return r;
}

static std::expected<void, std::string> clone_remove_within_run(const std::vector<stdfs::path>& trees,
                                                                const stdfs::path& path, RemoveMode mode,
                                                                uint64_t* removed_bytes) {
  auto at = reach(trees_for_app(trees), clone_path_for_app(path));
  if (!at) {
    kit::warn("clone.remove_refused").kv("path", path.string()).kv("reason", at.error().starts_with(kRootEscapes)
                                                                                   ? kRootEscapes
                                                                                   : std::string_view("ioError"));
    return std::unexpected(at.error());
  }
  if (!*at) return {};
  const Reached& r = **at;
  if (mode == RemoveMode::if_empty) return remove_if_empty(r, path);
  const stdfs::path parent = path.parent_path();
  struct stat st{};
  if (::fstatat(r.parent.get(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::optional<std::string> trash;
    if (S_ISDIR(st.st_mode)) {
      const std::string head = ".trash-" + r.name + "-" + std::to_string(::getpid()) + "-";
      struct stat ts{};
      for (int n = 0; n < 10000 && !trash; ++n)
        if (::fstatat(r.parent.get(), (head + std::to_string(n)).c_str(), &ts, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
          trash = head + std::to_string(n);
      if (trash) maker_record_put(r.parent.get(), *trash);
      if (trash && ::renameat(r.parent.get(), r.name.c_str(), r.parent.get(), trash->c_str()) != 0) {
        maker_record_drop(r.parent.get(), *trash);
        trash.reset();
      }
    }
    // A link or a file goes as itself; a folder moved aside is deleted
    // under its trash name, one that could not be is deleted in place.
    struct Counting {
      explicit Counting(uint64_t* to) { t_removed_bytes = to; }
      ~Counting() { t_removed_bytes = nullptr; }
    } counting{removed_bytes};
    if (trash) {
      if (auto e = remove_entry_retry(r.parent.get(), *trash, parent / *trash); !e)
        return std::unexpected("remove trashed clone dir " + (parent / *trash).string() + ": " + e.error());
      maker_record_drop(r.parent.get(), *trash);
    } else if (auto e = remove_entry_retry(r.parent.get(), r.name, path); !e) {
      return std::unexpected("remove clone dir " + path.string() + ": " + e.error());
    }
    // A staging folder's record goes with it.
    if (S_ISDIR(st.st_mode)) maker_record_drop(r.parent.get(), r.name);
  }
  return trash_sweep(r.parent.get(), r.name, parent);
}

std::expected<void, std::string> clone_remove_dir(const stdfs::path& path, std::error_code* cause) {
  return clone_remove_within(local_trees_for(path), path, RemoveMode::tree, nullptr, cause);
}

std::expected<void, std::string> clone_dir_remove_if_empty(const stdfs::path& dir) {
  return clone_remove_within(local_trees_for(dir), dir, RemoveMode::if_empty);
}

}  // namespace quorrin::clone
