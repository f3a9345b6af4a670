#include "plugin/clone/git.h"

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace {

using namespace std::chrono_literals;

// Local questions answer in well under a second; the bound only keeps a
// git stuck on a lock from holding its caller for ever.
constexpr kit::SubprocessOptions kLocalGit{
    .timeout = 120s,
    .grace = 2s,
    .stdout_cap = 64u << 20,
    .stderr_cap = 64u << 10,
    .stderr_keep_tail = true,
    .stop_on_stdout_overflow = true,
};

std::optional<kit::RunOutput> run(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", folder.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto r = kit::subprocess_run(c, std::nullopt, kLocalGit);
  if (!r || r->exit_code != 0 || r->out.truncated) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<std::string> clone_git_run(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args);
  if (!r) return std::nullopt;
  std::string text = text::utf8_lossy(r->out.bytes);
  auto t = text::trim_ascii(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> clone_git_raw(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args);
  if (!r) return std::nullopt;
  return std::move(r->out.bytes);
}

bool clone_git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return run(folder, args).has_value();
}

bool git_has_head(const std::filesystem::path& folder) {
  return clone_git_run(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
}

}  // namespace quorrin::clone
