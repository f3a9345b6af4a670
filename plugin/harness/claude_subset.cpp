#include "plugin/harness/claude_subset.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/transport/exec.h"
#include "base/text/lines.h"

namespace quorrin::harness {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHomeUnreadable = "distro home unreadable";

// The walk keeps the real paths of the folders it is inside, so a link
// back to one of them ends there instead of repeating the tree (two such
// links in one folder would double the work at every level).
void subset_walk_in(const stdfs::path& folder, const std::optional<std::string>& prefix, uint32_t depth,
                    std::vector<std::string>& out, std::set<stdfs::path>& inside) {
  if (depth > kClaudeSubsetMaxDepth) return;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  std::error_code real_ec;
  const stdfs::path real = stdfs::canonical(folder, real_ec);
  if (!real_ec && !inside.insert(real).second) return;
  std::vector<std::pair<std::string, stdfs::path>> entries;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    entries.emplace_back(prefix ? *prefix + "/" + name : name, e.path());
  }
  for (const auto& [rel, path] : entries) {
    std::error_code sec;
    const auto own = stdfs::symlink_status(path, sec);
    if (sec) {
      out.push_back(rel);
      continue;
    }
    bool folder_like = stdfs::is_directory(own);
    if (stdfs::is_symlink(own)) {
      std::error_code lec;
      folder_like = stdfs::is_directory(stdfs::status(path, lec)) && !lec;
    }
    if (folder_like) subset_walk_in(path, rel, depth + 1, out, inside);
    else out.push_back(rel);
  }
  if (!real_ec) inside.erase(real);
}

}  // namespace

namespace {

std::optional<stdfs::path> claude_dir_under(const char* variable) {
  const char* base = std::getenv(variable);
  if (!base || !*base) return std::nullopt;
  stdfs::path dir = stdfs::path(base) / ".claude";
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

std::optional<stdfs::path> claude_subset_source_dir() { return claude_dir_under("USERPROFILE"); }

std::optional<stdfs::path> host_claude_dir() { return claude_dir_under("HOME"); }

std::expected<std::string, std::string> claude_subset_distro_home(const transport::HostTransport& t) {
  auto out = transport::transport_run_script(t, "printf 'HOME=%s\\n' \"$HOME\"", 600);
  if (!out) return std::unexpected(out.error());
  for (auto line : text::lines(*out)) {
    if (line.size() < 5 || !line.starts_with("HOME=")) continue;
    std::string_view v = line.substr(5);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    if (v.empty() || v.front() != '/') return std::unexpected(std::string(kHomeUnreadable));
    return std::string(v);
  }
  return std::unexpected(std::string(kHomeUnreadable));
}

void claude_subset_walk(const stdfs::path& folder, const std::optional<std::string>& prefix, uint32_t depth,
                        std::vector<std::string>& out) {
  std::set<stdfs::path> inside;
  subset_walk_in(folder, prefix, depth, out, inside);
}

std::expected<ClaudeSubsetCount, std::string> claude_subset_copy(const std::optional<stdfs::path>& source,
                                                                 std::string_view target,
                                                                 const ClaudeSubsetWriter& write) {
  ClaudeSubsetCount n;
  if (!source) return n;
  std::vector<std::string> rels;
  for (const char* top : {"skills", "plugins"}) claude_subset_walk(*source / top, std::string(top), 0, rels);
  {
    // Any entry that does not lead to a folder, links followed; one that
    // leads nowhere fails on its read below.
    std::error_code ec;
    const stdfs::path line = *source / "statusline.sh";
    if (stdfs::exists(stdfs::symlink_status(line, ec)) && !stdfs::is_directory(line, ec)) rels.emplace_back("statusline.sh");
  }
  std::sort(rels.begin(), rels.end());
  std::string base(target);
  while (base.ends_with('/')) base.pop_back();
  for (const std::string& rel : rels) {
    stdfs::path from = *source;
    for (size_t at = 0; at <= rel.size();) {
      const size_t slash = std::min(rel.find('/', at), rel.size());
      from /= rel.substr(at, slash - at);
      at = slash + 1;
    }
    auto bytes = fs::read_file(from);
    if (!bytes) return std::unexpected("read subset file: " + bytes.error().message());
    const std::string_view name = std::string_view(rel).substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    const bool executable = name.size() >= 4 && name.ends_with(".sh");
    if (auto w = write(base + "/" + rel, *bytes, executable); !w) return std::unexpected(w.error());
    ++n.files;
    n.bytes += bytes->size();
  }
  return n;
}

std::expected<ClaudeSubsetCount, std::string> claude_subset_sync_run(const transport::HostTransport& t) {
  const auto t0 = std::chrono::steady_clock::now();
  auto home = claude_subset_distro_home(t);
  if (!home) return std::unexpected(home.error());
  auto n = claude_subset_copy(claude_subset_source_dir(), *home + "/.claude",
                              [&t](const std::string& path, std::string_view bytes, bool executable) {
                                return transport::transport_write_file(t, stdfs::path(path), bytes, executable);
                              });
  if (!n) return n;
  const auto ms = time::ms_since(t0);
  kit::info("claude_subset.sync").kv("files", n->files).kv("bytes", n->bytes).kv("dur_ms", static_cast<uint64_t>(ms));
  return n;
}

}  // namespace quorrin::harness
