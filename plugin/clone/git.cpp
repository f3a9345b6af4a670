/*
 * Runs git against local folders and prepares the git commands that reach the network. Local
 * questions go through one private runner without a time limit, and the public helpers differ in
 * what they make of its output. Network commands are built first, with ssh settings derived from
 * the origin's host, and are started separately under a time limit. Reading that origin is itself
 * a local git run, so building a network command can block too.
 */
#include "plugin/clone/git.h"

#include <cstdint>
#include <cstdlib>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/transport/transport.h"
#include "plugin/transport/exec.h"

namespace quorrin::clone {

bool clone_has_git(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(folder / ".git", ec));
}

namespace {

using namespace std::chrono_literals;

// Run to completion, whatever it prints: callers that need a bound use the
// bounded runners.
constexpr kit::SubprocessOptions kLocalGit{
    .timeout = std::chrono::nanoseconds::max(),
    .grace = 2s,
    .stdout_cap = SIZE_MAX,
    .stderr_cap = SIZE_MAX,
    .stderr_keep_tail = false,
    .stop_on_stdout_overflow = false,
};

// The fixed options come before the caller's, since git takes "-c" and "-C" only ahead of the
// subcommand. Failure to start, a non-zero exit and cut-off output all become none, so callers
// cannot tell them apart.
std::optional<kit::RunOutput> run(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::Command c = transport::spawn_gate_check("git");
  // A clone's configuration is its agent's: an fsmonitor hook set there
  // would run a program of the agent's choosing on every question asked.
  c.args = {"-c", "core.fsmonitor=false", "-C", folder.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto r = kit::subprocess_run(c, std::nullopt, kLocalGit);
  if (!r || r->exit_code != 0 || r->out.truncated) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// A command that succeeds silently also gives none; clone_git_ok() is the one to use for those.
std::optional<std::string> clone_git_run(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args);
  if (!r) return std::nullopt;
  std::string text = text::utf8_lossy(r->out.bytes);
  auto t = text::trim_ascii(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Unlike clone_git_run(), success without output gives an empty string here, not none.
std::optional<std::string> clone_git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto r = run(folder, args);
  if (!r) return std::nullopt;
  return std::move(r->out.bytes);
}

// The caller must pass "-z" itself. The bytes "a", NUL, "b/c", NUL give {"a", "b/c"}; a last piece
// without its NUL is kept as well.
std::optional<std::set<std::string>> git_ls_files_set(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& args) {
  auto out = clone_git_stdout(folder, args);
  if (!out) return std::nullopt;
  std::set<std::string> set;
  size_t a = 0;
  while (a < out->size()) {
    auto b = out->find('\0', a);
    if (b == std::string::npos) b = out->size();
    if (b > a) set.insert(out->substr(a, b - a));
    a = b + 1;
  }
  return set;
}

bool clone_git_ok(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return run(folder, args).has_value();
}

bool clone_git_ok4(const std::filesystem::path& folder, const std::array<std::string, 4>& args) {
  return run(folder, std::vector<std::string>(args.begin(), args.end())).has_value();
}

// In a repository without commits HEAD names a branch that does not exist yet, so the verification
// fails.
bool git_has_head(const std::filesystem::path& folder) {
  return clone_git_run(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
}

// Nothing is normalised: URLs that differ only in a trailing ".git" are Different.
OriginPair origin_pair_compare(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  if (first && second) {
    if (*first == *second) return {};
    return {OriginPair::Kind::Different, *first, *second};
  }
  if (first) return {OriginPair::Kind::OnlyFirst, *first, {}};
  if (second) return {OriginPair::Kind::OnlySecond, {}, *second};
  return {};
}

std::optional<std::string> ssh_remote_host(std::string_view url) {
  auto t = text::trim_ascii(url);
  if (t.empty()) return std::nullopt;
  if (t.starts_with("ssh://")) {
    // Peeled from the outside in: "git@box:2222/r" becomes "git@box:2222", then "box:2222", then
    // "box".
    std::string_view rest = t.substr(6);
    rest = rest.substr(0, rest.find('/'));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // A bracketed IPv6 host without a port is complete; the search for a port colon below would
    // cut inside the brackets.
    if (!rest.empty() && rest.back() == ']') return std::string(rest);
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      if (colon == 0) return std::nullopt;
      rest = rest.substr(0, colon);
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A slash before the first colon marks a local path, such as "./a:b".
  if (t.substr(0, colon).find('/') != std::string_view::npos) return std::nullopt;
  std::string_view host = t.substr(0, colon);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // A single letter is taken for a drive, so "C:/work" has no host; a one-letter ssh alias is
  // turned away too.
  if (host.size() < 2) return std::nullopt;
  return std::string(host);
}

void git_ssh_env(platform::Command& cmd, const std::filesystem::path& repo, const std::filesystem::path& home) {
  auto url = clone_git_run(repo, {"remote", "get-url", "origin"});
  if (!url) return;
  auto host = ssh_remote_host(*url);
  if (!host) return;
  // The host is the remote's, so it is never put into the command: a name
  // that is not a plain file name gets ssh's own "%C" socket name.
  auto socket = transport::transport_control_dir_windows(home, "git-" + *host);
  if (!socket) return;
  cmd.env.emplace_back("GIT_SSH_COMMAND", "cd / && exec ssh " + transport::transport_git_ssh_options(socket->string()));
  // States the option style outright, as git would otherwise judge it by the command, which begins
  // with "cd" here.
  cmd.env.emplace_back("GIT_SSH_VARIANT", "ssh");
}

platform::Command git_network_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", folder.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  // With HOME unset or empty the command is still returned, just without the ssh settings.
  if (const char* home = std::getenv("HOME"); home && *home) git_ssh_env(c, folder, home);
  return c;
}

// One object for the whole process, read at each bounded run. No lock guards it, so change it
// before other threads run git.
CloneTimings& clone_timings() {
  static CloneTimings t;
  return t;
}

// A non-zero exit still returns the output, unlike the local runner, so callers must look at
// `exit_code` themselves.
std::optional<kit::RunOutput> git_run_bounded(const platform::Command& cmd) {
  kit::SubprocessOptions opts = kGitFetchRun;
  opts.timeout = clone_timings().git_network_timeout;
  auto r = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace quorrin::clone
