#include "plugin/harness/claude_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/crypto.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/text/utf8.h"

namespace quorrin::harness {

namespace stdfs = std::filesystem;

namespace {

ConfigIoError io_error(std::error_code ec) { return ConfigIoError{ec, ec.message()}; }
ConfigIoError no_file_name() {
  return ConfigIoError{std::make_error_code(std::errc::invalid_argument), "config path has no file name"};
}

// D and F of a path; none when the last component is no file name.
std::optional<std::pair<stdfs::path, stdfs::path>> split(const stdfs::path& path) {
  stdfs::path p = path;
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();  // "a/b/" names b
  stdfs::path f = p.filename();
  if (f.empty() || f == "." || f == "..") return std::nullopt;
  stdfs::path d = p.parent_path();
  if (d.empty()) d = ".";
  return std::make_pair(d, f);
}

std::string uuid_hex() {
  std::string u = crypto::uuid_v4();
  std::erase(u, '-');
  return u;
}

template <class T>
std::expected<T, ConfigIoError> logged(const stdfs::path& path, ConfigIoError e) {
  claude_config_log_write_failed(path, e);
  return std::unexpected(std::move(e));
}

std::optional<std::string> current_content(const stdfs::path& p) {
  auto t = fs::read_file(p);
  if (!t) return std::nullopt;
  return std::move(*t);
}

}  // namespace

void claude_config_log_write_failed(const stdfs::path& path, const ConfigIoError& err) {
  auto parts = split(path);
  std::string file = parts ? text::utf8_lossy(parts->second.native()) : std::string();
  log::warn("config.write_failed").kv("file", file.empty() ? file : log::word(file)).kv("kind", fs::io_kind_name(fs::io_kind_of(err.code)));
}

std::expected<fs::LockFile, ConfigIoError> claude_config_lock(const stdfs::path& path) {
  auto parts = split(path);
  if (!parts) return logged<fs::LockFile>(path, no_file_name());
  std::error_code ec;
  stdfs::create_directories(parts->first, ec);
  if (ec) return logged<fs::LockFile>(path, io_error(ec));
  auto lock = fs::LockFile::acquire(parts->first / ("." + parts->second.string() + ".vuvudazid-lock"));
  if (!lock) return logged<fs::LockFile>(path, io_error(lock.error()));
  return std::move(*lock);
}

std::expected<void, ConfigIoError> claude_config_write_atomic(const stdfs::path& path, std::string_view bytes,
                                                              const AtomicConfigWrite& opts) {
  auto parts = split(path);
  if (!parts) return logged<void>(path, no_file_name());
  const auto& [dir, name] = *parts;
  stdfs::path target = dir / name;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return logged<void>(path, io_error(ec));
  // The harness may have written the file since it was read: publishing
  // then would lose its change.
  bool changed = false;
  fs::AtomicWriteOptions w;
  w.mode = opts.executable ? 0755 : 0600;
  w.force_mode = true;
  w.temp_exclusive = true;
  if (opts.unchanged_from)
    w.before_rename = [&]() -> std::error_code {
      if (current_content(target) == *opts.unchanged_from) return {};
      changed = true;
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    };
  // Each attempt names its temporary afresh; a name already taken is tried
  // again with another one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string tmp = name.string() + "." + (opts.temp_hex ? opts.temp_hex() : uuid_hex()) + ".tmp";
    w.temp_name = tmp;
    auto r = fs::atomic_write(target, bytes, w);
    if (r) return {};
    if (changed)
      return std::unexpected(
          ConfigIoError{std::make_error_code(std::errc::resource_unavailable_try_again), "changed while being edited"});
    if (r.error() != std::errc::file_exists) return logged<void>(path, io_error(r.error()));
  }
  return logged<void>(path, io_error(std::make_error_code(std::errc::file_exists)));
}

std::expected<void, std::string> claude_trust_project(std::string_view folder, const TrustOptions& opts) {
  stdfs::path home;
  if (opts.home) {
    home = *opts.home;
  } else {
    const char* h = ::getenv("HOME");
    if (!h) return {};
    home = h;
  }
  if (!text::utf8_valid(folder)) return {};
  stdfs::path config = home / ".claude.json";
  const std::string shown = config.string();
  auto lock = claude_config_lock(config);
  if (!lock) return std::unexpected("locking " + shown + ": " + lock.error().message);
  // A few rounds: each one reads afresh what the harness last wrote.
  for (int round = 0; round < 8; ++round) {
    std::optional<std::string> before;
    std::error_code ec;
    std::string text = "{}";
    if (auto st = stdfs::status(config, ec); !ec && stdfs::exists(st)) {
      auto t = fs::read_file(config);
      if (!t) return std::unexpected("reading " + shown + ": " + t.error().message());
      before = *t;
      text = *t;
    }
    auto doc = json::parse_value(text);
    if (!doc) return std::unexpected("updating trust in " + shown + ": invalid JSON: " + doc.error().text());
    auto* root = doc->if_object();
    if (!root) return {};
    if (!root->contains("projects")) root->emplace("projects", boost::json::object());
    auto* projects = root->at("projects").if_object();
    if (!projects) return {};
    std::string key(folder);
    if (!projects->contains(key)) projects->emplace(key, boost::json::object());
    auto* entry = projects->at(key).if_object();
    if (!entry) return {};
    if (auto* t = entry->if_contains("hasTrustDialogAccepted"); t && t->is_bool() && t->get_bool()) return {};
    (*entry)["hasTrustDialogAccepted"] = true;
    std::string out = json::to_pretty_text(*doc, 2);
    if (opts.before_publish) opts.before_publish();
    AtomicConfigWrite w;
    w.unchanged_from = before;
    auto r = claude_config_write_atomic(config, out, w);
    if (r) return {};
    if (r.error().code != std::errc::resource_unavailable_try_again)
      return std::unexpected("publishing " + shown + ": " + r.error().message);
  }
  return std::unexpected("publishing " + shown + ": it kept changing while being edited");
}

bool codex_config_feature_key_check(std::string_view key) {
  constexpr std::string_view prefix = "features.";
  if (key.size() <= prefix.size() || !key.starts_with(prefix)) return false;
  for (char c : key.substr(prefix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorrin::harness
