/*
 * Works out where task attachments live, decides whether a path given as text names a file
 * directly inside one of those folders, and deletes such files. Roots are computed from the data
 * folder: one primary root and the older ones still recognised. Each path to be deleted goes
 * through the check against these roots first, and the unlink uses the path the check built, not
 * the caller's text. Separately, a set of held paths is kept in memory under a mutex, and each
 * change to it is published as a JSON file below the primary root.
 */
#include "plugin/tasks/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "kit/log.h"
#include "base/fs/fs.h"
#include "plugin/agents/ids.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/tasks/task_state.h"

namespace quorrin::agents {

namespace {

namespace stdfs = std::filesystem;

// Compares the text of the paths only: "/a/./b" equals "/a/b", but links are not followed and
// neither path has to exist.
bool same_components(const stdfs::path& a, const stdfs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::string errno_kind(int err) { return std::string(vuvudazid::io_kind_name(std::error_code(err, std::generic_category()))); }

}  // namespace

std::expected<AttachmentRoots, std::string> attachments_root_dir(AppState& st) {
  return attachments_root_dir_of(st.folders.get());
}

// Computes the roots without touching them on disk. A data folder /x/com.quorrin gives the primary
// /x/quorrin/task-attachments, with the legacy roots under /x/com.quorrin and
// /x/com.quorrin.nightly.
std::expected<AttachmentRoots, std::string> attachments_root_dir_of(vuvudazid::AppFolders* folders) {
  if (!folders) return std::unexpected(std::string("resolve app config dir"));
  auto data = folders->data_dir();
  if (!data) return std::unexpected("resolve app data dir: " + data.error().message);
  // The config and data folders are one folder here.
  stdfs::path config = *data;
  AttachmentRoots r;
  if (config.filename() == "quorrin") {
    r.primary = config / "task-attachments";
  } else {
    // The parent of "/" is "/" itself, so a folder without a real parent is an error here.
    if (!config.has_parent_path() || config.parent_path() == config)
      return std::unexpected(std::string("cannot resolve the shared attachments dir"));
    r.primary = config.parent_path() / "quorrin" / "task-attachments";
  }
  std::vector<stdfs::path> candidates{*data};
  if (data->has_parent_path() && data->parent_path() != *data)
    for (const char* id : {"com.quorrin.nightly", "com.quorrin"}) {
      auto c = data->parent_path() / id;
      bool dup = false;
      for (const auto& e : candidates) dup = dup || same_components(e, c);
      if (!dup) candidates.push_back(c);
    }
  for (const auto& c : candidates) {
    auto root = c / "task-attachments";
    // When the data folder is already "quorrin", its root is the primary one and must not be
    // listed again as legacy.
    if (!same_components(root, r.primary)) r.legacy.push_back(root);
  }
  return r;
}

// The detailed cause goes to the log under `label`; the caller gets only a fixed text.
std::expected<AttachmentRoots, std::string> attachments_roots_for(AppState& st, std::string_view label) {
  auto r = attachments_root_dir(st);
  if (!r) {
    kit::warn(std::string(label)).text(" cannot resolve attachment roots: " + r.error());
    return std::unexpected(std::string("attachment I/O failed"));
  }
  return r;
}

// Gives PathFound with a rebuilt path, PathMissing when the place is right but no file is there,
// or PathRefused with a reason.
PathCheck attachment_path_check(const AttachmentRoots& roots, std::string_view text) {
  // The file system would read the name cut short at a NUL: another file.
  if (text.find('\0') != std::string_view::npos) return PathRefused{"nulInPath"};
  stdfs::path p{std::string(text)};
  if (!p.is_absolute()) return PathRefused{"outsideRoot"};
  for (const auto& part : p)
    if (part == "." || part == "..") return PathRefused{"outsideRoot"};
  auto name = p.filename();
  // A trailing slash leaves an empty name. Names with a leading dot are refused, which covers the
  // ".holds" folder that lives in the primary root.
  if (name.empty() || name.native().starts_with('.')) return PathRefused{"outsideRoot"};
  auto parent = p.parent_path();
  std::error_code ec;
  auto canon_parent = stdfs::canonical(parent, ec);
  bool have_parent = !ec;
  std::vector<stdfs::path> all{roots.primary};
  all.insert(all.end(), roots.legacy.begin(), roots.legacy.end());
  std::optional<stdfs::path> matched;
  for (const auto& root : all) {
    std::error_code rec;
    auto canon_root = stdfs::canonical(root, rec);
    // The parent may match a root as written, which works even if the folder does not exist, or
    // after links are resolved on both sides. Subfolders of a root match neither way.
    bool written = same_components(parent, root);
    bool canonical = have_parent && !rec && canon_parent == canon_root;
    if (written || canonical) {
      matched = rec ? root : canon_root;
      break;
    }
  }
  if (!matched) return PathRefused{"outsideRoot"};
  auto candidate = *matched / name;
  struct stat sb {};
  // `lstat` looks at the entry itself, so a link is seen as a link and refused below; `stat` would
  // report on its target.
  if (::lstat(candidate.c_str(), &sb) != 0) {
    if (errno == ENOENT) return PathMissing{};
    return PathRefused{"notAFile"};
  }
  if (S_ISLNK(sb.st_mode)) return PathRefused{"symlink"};
  if (S_ISDIR(sb.st_mode)) return PathRefused{"notAFile"};
  return PathFound{candidate};
}

// Writes the whole held set, not a change to it, so a later publish makes up for one that failed.
// Failures are only logged.
void holds_publish(const stdfs::path& holds_dir, std::string_view bundle_id, const std::set<stdfs::path>& held) {
  auto fail = [&](int err) {
    kit::warn("attachments.holds_publish_failed").kv("kind", errno_kind(err)).kv("held", held.size());
  };
  std::error_code ec;
  stdfs::create_directories(holds_dir, ec);
  if (ec) return fail(ec.value());
  boost::json::array paths;
  for (const auto& p : held) paths.emplace_back(p.string());
  std::string text = boost::json::serialize(boost::json::object{{"paths", std::move(paths)}});
  // A fresh temporary name each time, as other processes of the bundle
  // publish beside it.
  const std::string tmp = "." + std::string(bundle_id) + "." + uuid_v4_simple() + ".tmp";
  fs::AtomicWriteOptions w;
  w.temp_name = tmp;
  w.temp_exclusive = true;
  if (auto r = fs::atomic_write(holds_dir / (std::string(bundle_id) + ".json"), text, w); !r) fail(r.error().value());
}

void holds_remove_locked(AppState& st, const stdfs::path& primary, const std::vector<std::string>& paths) {
  std::lock_guard lk(st.get<TaskState>().attachment_holds->mutex);
  bool any = false;
  // The erase stands left of `||` so that it runs for every path; the other way round, the first
  // hit would skip the rest.
  for (const auto& p : paths) any = st.get<TaskState>().attachment_holds->paths.erase(stdfs::path(p)) > 0 || any;
  // Published with the mutex still held, so files are written in the order the set changed. If
  // nothing was removed, nothing is written.
  if (any) holds_publish(primary / ".holds", st.bundle_id, st.get<TaskState>().attachment_holds->paths);
}

void holds_insert(AppState& st, const stdfs::path& primary, const std::vector<std::string>& paths) {
  std::lock_guard lk(st.get<TaskState>().attachment_holds->mutex);
  bool any = false;
  for (const auto& p : paths) any = st.get<TaskState>().attachment_holds->paths.insert(stdfs::path(p)).second || any;
  if (any) holds_publish(primary / ".holds", st.bundle_id, st.get<TaskState>().attachment_holds->paths);
}

// Each path is handled on its own: a refused one is logged, a missing one is passed over silently,
// and the rest go on.
void attachments_delete(const AttachmentRoots& roots, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto c = attachment_path_check(roots, p);
    if (auto* r = std::get_if<PathRefused>(&c)) {
      kit::warn("attachments.delete_refused").kv("reason", r->reason);
      continue;
    }
    auto* f = std::get_if<PathFound>(&c);
    if (!f) continue;
    // ENOENT is no failure here, as the file may vanish between the check and the unlink.
    if (::unlink(f->path.c_str()) != 0 && errno != ENOENT)
      kit::warn("attachments.delete_failed").kv("kind", errno_kind(errno));
  }
}

void attachments_delete_for_task(AppState& st, const std::vector<std::string>& paths) {
  // With nothing to delete, the roots are not resolved, so no warning about them can appear.
  if (paths.empty()) return;
  auto roots = attachments_root_dir(st);
  if (!roots) {
    kit::warn("attachments.delete_skipped")
        .kv("reason", "rootsUnresolved")
        .kv("count", paths.size())
        .kv("err", roots.error());
    return;
  }
  attachments_delete(*roots, paths);
}

}  // namespace quorrin::agents
