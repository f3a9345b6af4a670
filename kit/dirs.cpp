/*
 * Works out where the app keeps its data and, in the create functions, makes those folders. The
 * path resolver gives the shell config folder, app_config_dir_rule turns that into the shared app
 * config folder or the development override, and the private folders hang below the result. A
 * failure at any of these steps is handed up as a DirError. The last functions find folders that
 * share a parent with a given one.
 */
#include "kit/dirs.h"

#include "kit/env.h"
#include "kit/log.h"

namespace quorrin::kit {

namespace {

constexpr std::string_view kAppConfigName = "quorrin";

// `p` without trailing separators, so that "/a/b/" names "b" as its last
// component and has the parent "/a".
stdfs::path trimmed(stdfs::path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  // A root such as "/" arrives here unchanged: its last component is empty too, and without the
  // relative path check the loop would never end.
  return p;
}

// "/a/b/" gives "/a". A bare relative name gives an empty path, not none, so joining a name to it
// still works.
std::optional<stdfs::path> parent_of(const stdfs::path& dir) {
  stdfs::path p = trimmed(dir);
  if (!p.has_relative_path()) return std::nullopt;  // a root, or nothing
  return p.parent_path();
}

std::expected<stdfs::path, DirError> shell_config_dir(const platform::PathResolver& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(os_failure("resolve app config dir", dir.error()));
  return *dir;
}

// Missing parents are made too, and a folder that already exists is a success.
std::expected<stdfs::path, DirError> create(stdfs::path dir, std::string_view context) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_failure(std::string(context), ec));
  return dir;
}

// Kept for the whole process: folders are resolved on every call, and the notice would otherwise
// repeat each time.
std::atomic<bool> g_dev_data_dir_noticed{false};

}  // namespace

std::expected<stdfs::path, DirError> app_config_dir_rule(const stdfs::path& shell_config_dir,
                                                         const platform::Environment& env, std::string_view flavour,
                                                         std::atomic<bool>& ignored_noticed) {
  auto dev = kit_env_var_os(env, "DEV_DATA_DIR");
  // An empty or relative override is passed over without a notice.
  if (dev && !dev->empty() && stdfs::path(*dev).is_absolute()) {
    if (is_dev_flavour(flavour)) return stdfs::path(*dev);
    // exchange sets the flag and returns its old value in one step, so only one of several threads
    // logs. The default folder is used afterwards.
    if (!ignored_noticed.exchange(true)) {
      warn("store.dev_data_dir_ignored").kv("flavor", flavour).kv("reason", kBuildKind);
    }
  }
  // <roaming>/com.quorrin leads to <roaming>/quorrin. There is no result for a root or an empty
  // path.
  auto beside = kit_named_dir_beside(shell_config_dir, kAppConfigName);
  if (!beside) {
    return std::unexpected(DirError("cannot resolve the " + std::string(kAppConfigName) + " data dir beside " +
                                    shell_config_dir.string()));
  }
  return *beside;
}

std::expected<stdfs::path, DirError> kit_dev_data_dir(const stdfs::path& shell_config_dir) {
  return app_config_dir_rule(shell_config_dir, platform::process_environment(), kFlavour, g_dev_data_dir_noticed);
}

std::expected<stdfs::path, DirError> kit_app_config_dir(const platform::PathResolver& app) {
  auto s = shell_config_dir(app);
  if (!s) return s;
  return kit_dev_data_dir(*s);
}

std::expected<stdfs::path, DirError> kit_app_private_dir_from(const stdfs::path& shell_config_dir,
                                                              std::string_view name) {
  auto d = kit_dev_data_dir(shell_config_dir);
  if (!d) return d;
  // `name` has to be relative, as joining an absolute path would replace everything before it.
  return *d / "apps" / name;
}

std::expected<stdfs::path, DirError> kit_app_private_dir(const platform::PathResolver& app, std::string_view name) {
  auto s = shell_config_dir(app);
  if (!s) return s;
  return kit_app_private_dir_from(*s, name);
}

std::expected<stdfs::path, DirError> kit_create_app_private_dir(const platform::PathResolver& app,
                                                                std::string_view name) {
  auto d = kit_app_private_dir(app, name);
  if (!d) return d;
  return create(std::move(*d), "create app private dir");
}

std::expected<stdfs::path, DirError> kit_create_data_dir(const platform::PathResolver& app) {
  auto d = kit_app_config_dir(app);
  if (!d) return d;
  return create(std::move(*d), "create data dir");
}

std::expected<stdfs::path, DirError> kit_create_logs_dir(const platform::PathResolver& app) {
  auto s = shell_config_dir(app);
  if (!s) return s;
  // Built on the shell config folder, so logs stay separate per flavour and ignore the development
  // override.
  return create(*s / "logs", "create logs dir");
}

// Any failure on the way counts as "does not exist", and so does a plain file of that name.
bool kit_stable_data_dir_exists(const platform::PathResolver& app) {
  auto s = app.app_config_dir();
  if (!s) return false;
  auto parent = parent_of(*s);
  if (!parent) return false;
  std::error_code ec;
  return stdfs::is_directory(*parent / kStableIdentifier, ec);
}

std::optional<stdfs::path> kit_named_dir_beside(const stdfs::path& dir, std::string_view name) {
  // A match returns `dir` as the caller spelled it, trailing separator included.
  if (trimmed(dir).filename() == name) return dir;
  auto parent = parent_of(dir);
  if (!parent) return std::nullopt;
  return *parent / name;
}

std::vector<stdfs::path> kit_sibling_dirs(const stdfs::path& dir, std::span<const std::string_view> names) {
  std::vector<stdfs::path> out{dir};
  auto parent = parent_of(dir);
  if (!parent) return out;
  for (auto name : names) {
    stdfs::path p = *parent / name;
    bool seen = false;
    // Entries are trimmed before comparing because `dir` may end in a separator: "/r/a/" with the
    // names a, b, b gives "/r/a/" and "/r/b".
    for (const auto& q : out) seen = seen || trimmed(q) == p;
    if (!seen) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorrin::kit
