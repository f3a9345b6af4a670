#include "plugin/clone/remove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/clone/create.h"

namespace quorrin::clone {

namespace {

namespace stdfs = std::filesystem;
std::atomic<bool> g_rename_fails{false};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void clone_remove_rename_fail_for_tests(bool on) { g_rename_fails = on; }

std::optional<std::string> sibling_name_base(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto last = name.rfind('-');
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1))) return std::nullopt;
  auto rest = name.substr(0, last);
  auto mid = rest.rfind('-');
  if (mid == std::string_view::npos || !all_digits(rest.substr(mid + 1))) return std::nullopt;
  auto base = rest.substr(0, mid);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

std::expected<void, std::string> remove_dir_retry(const stdfs::path& path) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds waits[] = {0ms, 200ms, 1000ms};
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (waits[attempt - 1].count() > 0) std::this_thread::sleep_for(waits[attempt - 1]);
    std::error_code ec;
    // remove_all does not follow links: a link inside the tree goes, its
    // target stays.
    stdfs::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    last = ec.message();
    kit::warn("clone.remove_retry").kv("path", path.string()).kv("attempt", attempt).kv("err", last);
  }
  return std::unexpected(last);
}

std::expected<void, std::string> clone_remove_dir(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::exists(path, ec)) {
    auto trash = sibling_free_path(path, ".trash-");
    bool renamed = false;
    if (trash && !g_rename_fails.load()) {
      stdfs::rename(path, *trash, ec);
      renamed = !ec;
    }
    if (renamed) {
      if (auto r = remove_dir_retry(*trash); !r)
        return std::unexpected("remove trashed clone dir " + trash->string() + ": " + r.error());
    } else if (auto r = remove_dir_retry(path); !r) {
      return std::unexpected("remove clone dir " + path.string() + ": " + r.error());
    }
  }
  auto parent = path.parent_path();
  auto name = path.filename().string();
  if (parent.empty() || name.empty()) return {};
  stdfs::directory_iterator it(parent, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto entry = text::utf8_lossy(it->path().filename().native());
    if (sibling_name_base(entry, ".trash-") != name) continue;
    std::error_code e2;
    auto st = it->symlink_status(e2);
    if (e2 || !stdfs::is_directory(st)) continue;
    if (auto r = remove_dir_retry(it->path()); !r)
      return std::unexpected("remove trashed clone dir " + it->path().string() + ": " + r.error());
  }
  return {};
}

void clone_dir_remove_if_empty(const stdfs::path& dir) { (void)clone_parent_remove_if_empty(dir); }

std::expected<void, std::string> clone_parent_remove_if_empty(const stdfs::path& dir) {
  std::error_code ec;
  if (stdfs::symlink_status(dir, ec).type() == stdfs::file_type::not_found) return {};
  bool only_junk = true, junk = false;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (it->path().filename() != ".DS_Store" || sec || stdfs::is_directory(st) || stdfs::is_symlink(st)) {
      only_junk = false;
      break;
    }
    junk = true;
  }
  if (only_junk && junk) (void)::unlink((dir / ".DS_Store").c_str());
  if (::rmdir(dir.c_str()) != 0)
    return std::unexpected("remove clone parent dir " + dir.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace quorrin::clone
