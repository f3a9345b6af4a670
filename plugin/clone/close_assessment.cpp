#include "plugin/clone/close_assessment.h"

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "base/json/tape.h"
#include "base/os/os.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/baseline.h"
#include "plugin/clone/create.h"
#include "plugin/clone/git.h"
#include "plugin/clone/relpaths.h"
#include "plugin/clone/sync.h"
#include "plugin/transport/transport.h"

namespace quorrin::clone {

namespace stdfs = std::filesystem;

CloseAssessmentTimings& close_assessment_timings() {
  static CloseAssessmentTimings t;
  return t;
}

bool status_only_os_junk(std::string_view status) {
  size_t a = 0;
  while (a < status.size()) {
    size_t b = status.find('\n', a);
    if (b == std::string_view::npos) b = status.size();
    std::string_view line = status.substr(a, b - a);
    a = b + 1;
    if (text::trim_ascii(line).empty()) continue;
    std::string_view path = line.size() > 3 ? text::trim_ascii(line.substr(3)) : std::string_view();
    if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (path.empty() || !agents::is_os_junk(path)) return false;
  }
  return true;
}

// A question asked of a program that may talk to a server (git's
// ls-remote, gh): bounded in time and in what it may print.
static kit::SubprocessOptions outside_answer_options(std::chrono::nanoseconds timeout) {
  return {.timeout = timeout,
          .grace = std::chrono::seconds(1),
          .stdout_cap = 8u << 20,
          .stderr_cap = 8u << 20,
          .stderr_keep_tail = false,
          .stop_on_stdout_overflow = false};
}

bool head_on_origin(const stdfs::path& repo) {
  auto head = clone_git_run(repo, {"rev-parse", "HEAD"});
  if (!head) return false;
  platform::Command c = transport::spawn_gate_check("git");
  c.args = {"-C", repo.string(), "ls-remote", "--heads", "origin"};
  // An origin that asks for a password fails at once instead of waiting.
  c.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (const char* home = std::getenv("HOME"); home && *home) git_ssh_env(c, repo, home);
  const kit::SubprocessOptions opts = outside_answer_options(close_assessment_timings().ls_remote_timeout);
  auto r = kit::subprocess_run(c, std::nullopt, opts);
  if (!r || r->out.truncated || r->exit_code != 0) return false;
  auto tips = agents::commit_id_tokens(text::utf8_lossy(r->out.bytes));
  if (std::find(tips.begin(), tips.end(), *head) != tips.end()) return true;
  // Each ancestry test walks history; a remote with many branches is asked
  // about its first few only.
  for (size_t i = 0; i < tips.size() && i < 20; ++i)
    if (clone_git_ok4(repo, {"merge-base", "--is-ancestor", "HEAD", tips[i]})) return true;
  return false;
}

namespace {

// `inner` is `outer` or lies below it, part by part.
bool close_path_within(const stdfs::path& outer, const stdfs::path& inner) {
  auto ii = inner.begin();
  for (auto oi = outer.begin(); oi != outer.end(); ++oi, ++ii) {
    if (oi->empty() && std::next(oi) == outer.end()) break;
    if (ii == inner.end() || *oi != *ii) return false;
  }
  return true;
}

// A nested repository whose git directory lives outside the clone keeps
// its history when the clone goes.
bool nested_history_outside(const stdfs::path& repo, const stdfs::path& clone_root) {
  std::error_code ec;
  stdfs::path gitdir = repo / ".git";
  if (!stdfs::is_directory(stdfs::symlink_status(gitdir, ec))) {
    auto text = read_regular_file(gitdir);
    if (!text) return false;
    auto body = text::trim_ascii(*text);
    if (!body.starts_with("gitdir:")) return false;
    auto target = text::trim_ascii(body.substr(7));
    if (target.empty()) return false;
    gitdir = repo / stdfs::path(std::string(target));
  }
  auto real = stdfs::canonical(gitdir, ec);
  if (ec || !stdfs::is_directory(real, ec)) return false;
  return !close_path_within(clone_root, real);
}

bool nested_repo_unsafe(const stdfs::path& repo, const std::optional<stdfs::path>& clone_root) {
  auto status = clone_git_stdout(repo, {"status", "--porcelain"});
  if (!status || !status_only_os_junk(*status)) return true;
  if (clone_root && nested_history_outside(repo, *clone_root)) return false;
  if (!clone_git_run(repo, {"rev-parse", "--verify", "HEAD"})) return false;
  if (!clone_git_run(repo, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) return true;
  auto ahead = clone_git_stdout(repo, {"rev-list", "@{u}..HEAD"});
  if (ahead && text::trim_ascii(*ahead).empty()) return false;
  // Unpushed commits, or a listing that failed: safe only when origin has
  // the commit anyway.
  return !head_on_origin(repo);
}

}  // namespace

std::vector<std::string> clone_nested_unsafe(const stdfs::path& clone) {
  std::error_code ec;
  std::optional<stdfs::path> root;
  if (auto r = stdfs::canonical(clone, ec); !ec) root = r;
  std::vector<std::string> out;
  for (const auto& repo : clone_nested_repos_scan(clone)) {
    if (!nested_repo_unsafe(repo, root)) continue;
    auto rel = repo.lexically_relative(clone);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") out.push_back(rel.generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

struct FileMark {
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileMark& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileMark mark_of(const struct stat& st) { return FileMark{st.st_size, st.st_mtim}; }

std::optional<FileMark> open_mark(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return mark_of(st);
}

}  // namespace

namespace {

// The comparison once both files' metadata (links followed) is known.
bool files_identical_measured(const stdfs::path& a, const stdfs::path& b, const struct stat& sa,
                              const struct stat& sb) {
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  const FileMark ma = mark_of(sa), mb = mark_of(sb);
  os::Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fa) return false;
  os::Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fb) return false;
  // The files opened are the ones measured, not others renamed into place.
  if (open_mark(fa.get()) != ma || open_mark(fb.get()) != mb) return false;
  // One pair of buffers per thread: a project of many small files would
  // otherwise pay for two fresh 64 KiB buffers per file.
  thread_local std::vector<unsigned char> ba(kFileReadChunk), bb(kFileReadChunk);
  uint64_t total = 0;
  for (;;) {
    auto na = read_fill(fa.get(), ba);
    auto nb = read_fill(fb.get(), bb);
    if (!na || !nb || *na != *nb) return false;
    if (*na == 0) break;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    total += *na;
    file_read_chunk_hook_call(a);
    // A short chunk is the end of both; a file that grows after it shows
    // in its length below.
    if (*na < kFileReadChunk) break;
  }
  if (total != static_cast<uint64_t>(sa.st_size)) return false;
  return open_mark(fa.get()) == ma && open_mark(fb.get()) == mb;
}

}  // namespace

bool files_identical(const stdfs::path& a, const stdfs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return files_identical_measured(a, b, sa, sb);
}

namespace {

// The tracked or untracked entry `rel` is the same in both folders, read
// without following a link at the entry itself: two links need equal
// targets and equal contents behind them; otherwise the contents decide.
bool entries_identical(const stdfs::path& clone, const stdfs::path& project, const std::string& rel) {
  const auto a = clone / rel, b = project / rel;
  struct stat la {}, lb {};
  if (::lstat(a.c_str(), &la) != 0 || ::lstat(b.c_str(), &lb) != 0) return false;
  if (S_ISLNK(la.st_mode) || S_ISLNK(lb.st_mode)) {
    if (!S_ISLNK(la.st_mode) || !S_ISLNK(lb.st_mode)) return false;
    std::error_code e1, e2;
    auto ta = stdfs::read_symlink(a, e1), tb = stdfs::read_symlink(b, e2);
    if (e1 || e2 || ta != tb) return false;
    return files_identical(a, b);
  }
  // No link on either side: what lstat saw is what stat would.
  return files_identical_measured(a, b, la, lb);
}

// Every entry the same in both folders. A large tree is compared by a few
// threads at once, each taking runs of neighbouring paths; the first
// difference stops them all.
bool all_entries_identical(const stdfs::path& clone, const stdfs::path& project, const std::set<std::string>& rels) {
  std::vector<const std::string*> list;
  list.reserve(rels.size());
  for (const auto& r : rels) list.push_back(&r);
  constexpr size_t kRun = 64;
  std::atomic<size_t> next{0};
  std::atomic<bool> differ{false};
  auto work = [&] {
    while (!differ.load(std::memory_order_relaxed)) {
      size_t from = next.fetch_add(kRun);
      if (from >= list.size()) return;
      for (size_t i = from; i < std::min(list.size(), from + kRun); ++i)
        if (!entries_identical(clone, project, *list[i])) {
          differ = true;
          return;
        }
    }
  };
  size_t helpers = list.size() < 4 * kRun ? 0 : std::min<size_t>(3, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return !differ;
}

// A folder's paths listed by git, without desktop junk and without the
// paths `patterns` match; none when git fails.
std::optional<std::set<std::string>> listed_junk_free(const stdfs::path& folder, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& patterns) {
  auto listed = git_ls_files_set(folder, args);
  if (!listed) return std::nullopt;
  auto kept = junk_free_keys(*listed);
  if (!patterns.empty()) std::erase_if(kept, [&](const std::string& rel) { return path_matches_patterns(rel, patterns); });
  return kept;
}

// Nothing the project folder does not hold: the same tracked paths with
// the same contents, and every untracked file of the clone present in the
// project with the same contents too. A name match alone is not enough:
// an agent's edit of an untracked file the project also has is work.
bool clone_holds_no_work(const stdfs::path& clone, const stdfs::path& project,
                         const std::vector<std::string>& patterns) {
  const std::vector<std::string> tracked{"ls-files", "-z"};
  auto mine = listed_junk_free(clone, tracked, {});
  auto theirs = listed_junk_free(project, tracked, {});
  if (!mine || !theirs || *mine != *theirs) return false;
  if (!all_entries_identical(clone, project, *mine)) return false;
  const std::vector<std::string> others{"ls-files", "--others", "--exclude-standard", "-z"};
  auto extra = listed_junk_free(clone, others, patterns);
  auto their_extra = listed_junk_free(project, others, patterns);
  if (!extra || !their_extra) return false;
  for (const auto& rel : *extra)
    if (!their_extra->contains(rel) || !entries_identical(clone, project, rel)) return false;
  return true;
}

std::optional<std::string> current_branch(const stdfs::path& clone) {
  auto b = clone_git_run(clone, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!b || *b == "HEAD") return std::nullopt;
  return b;
}

// `gh` answers a JSON array with an element for an open pull request of
// the branch; missing, failing, slow or saying anything else: none.
bool open_pull_request(const stdfs::path& clone, const std::string& branch) {
  platform::Command c = transport::spawn_gate_check("gh");
  c.args = {"pr", "list", "--head", branch, "--state", "open", "--json", "url"};
  c.cwd = clone;
  const kit::SubprocessOptions opts = outside_answer_options(close_assessment_timings().gh_timeout);
  auto r = kit::subprocess_run(c, std::nullopt, opts);
  if (!r || r->exit_code != 0 || r->out.truncated) return false;
  auto v = json::parse_value(r->out.bytes);
  return v && v->is_array() && !v->as_array().empty();
}

}  // namespace

CloneCloseAssessment clone_close_assessment(const stdfs::path& clone, const std::optional<stdfs::path>& project,
                                            const std::vector<std::string>& ignore_patterns) {
  using namespace agents;
  CloneCloseAssessment out{outcome::OnlyLocal{false, false, false}, false, {}};
  if (!clone_has_git(clone)) return out;
  out.nested_unsafe = clone_nested_unsafe(clone);
  if (project && out.nested_unsafe.empty() && clone_has_git(*project) &&
      clone_holds_no_work(clone, *project, ignore_patterns)) {
    out.outcome = outcome::NoWork{};
    return out;
  }
  auto status = clone_git_stdout(clone, {"status", "--porcelain"});
  const bool dirty = !status || !status_only_os_junk(*status);
  const bool upstream = clone_git_run(clone, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}).has_value();
  bool ahead = false;
  if (upstream) {
    auto listed = clone_git_stdout(clone, {"rev-list", "@{u}..HEAD"});
    if (!listed) {
      out.could_not_verify = true;
      kit::warn("close_assessment.push_unverified").kv("reason", "revListFailed").kv("outcome", "onlyLocal");
    } else if (!text::trim_ascii(*listed).empty()) {
      ahead = !head_on_origin(clone);
    }
  }
  const bool has_remote = clone_git_run(clone, {"remote", "get-url", "origin"}).has_value();
  if (out.nested_unsafe.empty() && !dirty && upstream && !ahead && !out.could_not_verify) {
    auto branch = origin_default_branch(clone);
    if (!branch) branch = current_branch(clone);
    if (branch) {
      std::string ref = has_remote ? "origin/" + *branch : *branch;
      if (clone_git_ok4(clone, {"merge-base", "--is-ancestor", "HEAD", ref})) {
        out.outcome = outcome::Landed{};
        return out;
      }
    }
    auto current = current_branch(clone);
    if (current && open_pull_request(clone, *current)) {
      out.outcome = outcome::Landed{};
      return out;
    }
    out.outcome = outcome::PushedNoPr{current.value_or("")};
    return out;
  }
  out.outcome = outcome::OnlyLocal{has_remote, dirty, ahead};
  return out;
}

}  // namespace quorrin::clone
