/*
 * Reads and sets keys of git's global configuration through a transport, and tells projects apart
 * by the root commits of their history. The configuration calls are bounded and keep a failed
 * connection separate from git's own answer. The identity part asks local git instead, and the
 * probe steps through its candidates one call at a time.
 */
#include "plugin/clone/git_config.h"

#include <algorithm>

#include "base/text/utf8.h"
#include "plugin/clone/git.h"
#include "plugin/transport/exec.h"

namespace quorrin::clone {

namespace {

constexpr uint64_t kGitConfigTimeoutSecs = 15;
constexpr std::string_view kUnreachable = "host is unreachable over SSH";

// The result points into the caller's text, which must outlive it.
std::string_view config_trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Three outcomes: an error when the transport fails, an empty optional when the key has no usable
// value, else the trimmed value.
std::expected<std::optional<std::string>, std::string> GitConfig::git_global_config_get(std::string_view key) const {
  auto r = transport::transport_exec_bounded(transport_, {"git", "config", "--global", "--get", std::string(key)},
                                             kGitConfigTimeoutSecs);
  if (!r) return std::unexpected(r.error());
  // ssh's own failure is the transport's, not an unset key.
  if (r->exit_code == 255) return std::unexpected(std::string(kUnreachable));
  // Git exits 1 for a key that is not set; other non-zero codes except 255 are read the same way.
  if (r->exit_code != 0) return std::optional<std::string>();
  std::string text = text::utf8_lossy(r->out.bytes);
  std::string folded;
  folded.reserve(text.size());
  // Folds CR LF into LF, so "a\r\nb" becomes "a\nb"; a CR on its own stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) folded += text[i];
  std::string_view v = config_trim(folded);
  if (v.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(v));
}

std::expected<void, std::string> GitConfig::git_global_config_set(std::string_view key, std::string_view value) const {
  auto r = transport::transport_exec_bounded(transport_, {"git", "config", "--global", std::string(key), std::string(value)},
                                             kGitConfigTimeoutSecs);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 255) return std::unexpected(std::string(kUnreachable));
  // An exit code of 3 reads "git config set exited Some(3)".
  if (r->exit_code != 0)
    return std::unexpected("git config set exited Some(" + std::to_string(static_cast<int32_t>(r->exit_code)) + ")");
  return {};
}

// A history can have several roots once unrelated histories are merged. They are sorted before
// joining, so the result does not depend on git's order: lines "b2" and "a1" give "a1,b2". None
// without a commit or when git fails.
std::optional<std::string> project_root_commits(const std::filesystem::path& folder) {
  auto out = clone_git_run(folder, {"rev-list", "--max-parents=0", "HEAD"});
  if (!out) return std::nullopt;
  std::vector<std::string> roots;
  size_t at = 0;
  while (at <= out->size()) {
    size_t nl = out->find('\n', at);
    std::string_view line = config_trim(std::string_view(*out).substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (!line.empty()) roots.emplace_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (roots.empty()) return std::nullopt;
  std::ranges::sort(roots);
  std::string joined;
  for (const auto& r : roots) joined += (joined.empty() ? "" : ",") + r;
  return joined;
}

// The position moves on before the folder is probed, so a candidate without roots is passed over
// for good. Each probe blocks on a git run; once the candidates are used up, further calls keep
// answering none.
std::optional<std::pair<std::string, std::string>> ProjectIdentityProbe::next() {
  while (at_ < candidates_.size()) {
    const auto& [id, folder] = candidates_[at_++];
    if (auto roots = project_root_commits(folder)) return std::pair{id, std::move(*roots)};
  }
  return std::nullopt;
}

}  // namespace quorrin::clone
