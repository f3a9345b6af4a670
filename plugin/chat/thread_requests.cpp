/*
 * Turns request files dropped in a folder into chat threads. A pass checks the folder, reports
 * leftover claims, then takes the waiting names in byte order; renaming a file is the claim, and
 * only the pass whose rename succeeded goes on to serve it. Serving checks the whole request
 * before anything is created, then calls the replaceable services in the order add, spawn, wait,
 * send. It ends in an agent id, after which the claim is deleted, or in a text, which is logged
 * before the claim moves to "failed". The watch task runs the passes one after another, so they
 * never overlap within one task.
 */
#include "plugin/chat/thread_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/json/value.hpp>

#include "base/json/read.h"
#include "base/text/shown.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/agents/records.h"
#include "plugin/chat/chat_commands.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/agents/drop_folder.h"
#include "plugin/chat/settle.h"
#include "plugin/clone/git.h"
#include "plugin/clone/sync.h"
#include "plugin/harness/facts.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/kernel/background_loop.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/projects/inline_commands.h"
#include "plugin/vuvudazid/folder_watcher.h"
#include "base/text/digits.h"

namespace quorrin::agents::chat {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kClaimed = ".claimed-";
constexpr std::string_view kUntrusted = "untrusted request file";

// The owner text of this process's claims.
const std::string& claim_owner() {
  // Built once, so every claim of this process carries the same pid, also when passes run on
  // several threads.
  static const std::string owner = [] {
    (void)harness::probe_process_support();
    return std::to_string(::getpid());
  }();
  return owner;
}

// The names of the folder's plain entries (regular files, and links, which
// the read refuses), sorted by bytes.
std::vector<std::string> entry_names(const stdfs::path& dir) {
  // The list is complete before a caller renames anything, so the walk never meets the pass's own
  // changes. A missing folder gives an empty list, and an error midway ends it with the names
  // found so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    auto s = it->symlink_status(se);
    if (se || !(stdfs::is_regular_file(s) || stdfs::is_symlink(s))) continue;
    std::string n = it->path().filename().native();
    // A name that is not UTF-8 is left where it is: neither served nor logged.
    if (!text::utf8_valid(n)) continue;
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The leading dot shuts out claims as well as hidden files, so a claimed file is not picked up
// again. The ending is compared by case: "upper.JSON" is no request.
bool is_request_name(std::string_view n) { return !n.starts_with('.') && n.ends_with(".json"); }

// A u32 in decimal, one "+" allowed in front.
bool pid_text(std::string_view t) {
  return text::decimal_value(t, UINT32_MAX).has_value();
}

// Only reports; the claim stays in place. ".old.json.claimed-4242" loses its first dot, the marker
// is then found at 8, which leaves "old.json" as the file and "4242" as the owner.
void sweep_stale_claims(const stdfs::path& dir) {
  for (const auto& n : entry_names(dir)) {
    if (!n.starts_with('.')) continue;
    std::string_view rest = std::string_view(n).substr(1);
    size_t at = rest.find(kClaimed);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view owner = rest.substr(at + kClaimed.size());
    // The owner ends at its first "-", or at the end of the name when there is none: "+77-x" is
    // read as "+77", which passes. A marker with nothing behind it has no owner and is passed
    // over.
    if (!pid_text(owner.substr(0, owner.find('-')))) continue;
    // Without a process probe the owner cannot be told alive or gone.
    if (!harness::probe_process_support())
      kit::warn("thread_requests.claim_unknown").kv("file", std::string(rest.substr(0, at)));
  }
}

// rename(2) that fails when the target exists.
int rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
#ifdef SYS_renameat2
  // The kernel checks and renames in one step, so a name taken in the meantime gives EEXIST and is
  // not overwritten.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */));
#else
  if (::access(to.c_str(), F_OK) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
#endif
}

// lstat looks at the entry itself, so a link whose target is gone still counts as taking the name.
bool exists_no_follow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Never replaces an earlier failure of the same name: it tries "req.json", then "req.1.json",
// "req.2.json" and so on up to 999. When no try succeeds the claim stays in the requests folder,
// where later passes see it as a leftover.
void move_to_failed(const stdfs::path& dir, const std::string& name, const stdfs::path& claimed) {
  auto move_failed = [&](std::string_view err) { kit::warn("thread_requests.failed_move").kv("file", name).kv("err", err); };
  const stdfs::path failed = dir / "failed";
  std::error_code ec;
  stdfs::create_directories(failed, ec);
  if (ec) return move_failed(ec.message());
  std::string stem = name, ext;
  // Only the last dot splits the name, so the number goes before the final ending: "a.b.json"
  // becomes "a.b.1.json".
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  for (int n = 0; n <= 999; ++n) {
    std::string cand = n == 0 ? name : stem + "." + std::to_string(n) + (ext.empty() ? "" : "." + ext);
    const stdfs::path target = failed / cand;
    // A hard link fails when the target exists, which makes it a move that cannot overwrite. With
    // flags 0 a symbolic link is itself linked, not the file it points to.
    if (::linkat(AT_FDCWD, claimed.c_str(), AT_FDCWD, target.c_str(), 0) == 0) {
      if (::unlink(claimed.c_str()) != 0) move_failed(std::strerror(errno));
      return;
    }
    if (errno == EEXIST) continue;
    // The link failed for another reason, yet the name is taken, so the next number is tried. Only
    // a free name goes on to the rename, which also serves file systems without hard links.
    if (exists_no_follow(target)) continue;
    if (rename_noreplace(claimed, target) == 0) return;
    if (errno == EEXIST) continue;
    return move_failed(std::strerror(errno));
  }
  move_failed("no free name");
}

// A copy of what matching needs, so that the document's lock is not held while git runs.
struct ProjectRef {
  std::string id;
  std::string path;
};

// A path that cannot be resolved is compared as written, so a folder that is gone does not fail
// the whole match.
stdfs::path canonical_or_given(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// The matched project's id, or the failure's text.
std::expected<std::string, std::string> match_project(const ThreadRequest& req, const std::vector<ProjectRef>& projects) {
  // The folder goes first, and a match here means the remote is never looked at. A folder that
  // matches nothing still falls through to the remote when the request names one.
  if (req.project_path) {
    const std::string want = canonical_or_given(*req.project_path).string();
    for (const auto& p : projects)
      if (path_equal(canonical_or_given(p.path).string(), want)) return p.id;
  }
  if (req.project_remote) {
    auto key = clone::thread_requests_remote_key(*req.project_remote);
    if (!key) return std::unexpected(std::string("no matching project"));
    // The loop goes on after the first hit, because a second project with the same key must turn
    // the answer into a refusal. Projects whose origin cannot be read or reduced to a key are
    // skipped.
    std::optional<std::string> found;
    for (const auto& p : projects) {
      // Bounded by the kit's runner (time-out and output cap).
      auto url = clone::clone_git_run(p.path, {"remote", "get-url", "origin"});
      if (!url) continue;
      auto k = clone::thread_requests_remote_key(*url);
      if (!k || *k != *key) continue;
      if (found) return std::unexpected(std::string("ambiguous project remote"));
      found = p.id;
    }
    if (found) return *found;
  }
  return std::unexpected(std::string("no matching project"));
}

// Serves one claimed request; the failure's text when it cannot be served.
std::expected<std::string, std::string> serve(AppState& st, const stdfs::path& claimed, const ThreadRequestServices& svc) {
  auto text = drop_file_read(claimed, kThreadRequestMax);
  if (!text) {
    switch (text.error().kind) {
      case DropRead::untrusted: return std::unexpected(std::string(kUntrusted));
      case DropRead::too_large: return std::unexpected(std::string("too large"));
      default: return std::unexpected(text.error().text);
    }
  }
  if (!text::utf8_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto req = json::from_text<ThreadRequest>(*text);
  if (!req) return std::unexpected("not a request: " + req.error().text());
  // Trimming only decides whether the prompt is empty; the text sent later keeps its outer spaces.
  if (text::trim_unicode_space(req->prompt).empty()) return std::unexpected(std::string("empty prompt"));
  if (!req->project_path && !req->project_remote) return std::unexpected(std::string("names no project"));
  std::vector<ProjectRef> projects;
  {
    auto& cell = st.vuvudazid->document;
    // Held for the copy alone: match_project may start git once per project, and everyone else who
    // needs the document would wait for it.
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string("vuvudazid unavailable"));
    for (const auto& p : cell.doc.projects) projects.push_back({p.id, p.path.string()});
  }
  auto project = match_project(*req, projects);
  if (!project) return std::unexpected(project.error());
  // Up to here a refusal has changed nothing in the app. A later one still sends the request to
  // "failed", but this function does not take the added agent back.
  auto agent = svc.add(st, *project, thread_request_label(req->title));
  if (!agent) return std::unexpected(agent.error());
  if (st.notifier) st.notifier->changed();
  if (auto s = svc.spawn(st, *project, *agent); !s) return std::unexpected(s.error());
  // The wait gives no result: the prompt is tried even when the bound runs out, and a refusal then
  // comes from the send.
  svc.wait_settled(st, *agent, chat_timings().settle_wait);
  if (auto s = svc.send(st, *agent, req->prompt); !s) return std::unexpected(s.error());
  return *agent;
}

}  // namespace

// The variable can only shorten the wait: "250" gives 250 ms, while "250ms", a negative number or
// anything above 15000 leaves the 15 s in place.
ThreadRequestsTimings ThreadRequestsTimings::from_env() {
  ThreadRequestsTimings t;
  if (auto v = kit::kit_env_var("TEST_THREAD_REQUESTS_FIRST_DELAY_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v->c_str(), &end, 10);
    if (end && *end == '\0' && ms >= 0 && ms <= 15000) t.first_delay = milliseconds(ms);
  }
  return t;
}

ThreadRequestServices ThreadRequestServices::real() {
  ThreadRequestServices s;
  s.add = [](AppState& st, const std::string& project_id,
             const std::optional<std::string>& label) -> std::expected<std::string, std::string> {
    auto r = agent_add_execute(st, project_id, label);
    if (!r) return std::unexpected(r.error());
    // The command answers with a JSON record, and the later steps need its id; a record without a
    // string there counts as a refusal.
    const auto* obj = r->if_object();
    const auto* id = obj ? obj->if_contains("id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected(std::string("agent record without id"));
    return std::string(id->get_string());
  };
  s.spawn = [](AppState& st, const std::string& project_id, const std::string& agent_id) -> std::expected<void, std::string> {
    auto r = chat_spawn_admit(st, project_id, agent_id);
    if (!r) return std::unexpected(r.error().message);
    return {};
  };
  s.wait_settled = [](AppState& st, const std::string& agent_id, milliseconds bound) {
    (void)chat_await_settled_run(st, agent_id, bound);
  };
  s.send = [](AppState& st, const std::string& agent_id, const std::string& prompt) -> std::expected<void, std::string> {
    ChatHost host(st);
    if (auto err = chat_send_execute(host, agent_id, boost::json::value(boost::json::string(prompt)), std::nullopt))
      return std::unexpected(err->chain());
    return {};
  };
  return s;
}

std::optional<std::string> thread_request_label(std::string_view title) {
  // Cleaning comes before trimming, so spaces that stood behind a dropped escape are trimmed too
  // and do not use up the 60.
  const std::string shown = text::shown_text_clean(title);
  std::string_view t = text::trim_unicode_space(shown);
  size_t chars = 0, at = 0;
  while (at < t.size() && chars < 60) {
    // The lead byte tells the length of the character, so the cut never splits one: 0xC3 means 2
    // bytes, and 70 such characters are cut at byte 120.
    unsigned char c = static_cast<unsigned char>(t[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  t = t.substr(0, std::min(at, t.size()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<stdfs::path, std::string> thread_requests_dir(AppState& st) {
  std::optional<stdfs::path> dir;
  if (st.folders)
    if (auto data = st.folders->data_dir()) dir = *data / "thread-requests";
  // The runtime folder is used only when there is no data folder; a data folder that cannot be
  // prepared is an error, not a reason to fall back.
  if (!dir) dir = drop_folder_runtime_fallback("quorrin-thread-requests");
  if (!dir) return std::unexpected(std::string("no private folder for thread requests"));
  if (auto ok = drop_folder_prepare(*dir); !ok) return std::unexpected(ok.error());
  return *dir;
}

// Requests are served one by one on the calling thread, so a slow settle delays those behind it.
// Files that arrive after the listing wait for another pass.
void thread_requests_run(AppState& st, const stdfs::path& dir, const ThreadRequestServices& svc) {
  // Whoever could write the folder could send agents prompts.
  if (auto ok = drop_folder_check(dir); !ok) {
    kit::warn("thread_requests.untrusted_dir").kv("err", ok.error());
    return;
  }
  sweep_stale_claims(dir);
  std::vector<std::string> waiting;
  for (auto& n : entry_names(dir))
    if (is_request_name(n)) waiting.push_back(std::move(n));
  for (const auto& name : waiting) {
    // "r.json" claimed by process 77 becomes ".r.json.claimed-77". A second pass finds the old
    // name gone, its rename fails, and it moves on.
    const stdfs::path claimed = dir / ("." + name + std::string(kClaimed) + claim_owner());
    if (::rename((dir / name).c_str(), claimed.c_str()) != 0) continue;  // another process was first, or it went
    auto served = serve(st, claimed, svc);
    if (served) {
      kit::info("thread_requests.opened").kv("file", name).kv("agent", *served);
      (void)::unlink(claimed.c_str());
      continue;
    }
    kit::warn("thread_requests.failed").kv("file", name).kv("err", served.error());
    move_to_failed(dir, name, claimed);
  }
}

void thread_requests_watch_task(AppState& st, ThreadRequestsTimings t, ThreadRequestServices svc) {
  auto slot = std::make_shared<WatchStop>();
  // The stop callback is registered before the channel exists and shares the slot, which receives
  // the channel once the watch has started.
  BackgroundPlace place(st.background, [slot] { slot->stop(); });
  if (!place) return;
  auto dir = thread_requests_dir(st);
  if (!dir) {
    kit::warn("thread_requests.watch").text(" start_failed").kv("err", dir.error());
    return;
  }
  // Watching starts before the first wait and pass, so a file dropped during either still leaves a
  // message behind.
  auto watch = vz::folder_watch_start(*dir);
  if (!watch) {
    kit::warn("thread_requests.watch").text(" start_failed").kv("err", watch.error());
    return;
  }
  slot->set(watch->channel);
  kit::info("thread_requests.watch").text(" started").kv("dir", dir->string());
  vz::WatchChannel& rx = *watch->channel;
  // The first pass waits; changes meanwhile stay queued for the next one.
  if (slot->wait_stopped(t.first_delay)) return;
  thread_requests_run(st, *dir, svc);
  for (;;) {
    vz::WatchResult r;
    // Blocks until something changes. Each further message restarts the quiet time: with 300 ms,
    // changes at 0, 200 and 400 ms lead to one pass at about 700 ms.
    if (rx.next(r) == vz::WatchChannel::Next::closed) break;
    // Every message counts; the burst ends after the quiet.
    while (rx.next(r, t.quiet) == vz::WatchChannel::Next::message) {
    }
    // The burst loop also ends when the channel closes, so the flag is read again to keep a pass
    // from starting during shutdown.
    if (st.background.stop.load()) break;
    thread_requests_run(st, *dir, svc);
  }
  rx.close_receiver();
}

}  // namespace quorrin::agents::chat
