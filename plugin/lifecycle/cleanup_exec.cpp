// The coordinated cleanup: the marker decision under the write gate, the
// preflight checks, then the fenced removal root by root.
#include "plugin/lifecycle/cleanup_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/crypto/crypto.h"
#include "kit/env.h"
#include "kit/log.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/proc/listings.h"
#include "plugin/clone/create.h"
#include "plugin/clone/remove.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/release.h"
#include "plugin/engine_link/connector.h"
#include "plugin/agents/cleanup_scans.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/shell_guard.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/lifecycle/lifecycle_state.h"

namespace quorrin::agents {

namespace {

namespace bj = boost::json;
namespace vz = vuvudazid;
namespace stdfs = std::filesystem;

// Removes the marker only while it is still this operation's.
std::optional<std::string> cleanup_marker_clear(AppState& st, const std::string& key, const std::string& op) {
  // The operation id is compared as well as the key, so a marker that another run has since put
  // under the same key stays. If no marker matches, the edit returns false, nothing is saved and
  // the result carries no error.
  return cleanup_doc_edit(st, [&](vz::Vuvudazid& d) {
    for (const auto& m : cleanup_markers_load(d))
      if (m.key == key && m.marker.operation_id == op) {
        cleanup_marker_remove(d, key);
        return true;
      }
    return false;
  });
}

// Purely lexical, without touching the disk, and a path covers itself. With outer /w/a, inner
// /w/a/b gives "b" and is covered, while /w/ab gives "../ab" and is not. An empty relative path,
// as between an absolute and a relative one, counts as not covered.
bool cleanup_path_covers(const stdfs::path& outer, const stdfs::path& inner) {
  auto rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// cleanup_run refuses on unknown just as it does on a live owner. Only a proven notLive lets it
// drop or take over another instance's marker.
enum class Liveness { notLive, live, unknown };

// An instance lives while it holds the lock on its declaration file; a
// file whose lock can be taken was left by an instance that is gone (the
// file stays for the peer scan to sweep).
Liveness cleanup_instance_liveness(AppState& st, const std::string& owner) {
  if (!st.folders) return Liveness::unknown;
  auto dir = vz::vuvudazid_instances_dir(*st.folders);
  if (!dir) return Liveness::unknown;
  // The owner id comes from a stored marker and becomes a file name here. An id with a dot or a
  // separator could point outside the instances folder, so it is taken as naming no instance at
  // all.
  if (owner.empty() || owner.find_first_of("\\./") != std::string::npos) return Liveness::notLive;
  const stdfs::path file = *dir / (owner + ".json");
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file proves the owner gone. Other failures, such as a symbolic link rejected by
  // O_NOFOLLOW or a permission error, leave the question open.
  if (fd < 0) return errno == ENOENT ? Liveness::notLive : Liveness::unknown;
  Liveness l = Liveness::unknown;
  // The non-blocking attempt is the test itself. The lock is given back at once, so this probe
  // does not make a dead instance look alive to others for longer than a moment.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    l = Liveness::notLive;
  } else if (errno == EWOULDBLOCK) {
    l = Liveness::live;
  }
  ::close(fd);
  return l;
}

// The character after the prefix must be a slash, so that /w/a matches /w/a/src but not /w/ab.
bool cleanup_link_under(const std::string& target, const std::string& root) {
  return target == root || (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/');
}

// The fence is a hidden file next to the first root, not inside it, so removing that root leaves
// the fence in place for the roots that follow. For /srv/q/base/p1 it is
// /srv/q/base/.vuvudazid-fence-p1. An empty result means no fence can be placed: no roots, a path
// ending in a slash, or a path with no real parent.
std::string cleanup_fence_path(const Footprint& f) {
  if (f.roots.empty()) return {};
  stdfs::path r(f.roots.front().path);
  if (!r.has_parent_path() || r.filename().empty() || r.parent_path() == r) return {};
  return (r.parent_path() / (".vuvudazid-fence-" + r.filename().string())).string();
}

// Looks for a whole line, ignoring blanks, tabs and carriage returns around it, so a login banner
// before the answer does no harm and a longer line that merely contains the word does not count.
bool cleanup_output_has(const std::string& out, std::string_view line) {
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    std::string l = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto b = l.find_first_not_of(" \t\r");
    auto e = l.find_last_not_of(" \t\r");
    if (b != std::string::npos && l.substr(b, e - b + 1) == line) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// The id this instance declared to its peers; none without a declaration.
std::optional<std::string> cleanup_own_instance(AppState& st) {
  // The declaration stays locked while its id is copied out, so it cannot be withdrawn between the
  // test and the read.
  auto d = st.get<LifecycleState>().declaration.lock();
  if (!d->has_value()) return std::nullopt;
  return (*d)->id();
}

// Trailing slashes go so that the shell walk gets one spelling of the base, but a lone "/" is kept
// and does not become empty.
std::string cleanup_base_text(const stdfs::path& base) {
  std::string b = base.generic_string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return b;
}

// This PC: the app's projects folder; no fence, removal in process.
class LocalCleanupHost final : public CleanupHost {
 public:
  explicit LocalCleanupHost(AppState& st) : st_(st) {}
  const std::string& host_id() const override { return id_; }
  std::optional<std::string> cleanup_instance_id() override { return cleanup_own_instance(st_); }
  std::optional<CleanupRefusal> cleanup_roots_check(const Footprint& f) override {
    return cleanup_local_roots_check(cleanup_local_trees(), f);
  }
  std::optional<std::string> scan_peers() override { return cleanup_peer_scan(st_); }
  // This PC's processes are looked for in its distribution, as a host's
  // are over ssh: the same scan, the same stray stop.
  // Without the distribution there is no Linux side for anything to run
  // in: this machine's own process table answers instead, and a folder in
  // use there is refused.
  // Asked only after a refusal the distribution's absence could explain, so
  // the common road runs no extra script.
  std::optional<CleanupRefusal> cleanup_busy_check(const Footprint& f) override {
    const transport::HostTransport t = transport::transport_this_pc_wsl();
    // Set by cleanup_strays_stop when the refusal arose at the process scan and not at the agents
    // or engine checks before it. Only such a refusal may be reconsidered below.
    bool by_scan = false;
    auto refused = cleanup_strays_stop(st_, t, f, &by_scan);
    // Only the scan's failure can be the distribution's absence: an engine
    // that cannot say what it runs there refuses as it is.
    if (!refused || !by_scan || refused->kind != 1 || refused->sub == static_cast<uint8_t>(PreflightReason::inUse))
      return refused;
    // A trivial script tells a missing distribution from any other trouble. If it runs, or fails
    // for another reason, the first refusal stands.
    if (auto probe = cleanup_script_run(t, "true\n"); probe || probe.error() != kCleanupDistroMissing) return refused;
    // Launches are looked at again because time has passed since the stray stop's own look, and a
    // launch in flight may not yet show up as a process in the folder.
    if (cleanup_agents_launching(st_, f)) return CleanupRefusal{1, 0, {}};
    std::vector<stdfs::path> roots;
    for (const auto& r : f.roots) roots.emplace_back(r.path);
    // Nothing is stopped on this road: one process found under a root is enough to refuse.
    if (cleanup_local_processes_in(roots) > 0) return CleanupRefusal{1, 0, {}};
    return std::nullopt;
  }
  // A fixed token keeps the flow in cleanup_clear_host the same for both kinds of host. The local
  // removal ignores it.
  std::expected<std::string, std::string> cleanup_fence_write(const Footprint&) override { return std::string("local"); }
  std::expected<void, std::string> cleanup_remote_rm(const Footprint&, const Root& root, std::string_view,
                                                     std::string_view) override {
    // The guarded remove walks again: a link put on the way since the
    // preflight is not followed.
    if (root.if_empty) {
      // An if_empty root may only go when nothing is in it. An error about a path escaping the
      // trees is passed on as it is, while other failures in this mode are reported as the folder
      // not being empty.
      auto r = clone::clone_remove_within(cleanup_local_trees(), root.path, clone::RemoveMode::if_empty);
      if (r || r.error().starts_with(clone::kRootEscapes)) return r;
      return std::unexpected("folder not empty: " + root.path);
    }
    return clone::clone_remove_within(cleanup_local_trees(), root.path);
  }
  void cleanup_fence_clear(const Footprint&, std::string_view) override {}

 private:
  AppState& st_;
  std::string id_ = "local";
};

// An SSH host: its base root's clones and base trees, through its
// transport; the removal is fenced by a token beside the first root.
class SshCleanupHost final : public CleanupHost {
 public:
  // The target is resolved once, at construction. If that fails target_ stays empty, and the
  // methods that need the host then refuse or report an error instead of running anything.
  SshCleanupHost(AppState& st, vz::Host h) : st_(st), h_(std::move(h)) {
    if (auto t = transport::host_target_resolve(h_)) target_ = *t;
  }
  const std::string& host_id() const override { return h_.id; }
  std::optional<std::string> cleanup_instance_id() override { return cleanup_own_instance(st_); }
  std::optional<CleanupRefusal> cleanup_roots_check(const Footprint& f) override {
    // Without a base root there is nothing to measure the footprint against, so this refuses
    // before a script is sent.
    if (!h_.remote_base_root || !target_) return CleanupRefusal{1, 3, {}};
    return cleanup_remote_roots_check(transport::HostTransport{target_->ssh}, *h_.remote_base_root, f);
  }
  std::optional<std::string> scan_peers() override { return cleanup_peer_scan(st_); }
  // A missing target is handed on as no transport, so that cleanup_strays_stop still makes its
  // agents and engine checks and words the refusal itself.
  std::optional<CleanupRefusal> cleanup_busy_check(const Footprint& f) override {
    return cleanup_strays_stop(st_, target_ ? std::optional<transport::HostTransport>(target_->ssh) : std::nullopt, f);
  }
  // No value means the host could not be asked, which differs from an empty list. cleanup_run
  // refuses on the first and goes on with the second.
  std::optional<std::vector<uint32_t>> cleanup_worker_scan(const Footprint&, std::string_view op) override {
    if (!target_) return std::nullopt;
    auto run = cleanup_script_run(transport::HostTransport{target_->ssh}, cleanup_worker_scan_script(op));
    if (!run) return std::nullopt;
    return cleanup_worker_scan_parse(run->out);
  }
  void cleanup_workers_kill(const Footprint&, const std::vector<uint32_t>& pids) override {
    if (!target_ || pids.empty()) return;
    std::string script = "kill -KILL";
    for (uint32_t p : pids) script += " " + std::to_string(p);
    // The closing true hides kill's failure for a pid that has ended in the meantime. Success is
    // judged by the scan that cleanup_run makes afterwards, not here.
    script += " 2>/dev/null; true\n";
    (void)cleanup_script_run(transport::HostTransport{target_->ssh}, script);
  }
  std::expected<std::string, std::string> cleanup_fence_write(const Footprint& f) override {
    if (!target_) return std::unexpected(std::string("host unknown"));
    // The path is derived from the footprint each time, so write, removal and clear agree on the
    // file as long as they get the same first root.
    std::string fence = cleanup_fence_path(f);
    if (fence.empty()) return std::unexpected(std::string("no fence path"));
    stdfs::path dir = stdfs::path(fence).parent_path();
    if (dir.empty()) return std::unexpected(std::string("no fence dir"));
    // Each write makes a new token. A removal script of an earlier attempt that has not yet
    // compared its own token then finds a different one and ends as fenced.
    std::string token = crypto::uuid_v4();
    // The token goes to a temporary file named after the shell's pid and is then moved into place,
    // so a reader sees the old token or the new one but not half of one. It is read back before
    // the ok line is printed, and that line is the only proof accepted below.
    std::string script = "f=" + transport::transport_shell_quote(fence) + "; t=" + transport::transport_shell_quote(token) +
                         "\nmkdir -p " + transport::transport_shell_quote(dir.string()) +
                         " && printf '%s' \"$t\" > \"$f.tmp.$$\" && mv -f \"$f.tmp.$$\" \"$f\" && [ \"$(cat \"$f\")\" = \"$t\" ] && "
                         "echo VUVUDAZID_FENCE=ok\n";
    auto out = transport::transport_run_script(transport::HostTransport{target_->ssh}, script, 8);
    if (!out) return std::unexpected(out.error());
    if (!cleanup_output_has(*out, "VUVUDAZID_FENCE=ok")) return std::unexpected(std::string("fence write not confirmed"));
    return token;
  }
  std::expected<void, std::string> cleanup_remote_rm(const Footprint& f, const Root& root, std::string_view op,
                                                     std::string_view token) override {
    if (!h_.remote_base_root) return std::unexpected(std::string("host has no base root"));
    // A lexical check made here before anything is sent. With base root /srv/q it lets
    // /srv/q/clones/p1 through and stops /srv/q/clones itself or /srv/q/clones/../x.
    if (!path_in_clones_subtree(root.path, *h_.remote_base_root))
      return std::unexpected(std::string("refusing remote rm outside the host's clones/base subtree"));
    if (!target_) return std::unexpected(std::string("host unknown"));
    std::string fence = cleanup_fence_path(f);
    if (fence.empty()) return std::unexpected(std::string("no fence path"));
    // The operation id goes into this variable and also into the script's $0. The other values
    // travel as arguments and not inside the quoted script body: $1 is the fence file, $2 the
    // token, $3 the root and $4 the base. The token is compared first, then the walk is made, and
    // only then does rm run.
    const std::string var = std::string(kit::kProductPrefix) + "CLEANUP_OP";
    namespace tp = transport;
    // The walk is made again just before the removal: a link put on the
    // way since the preflight is not followed.
    std::string script = "exec env " + var + "=" + tp::transport_shell_quote(op) + " sh -c '" +
                         std::string(transport::kShellBelowRoot) +
                         "[ \"$(cat \"$1\" 2>/dev/null)\" = \"$2\" ] || { echo VUVUDAZID_CLEANUP=fenced; exit 0; }; "
                         "quorrin_below \"$4\" \"$3\" || { echo VUVUDAZID_CLEANUP=escapes; exit 0; }; "
                         "rm -rf -- \"$3\" && echo VUVUDAZID_CLEANUP=removed' " +
                         tp::transport_shell_quote("vuvudazid-cleanup-" + std::string(op)) + " " +
                         tp::transport_shell_quote(fence) + " " + tp::transport_shell_quote(token) + " " +
                         tp::transport_shell_quote(root.path) + " " +
                         tp::transport_shell_quote(cleanup_base_text(*h_.remote_base_root)) + "\n";
    auto cmd = tp::transport_ssh_exec_command(tp::HostTransport{target_->ssh});
    if (!cmd) return std::unexpected(std::string("remote seed requires an SSH transport"));
    // Large clones take long to delete, hence the bound of 1800 seconds, far above the limit of
    // the short fence scripts.
    auto run = tp::transport_run_bounded(*cmd, script, tp::remote_run_options(std::chrono::seconds(1800)), "cleanup rm");
    if (!run) return std::unexpected(run.error());
    const int32_t code = transport::exit_code_i32(run->exit_code);
    // ssh itself exits with 255 when the connection fails, so this is told apart from a failure of
    // the script.
    if (code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
    // The printed word decides, not the exit code, because the fenced and escapes answers also end
    // with 0. The text "fenced" tells the caller that another token has taken this run's place.
    if (cleanup_output_has(run->out.bytes, "VUVUDAZID_CLEANUP=removed")) return {};
    if (cleanup_output_has(run->out.bytes, "VUVUDAZID_CLEANUP=fenced")) return std::unexpected(std::string("fenced"));
    if (cleanup_output_has(run->out.bytes, "VUVUDAZID_CLEANUP=escapes"))
      return std::unexpected(std::string("a link on the way to the folder"));
    return std::unexpected("removal failed code=" + transport::some_code(code));
  }
  // The file is deleted only while it still holds this run's token. If a later run has written its
  // own, that fence must stay, or the later run's removals would all end as fenced.
  void cleanup_fence_clear(const Footprint& f, std::string_view token) override {
    std::string fence = cleanup_fence_path(f);
    if (!target_ || fence.empty()) return;
    std::string script = "f=" + transport::transport_shell_quote(fence) + "; [ \"$(cat \"$f\" 2>/dev/null)\" = " +
                         transport::transport_shell_quote(token) + " ] && rm -f \"$f\"; true\n";
    (void)transport::transport_run_script(transport::HostTransport{target_->ssh}, script, 8);
  }

 private:
  AppState& st_;
  vz::Host h_;
  std::optional<transport::HostTarget> target_;
};

// Tells a missing host from an edit that had nothing to change. When fn returns false for a host
// that exists, nothing is saved and the result is no error; when no host has the id, the result is
// "host not found".
std::optional<std::string> host_orphan_edit(AppState& st, std::string_view host_id,
                                            const std::function<bool(vz::Host&)>& fn) {
  bool found = false;
  auto err = cleanup_doc_edit(st, [&](vz::Vuvudazid& d) {
    for (auto& h : d.hosts)
      if (h.id == host_id) {
        found = true;
        return fn(h);
      }
    return false;
  });
  if (!err && !found) return std::string("host not found");
  return err;
}

}  // namespace

std::optional<std::string> cleanup_doc_edit(AppState& st, const std::function<bool(vz::Vuvudazid&)>& fn) {
  // What fn returns becomes the persist flag, so a callback that changed nothing, or that decided
  // to refuse, returns false and no save is asked for. Refusal reasons have to leave through
  // variables the callback captures.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc, bool& persist) -> std::expected<void, std::string> {
    persist = fn(doc);
    return {};
  });
  if (!r) return r.error();
  return std::nullopt;
}

std::vector<stdfs::path> cleanup_local_trees() { return clone::clone_local_trees(); }

namespace {

// Absolute, and no "." or ".." anywhere: the path means what it says.
bool cleanup_plain_absolute(const stdfs::path& p) {
  // Needed before the lexical comparisons below: with a ".." inside, a path could begin with a
  // tree's components and still lie outside it.
  if (!p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "." || part == "..") return false;
  return true;
}

// Strictly below: `tree`'s components lead `p`'s and `p` has more.
bool cleanup_strictly_below(const stdfs::path& p, const stdfs::path& tree) {
  // For tree /srv/q/clones, the path /srv/q/clones/p1 gives "p1" and passes. The tree itself gives
  // "." and /srv/q/base/p1 gives "../base/p1"; both fail, so a whole tree can't be chosen for
  // removal.
  auto rel = p.lexically_relative(tree);
  if (rel.empty() || rel == ".") return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

}  // namespace

std::optional<CleanupRefusal> cleanup_local_roots_check(const std::vector<stdfs::path>& trees, const Footprint& f) {
  // The guarded remove's own check, so what passes here is what it removes.
  for (const auto& r : f.roots)
    if (clone::clone_remove_refusal(trees, r.path)) return CleanupRefusal{2, 0, {}};
  return std::nullopt;
}

// Two stages: each root is first checked by its text, then by where the host says it really lies.
// Kind 2 means a path escapes, kind 1 that the host could not answer.
std::optional<CleanupRefusal> cleanup_remote_roots_check(const transport::HostTransport& t, const stdfs::path& base,
                                                         const Footprint& f) {
  const CleanupRefusal escapes{2, 0, {}};
  for (const auto& r : f.roots) {
    const stdfs::path p(r.path);
    // The text check comes first so that a path outside the two trees is refused without asking
    // the host.
    if (!path_in_clones_subtree(p, base) || p.filename().empty() || !p.has_parent_path()) return escapes;
  }
  // One script for the two trees, every root and every root's parent.
  std::vector<std::string> paths{(base / "clones").generic_string(), (base / "base").generic_string()};
  // The answers come back by position: the clones tree, the base tree, the n roots, their n
  // parents, then the base root. With two roots that is seven paths: roots at 2 and 3, parents at
  // 4 and 5, the base last. The index sums below depend on this order.
  for (const auto& r : f.roots) paths.push_back(r.path);
  for (const auto& r : f.roots) paths.push_back(stdfs::path(r.path).parent_path().generic_string());
  // And the base root itself: below it, no component may be a link.
  paths.push_back(base.generic_string());
  auto answers = cleanup_root_resolve(t, paths);
  if (!answers) return CleanupRefusal{1, static_cast<uint8_t>(answers.error()), {}};
  const size_t n = f.roots.size();
  std::vector<std::optional<std::string>> candidates;
  // The first n candidates are the roots with links followed. The next n are the resolved parent
  // plus the root's own name, which is the entry rm will unlink even if the root is itself a link.
  // Both places must pass.
  for (size_t i = 0; i < n; ++i) candidates.push_back((*answers)[2 + i]);
  for (size_t i = 0; i < n; ++i) {
    const auto& parent = (*answers)[2 + n + i];
    // An empty entry is pushed and not skipped, so that candidate n + i still belongs to root i.
    // The loop below then refuses it.
    if (!parent) candidates.push_back(std::nullopt);
    else candidates.push_back((stdfs::path(*parent) / stdfs::path(f.roots[i].path).filename()).generic_string());
  }
  std::vector<stdfs::path> trees;
  // A tree that did not resolve is left out. A footprint using only the other tree can still pass,
  // and with neither tree each candidate is refused.
  for (size_t i = 0; i < 2; ++i)
    if ((*answers)[i] && cleanup_plain_absolute((*answers)[i]->c_str())) trees.emplace_back(*(*answers)[i]);
  for (const auto& c : candidates) {
    // A candidate the host could not resolve is refused, since nothing shows where its removal
    // would land.
    if (!c || !cleanup_plain_absolute(*c)) return escapes;
    const stdfs::path cp(*c);
    if (std::none_of(trees.begin(), trees.end(), [&](const stdfs::path& t) { return cleanup_strictly_below(cp, t); }))
      return escapes;
  }
  // A link anywhere below the base root (a linked clones tree, a link
  // between two clones) would make the removal land elsewhere than the
  // path says: the root's parent must resolve where the base's does.
  const auto& real_base = answers->back();
  // Without the real place of the base there is nothing to compare the parents with, so the answer
  // is a refusal and not a pass.
  if (!real_base) return escapes;
  for (size_t i = 0; i < n; ++i) {
    const stdfs::path p(f.roots[i].path);
    // The root's path below the base is set onto the base's real place. If /srv/q resolves to
    // /data/q, root /srv/q/clones/p1 must come out as /data/q/clones/p1. Were clones a link to
    // /big, the parent would resolve to /big and the candidate would be /big/p1, which is refused.
    const stdfs::path want = stdfs::path(*real_base) / p.lexically_relative(base);
    if (!candidates[n + i] || stdfs::path(*candidates[n + i]).lexically_normal() != want.lexically_normal())
      return escapes;
  }
  return std::nullopt;
}

// Asks the host's engine and its peer clients how many processes they run in each root. One client
// that cannot answer refuses the whole check, because a partial total of zero would prove nothing.
std::optional<CleanupRefusal> cleanup_host_engine_check(AppState& st, std::string_view host_id, const Footprint& f) {
  const CleanupRefusal unreachable{1, static_cast<uint8_t>(PreflightReason::unreachable), {}};
  std::shared_ptr<engine_link::EngineClient> client;
  if (host_id == "local") {
    client = st.engine;
  } else if (st.link_services && st.engine_hosts) {
    // The host's engine is asked even when nothing of this run has reached
    // it yet: its client is made here and starts connecting.
    auto made = engine_link::engine_link_for_host(*st.link_services, *st.engine_hosts, st.engine, host_id);
    if (made) client = *made;
  } else if (st.engine_hosts) {
    // Without the link services no new client can be made, so only one that is already there can
    // be used.
    client = engine_link::engine_link_lookup_host(*st.engine_hosts, st.engine, host_id);
  }
  // An engine the app cannot ask may still run children in the folders.
  if (!client) return unreachable;
  uint64_t total = 0;
  for (const auto& r : f.roots) {
    // One deadline of ten seconds is shared by the clients asked about this root, and the next
    // root gets a new one. The longest wait therefore grows with the number of roots, not of
    // clients.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::shared_ptr<engine_link::EngineClient>> ask{client};
    for (auto& peer : engine_link::engine_link_peer_clients(*client)) ask.push_back(peer);
    for (auto& c : ask) {
      auto n = engine_link::engine_link_process_probe(*c, r.path, deadline);
      // The probe answers with a word on failure and a count on success. The word "unsupported"
      // keeps its own reason so the refusal can say so; the rest are reported as unreachable.
      if (auto* word = std::get_if<std::string>(&n))
        return CleanupRefusal{1, static_cast<uint8_t>(*word == "unsupported" ? PreflightReason::unsupported
                                                                               : PreflightReason::unreachable),
                              {}};
      total += std::get<uint64_t>(n);
    }
  }
  if (total > 0) return CleanupRefusal{1, 0, {}};
  return std::nullopt;
}

namespace {

// The pids of the scan whose folder lies in the footprint: within a root as
// written or resolved, or in a sibling family; each once (a process whose
// threads are read one by one may be listed once per folder).
std::vector<uint32_t> footprint_scan_kept(const std::vector<ProcessCwd>& cwds, const Footprint& f,
                                          const std::vector<std::optional<std::string>>& resolved) {
  std::vector<uint32_t> kept;
  for (const auto& c : cwds) {
    bool in = false;
    // The folder is compared with the root as written and as resolved, since a process reports its
    // real folder, which differs from the written path when a link lies on the way.
    for (const auto& r : f.roots) in = in || cleanup_path_within(c.cwd, r.path);
    for (const auto& r : resolved) in = in || (r && cleanup_path_within(c.cwd, *r));
    for (const auto& s : f.siblings) {
      if (!cleanup_path_within(c.cwd, s.dir)) continue;
      auto rel = stdfs::path(c.cwd).lexically_relative(s.dir);
      // Only the first component below the sibling folder is compared with the prefix. With dir /w
      // and prefix "p1-", a process in /w/p1-x/src counts and one in /w/other/p1-x does not. The
      // folder /w itself gives "." and is left out.
      if (!rel.empty() && rel.begin()->string().starts_with(s.prefix) && *rel.begin() != "." && *rel.begin() != "..")
        in = true;
    }
    if (in && std::find(kept.begin(), kept.end(), c.pid) == kept.end()) kept.push_back(c.pid);
  }
  return kept;
}

std::vector<std::string> footprint_root_paths(const Footprint& f) {
  std::vector<std::string> paths;
  for (const auto& r : f.roots) paths.push_back(r.path);
  return paths;
}

}  // namespace

// Counts the processes in the footprint without touching them. The three failures keep different
// reasons: the resolve step's own, unreachable when the script could not run, and scanIncomplete
// when it failed or its output could not be read.
std::expected<size_t, PreflightReason> footprint_process_scan(const transport::HostTransport& t, const Footprint& f) {
  auto resolved = cleanup_root_resolve(t, footprint_root_paths(f));
  if (!resolved) return std::unexpected(resolved.error());
  auto run = cleanup_script_run(t, footprint_scan_script());
  if (!run) return std::unexpected(PreflightReason::unreachable);
  if (run->code != 0) return std::unexpected(PreflightReason::scanIncomplete);
  auto cwds = footprint_scan_parse(run->out);
  if (!cwds) return std::unexpected(PreflightReason::scanIncomplete);
  return footprint_scan_kept(*cwds, f, *resolved).size();
}

// Stops the processes the scan finds in the footprint and returns how many were signalled. Where
// something is in doubt it returns 0 and signals nothing, which cleanup_strays_stop takes as the
// folder being in use.
size_t footprint_strays_terminate(const transport::HostTransport& t, const Footprint& f) {
  auto resolved = cleanup_root_resolve(t, footprint_root_paths(f));
  if (!resolved) return 0;
  // Stricter than footprint_process_scan: a root that did not resolve ends the attempt, because
  // processes are to be killed on the strength of these paths.
  for (const auto& r : *resolved)
    if (!r) return 0;
  auto run = cleanup_script_run(t, footprint_scan_script());
  if (!run || run->code != 0) return 0;
  auto cwds = footprint_scan_parse(run->out);
  if (!cwds) return 0;
  auto kept = footprint_scan_kept(*cwds, f, *resolved);
  if (kept.empty()) return 0;
  std::string list;
  for (uint32_t p : kept) list += (list.empty() ? "" : ",") + std::to_string(p);
  // The scan gives only pids, so their command lines are fetched now. The -ww keeps ps from
  // cutting long lines, which the name tests below rely on, and the closing true covers pids that
  // ended meanwhile.
  auto ps = cleanup_script_run(t, "ps -ww -o pid=,args= -p " + transport::transport_shell_quote(list) + " 2>/dev/null; true\n");
  if (!ps) return 0;
  const auto args = process_args_parse(ps->out);
  std::vector<uint32_t> kill;
  for (uint32_t p : kept) {
    auto it = args.find(p);
    // A pid without a command line has ended or cannot be identified, so it gets no signal.
    if (it == args.end()) continue;
    std::string_view cmd = it->second;
    auto b = cmd.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) continue;
    cmd.remove_prefix(b);
    // The first word is cut down to the bare program name: "/usr/bin/tmux new" becomes "tmux", and
    // a login shell's "-bash" becomes "bash".
    std::string_view prog = cmd.substr(0, cmd.find_first_of(" \t\r\n"));
    if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    while (!prog.empty() && prog.front() == '-') prog.remove_prefix(1);
    // tmux and the engine outlive any clone they happen to stand in.
    if (prog == "tmux") continue;
    // These names are looked for in the whole command line, not just the program name, so an
    // engine started through a wrapper or interpreter is spared too.
    if (cmd.find("tillerd") != std::string_view::npos || cmd.find("quorrin-engine") != std::string_view::npos) continue;
    kill.push_back(p);
  }
  if (kill.empty()) return 0;
  std::string words;
  // Both kills use the same list, with one second in between for a process to end by itself after
  // TERM.
  for (uint32_t p : kill) words += " " + std::to_string(p);
  (void)cleanup_script_run(t, "kill -TERM" + words + " 2>/dev/null; sleep 1; kill -KILL" + words + " 2>/dev/null; true\n");
  // This counts the processes signalled, not those known to have ended. The caller scans again to
  // learn that.
  return kill.size();
}

namespace {

// Holds copies of the ids, so the document lock can be dropped before guards and sessions are
// looked at.
struct CleanupCoveredAgent {
  std::string project, agent;
};

// The agents whose clone lies in the footprint, and whether one of them has
// a launch in flight.
std::vector<CleanupCoveredAgent> cleanup_covered_agents(AppState& st, const Footprint& f, bool& launching) {
  std::vector<CleanupCoveredAgent> covered;
  {
    // An agent counts when its clone is on the footprint's host and inside the footprint. The lock
    // covers only this walk; the launch guards are read after it is released.
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents)
        if (auto at = agent_clone_location(cell.doc, p.id, a.id); at && at->host == f.host && footprint_covers(f, at->path))
          covered.push_back({p.id, a.id});
  }
  launching = false;
  // Without guards there is nothing to count, so launching stays false.
  if (covered.empty() || !st.launch_guards) return covered;
  for (const auto& c : covered)
    if (engine_link::launch_guard_count(*st.launch_guards, c.agent) > 0) launching = true;
  return covered;
}

}  // namespace

bool cleanup_agents_launching(AppState& st, const Footprint& f) {
  bool launching = false;
  (void)cleanup_covered_agents(st, f, launching);
  return launching;
}

// True means the agents keep the folder in use or that this could not be ruled out. The cheap
// answers come first: no covered agent needs no session listing, and a launch in flight decides
// without one.
bool cleanup_agents_check(AppState& st, const std::optional<transport::HostTransport>& t, const Footprint& f) {
  bool launching = false;
  const auto covered = cleanup_covered_agents(st, f, launching);
  if (covered.empty()) return false;
  if (launching) return true;
  // Covered agents whose host cannot be asked count as running.
  if (!t) return true;
  // The host's sessions, listed once for every covered agent: its scratch
  // shell's and its terminal's. A host that cannot say (ssh's 255, no
  // tmux to run) counts as the sessions being there; a tmux with no server
  // has none.
  auto listing = tmux::run_to_completion(
      transport::transport_tmux_command(*t, {"-L", "quorrin", "list-sessions", "-F", "#{session_name}"}));
  if (!listing || listing->code == 255) return true;
  // tmux ran but had nothing to list, so no session can be holding the folder.
  if (listing->code != 0) return false;
  std::set<std::string> sessions;
  const std::string out = text::utf8_lossy(listing->out);
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    // One session name per line; blanks and carriage returns at the end are trimmed because the
    // names are compared whole below.
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) sessions.insert(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  for (const auto& c : covered) {
    // An agent can have two sessions, its plain name and the same name with "-shell" added. Either
    // one keeps the folder in use.
    const std::string session = vz::agent_session_name(c.project, c.agent);
    if (sessions.contains(session + "-shell") || sessions.contains(session)) return true;
  }
  return false;
}

// Returns nothing when the footprint is free, and stops strays on the way if it must. When by_scan
// is given, it ends up true only if the refusal came from the process scan being impossible or
// failing, not from agents, the engine or processes that were found.
std::optional<CleanupRefusal> cleanup_strays_stop(AppState& st, const std::optional<transport::HostTransport>& t,
                                                  const Footprint& f, bool* by_scan) {
  const CleanupRefusal in_use{1, static_cast<uint8_t>(PreflightReason::inUse), {}};
  if (by_scan) *by_scan = false;
  // The first pass may stop strays and the second checks the result. Agents and engine are asked
  // again too, since either may have started something while the strays were being stopped.
  for (int pass = 0; pass < 2; ++pass) {
    if (cleanup_agents_check(st, t, f)) return in_use;
    if (auto e = cleanup_host_engine_check(st, f.host, f)) return e;
    // Raised before the scan so that the two returns below leave it true, and lowered again once
    // the scan has given a count.
    if (by_scan) *by_scan = true;
    if (!t) return CleanupRefusal{1, static_cast<uint8_t>(PreflightReason::unreachable), {}};
    auto scan = footprint_process_scan(*t, f);
    if (!scan) return CleanupRefusal{1, static_cast<uint8_t>(scan.error()), {}};
    if (by_scan) *by_scan = false;
    if (*scan == 0) return std::nullopt;
    // Processes remain after one round of kills, or new ones have come, so this gives up instead
    // of killing again.
    if (pass == 1) return in_use;
    const size_t stopped = footprint_strays_terminate(*t, f);
    kit::info("cleanup.strays_stopped").kv("host_id", f.host).kv("stopped", stopped);
    // Nothing could be stopped, for instance because what runs there is tmux, so a second pass
    // would gain nothing.
    if (stopped == 0) return in_use;
  }
  return in_use;
}

CleanupOpsInFlight& cleanup_ops_in_flight() {
  // One set for the whole process. It tells a run of this instance that is still going from a
  // marker it left behind, which the owner id alone cannot show.
  static CleanupOpsInFlight set;
  return set;
}

std::string cleanup_marker_key(const Footprint& f) {
  // Only the host and the first root go into the key, as in "local:/w/p1". Two different
  // footprints can therefore share a key, which is why cleanup_run also compares them with
  // footprints_same before resuming a marker.
  return f.host + ":" + (f.roots.empty() ? std::string() : f.roots.front().path);
}

// Used to find markers that stand in a run's way. The same project on the same host overlaps even
// when no roots meet, and roots are tried in both directions because either one may contain the
// other.
bool footprints_overlap(const Footprint& a, const Footprint& b) {
  if (a.host != b.host) return false;
  if (a.project && b.project && *a.project == *b.project) return true;
  for (const auto& x : a.roots)
    for (const auto& y : b.roots)
      if (cleanup_path_covers(x.path, y.path) || cleanup_path_covers(y.path, x.path)) return true;
  return false;
}

// Decides whether an interrupted removal may be resumed, so it asks for equality and not overlap.
// The order of roots and siblings counts, and so does if_empty. Paths are compared by component,
// so a doubled slash makes no difference.
bool footprints_same(const Footprint& a, const Footprint& b) {
  if (a.host != b.host || a.project != b.project || a.roots.size() != b.roots.size() ||
      a.siblings.size() != b.siblings.size())
    return false;
  for (size_t i = 0; i < a.roots.size(); ++i)
    if (stdfs::path(a.roots[i].path) != stdfs::path(b.roots[i].path) || a.roots[i].if_empty != b.roots[i].if_empty)
      return false;
  for (size_t i = 0; i < a.siblings.size(); ++i)
    if (stdfs::path(a.siblings[i].dir) != stdfs::path(b.siblings[i].dir) || a.siblings[i].prefix != b.siblings[i].prefix)
      return false;
  return true;
}

std::optional<Footprint> remote_base_paths(std::string_view host_id, const stdfs::path& root, std::string_view project_id) {
  // The id must be one plain path component. An empty id would name the whole base and clones
  // trees, and ".." would name the root itself.
  if (project_id.empty() || project_id == "." || project_id == ".." ||
      project_id.find_first_of("/\\") != std::string_view::npos || !root.is_absolute())
    return std::nullopt;
  Footprint f;
  f.host = std::string(host_id);
  // For root /srv/q and id p1 this gives /srv/q/base/p1 and /srv/q/clones/p1. The base entry comes
  // first, so it is removed first and also names the marker key and the fence.
  f.roots = {{(root / "base" / project_id).string(), false}, {(root / "clones" / project_id).string(), false}};
  f.project = std::string(project_id);
  return f;
}

// Walks p component by component against the normalized root. The path p is deliberately not
// normalized: a "." or ".." after the root is refused, not resolved away.
bool path_in_clones_subtree(const stdfs::path& p, const stdfs::path& root) {
  if (!p.is_absolute() || !root.is_absolute()) return false;
  auto rp = p.begin();
  for (const auto& part : root.lexically_normal()) {
    if (part.empty()) continue;
    while (rp != p.end() && rp->empty()) ++rp;
    if (rp == p.end() || *rp != part) return false;
    ++rp;
  }
  std::vector<std::string> rest;
  for (; rp != p.end(); ++rp) {
    if (rp->empty()) continue;
    if (*rp == "." || *rp == ".." || *rp == "/") return false;
    rest.push_back(rp->string());
  }
  // Two components are needed, so /srv/q/clones/p1 passes while /srv/q/clones, the whole tree,
  // does not.
  return rest.size() >= 2 && (rest[0] == "clones" || rest[0] == "base");
}

// Returns nothing when each other running copy of the app has a locked, readable declaration
// naming its pid. Otherwise it returns a word for the reason, and the callers stop: a copy that
// does not declare itself cannot be expected to respect the markers.
std::optional<std::string> cleanup_peer_scan(AppState& st) {
  // The other running copies of the app, from the platform's process list.
  std::vector<uint32_t> peers;
  bool list_failed = true;
  {
    platform::Command cmd = transport::spawn_gate_check("tasklist");
    cmd.args = {"/FO", "CSV", "/NH"};
    kit::SubprocessOptions opts{.timeout = std::chrono::seconds(8),
                                .grace = std::chrono::seconds(1),
                                .stdout_cap = 8u << 20,
                                .stderr_cap = 64u << 10,
                                .stderr_keep_tail = true,
                                .stop_on_stdout_overflow = true};
    auto run = kit::subprocess_run(cmd, std::nullopt, opts);
    // A truncated listing counts as failed, because a peer could be in the part that was cut off.
    if (run && run->exit_code == 0 && !run->out.truncated) {
      list_failed = false;
      const std::string listing = text::utf8_lossy(run->out.bytes);
      proc::PeerProcessReader reader(listing, {"quorrin"}, static_cast<uint32_t>(::getpid()));
      while (auto pid = reader.peer_process_next()) peers.push_back(*pid);
    }
  }
  // With a complete listing and no peers, the declarations don't matter and their folder is not
  // read.
  if (!list_failed && peers.empty()) return std::nullopt;
  std::optional<stdfs::path> own;
  {
    auto d = st.get<LifecycleState>().declaration.lock();
    if (d->has_value()) own = (*d)->path();
  }
  bool unreadable = false;
  std::vector<uint32_t> vouched;
  std::optional<stdfs::path> dir;
  if (st.folders)
    if (auto d = vz::vuvudazid_instances_dir(*st.folders)) dir = *d;
  if (!dir) unreadable = true;
  if (dir) {
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec), end;
    // A missing folder only means that no instance has declared itself. Other errors leave the set
    // of declarations unknown.
    if (ec && ec != std::errc::no_such_file_or_directory) unreadable = true;
    for (; !ec && it != end; it.increment(ec)) {
      const stdfs::path p = it->path();
      // This instance's own file is skipped. A lock held through another descriptor of the same
      // process also blocks flock, so the file would look like that of a live peer.
      if (own && p == *own) continue;
      const std::string name = p.filename().string();
      const auto dot = name.rfind('.');
      // Only names like "abc.json" count; a bare ".json" has no id and is passed over.
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
      int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      // A file that cannot be opened vouches for nobody. If a running peer owns it, its pid stays
      // unvouched and the scan ends in a refusal.
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Left by an instance that is gone.
        std::error_code rm;
        // The leftover is deleted while the lock is held, so another instance testing the same
        // file cannot take it for free in between.
        stdfs::remove(p, rm);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        continue;
      }
      // EWOULDBLOCK means a live holder, and reading goes on. Another error says nothing about the
      // owner, so the whole scan is marked unreadable.
      if (errno != EWOULDBLOCK) {
        ::close(fd);
        unreadable = true;
        break;
      }
      std::string text;
      char buf[4096];
      // Reading stops once 64 KiB have been gathered, so an oversized file cannot hold up the
      // scan. Text cut short like that, or otherwise not valid JSON, is skipped and its pid stays
      // unvouched.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (64u << 10);) text.append(buf, size_t(n));
      ::close(fd);
      boost::system::error_code jec;
      auto v = bj::parse(text, jec);
      if (jec) continue;
      if (auto body = json::from_value<DeclarationBody>(v)) vouched.push_back(body->pid);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) unreadable = true;
  }
  // A failed listing is reported first, because without the peers' pids the declarations have
  // nothing to be compared with.
  if (list_failed) return std::string("peerScanFailed");
  if (unreadable) return std::string("declarationsUnreadable");
  // One peer without a declaration is enough to refuse, however many others are vouched for.
  for (uint32_t p : peers)
    if (std::find(vouched.begin(), vouched.end(), p) == vouched.end()) return std::string("peerNotCoordinating");
  return std::nullopt;
}

// Sends SIGTERM to engine processes whose working folder lies under one of the roots and returns
// how many signals were delivered. It does not wait for them to end.
size_t cleanup_engine_footprint(const std::vector<stdfs::path>& roots) {
  std::vector<std::string> canon;
  for (const auto& r : roots) {
    std::error_code ec;
    // The links in /proc show real paths, so the roots must be resolved before comparing. The weak
    // form also accepts a root whose last parts no longer exist; one that still fails is left out.
    auto c = stdfs::weakly_canonical(r, ec);
    if (!ec && !c.empty()) canon.push_back(c.string());
  }
  if (canon.empty()) return 0;
  size_t stopped = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    // Only all-digit names in /proc are processes, and this test also keeps stol below from
    // meeting text it cannot parse.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::string base = "/proc/" + name;
    std::string comm;
    if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The kernel cuts comm to 15 characters. Both names fit, the longer having 14, so comparing
    // the whole name works.
    if (comm != "tillerd" && comm != "quorrin-engine") continue;
    char buf[4096];
    ssize_t n = ::readlink((base + "/cwd").c_str(), buf, sizeof buf - 1);
    // A process that has ended, or whose folder may not be read, is passed over. The buffer gets
    // no terminating zero from readlink, which is why the string is built from the length.
    if (n <= 0) continue;
    std::string cwd(buf, static_cast<size_t>(n));
    if (!std::any_of(canon.begin(), canon.end(), [&](const std::string& r) { return cleanup_link_under(cwd, r); }))
      continue;
    if (::kill(pid, SIGTERM) == 0) ++stopped;
  }
  ::closedir(proc);
  return stopped;
}

// Counts processes that use a root through their working folder, a thread's folder or an open
// file. Each process counts once, and this process itself is left out.
size_t cleanup_local_processes_in(const std::vector<stdfs::path>& roots) {
  std::vector<std::string> canon;
  for (const auto& r : roots) {
    std::error_code ec;
    auto c = stdfs::weakly_canonical(r, ec);
    if (!ec && !c.empty()) canon.push_back(c.string());
  }
  if (canon.empty()) return 0;
  size_t found = 0;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  // 1: the link lies under a root, 0: it does not, -1: it cannot be read.
  auto hit_or_unread = [&](const std::string& link) {
    // The unreadable case is kept apart from a plain miss because only it leads to the search
    // through the process's threads.
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    std::string t(buf, static_cast<size_t>(n));
    return std::any_of(canon.begin(), canon.end(), [&](const std::string& r) { return cleanup_link_under(t, r); }) ? 1
                                                                                                                  : 0;
  };
  auto hit = [&](const std::string& link) { return hit_or_unread(link) == 1; };
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == self) continue;
    std::string base = "/proc/" + name;
    const int cwd = hit_or_unread(base + "/cwd");
    bool in = cwd == 1;
    // A leader whose own thread has ended holds no folder of its own; its
    // other threads, which run on, do.
    if (cwd < 0) {
      // The entry with the process's own pid is the leader, whose folder has just proved
      // unreadable, so only the other threads are tried.
      if (DIR* tasks = ::opendir((base + "/task").c_str())) {
        while (auto* t = ::readdir(tasks))
          if (t->d_name[0] != '.' && name != t->d_name && hit(base + "/task/" + t->d_name + "/cwd")) {
            in = true;
            break;
          }
        ::closedir(tasks);
      }
    }
    // A process standing elsewhere may still hold a file open inside a root. Links such as
    // "socket:[123]" do not begin with a root's path and so do not match.
    if (!in) {
      if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (auto* f = ::readdir(fds))
          if (f->d_name[0] != '.' && hit(base + "/fd/" + f->d_name)) {
            in = true;
            break;
          }
        ::closedir(fds);
      }
    }
    if (in) ++found;
  }
  ::closedir(proc);
  return found;
}

std::shared_ptr<CleanupHost> cleanup_host_local(AppState& st) { return std::make_shared<LocalCleanupHost>(st); }

std::shared_ptr<CleanupHost> cleanup_host_ssh(AppState& st, const vz::Host& host) {
  return std::make_shared<SshCleanupHost>(st, host);
}

std::shared_ptr<CleanupHost> cleanup_host_for(AppState& st, std::string_view host_id) {
  // The id "local" is reserved for this PC and is not looked up in the document. An id that no
  // host carries gives a null pointer, which the caller has to test.
  if (host_id == "local") return cleanup_host_local(st);
  auto& cell = st.vuvudazid->document;
  // Held while the SSH host is built, because h refers into the document. The host object takes
  // its own copy, so it does not follow later edits.
  std::lock_guard lk(cell.mutex);
  for (const auto& h : cell.doc.hosts)
    if (h.id == host_id) return cleanup_host_ssh(st, h);
  return nullptr;
}

std::optional<std::vector<uint32_t>> cleanup_worker_pids(CleanupHost& host, const Footprint& f,
                                                         const std::vector<std::string>& ops) {
  std::vector<uint32_t> pids;
  for (const auto& op : ops) {
    auto w = host.cleanup_worker_scan(f, op);
    // One failed scan voids the whole answer. A partial list would look complete and let the
    // removal go on beside a worker that is still running.
    if (!w) return std::nullopt;
    pids.insert(pids.end(), w->begin(), w->end());
  }
  std::sort(pids.begin(), pids.end());
  // unique drops only neighbouring equals, hence the sort. A pid found under two operations is
  // then counted and killed once.
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// Claims the footprint with a marker, then runs the checks from the roots to running processes.
// What it returns is ready for clear(), which does the removing. On a refusal after the marker is
// saved, the PreparedCleanup is destroyed on the way out and its destructor tidies up.
std::expected<std::shared_ptr<PreparedCleanup>, CleanupRefusal> cleanup_run(AppState& st,
                                                                           std::shared_ptr<CleanupHost> host,
                                                                           const Footprint& f) {
  const std::string& hid = f.host;
  // The marker needs an owner whose lock other instances can test. Without a declared id nobody
  // could tell later whether this run is still alive, so it does not start.
  auto me = host->cleanup_instance_id();
  if (!me) {
    kit::warn("cleanup.refused").kv("host_id", hid).kv("reason", "instanceUncoordinated");
    return std::unexpected(CleanupRefusal{4, 0, {}});
  }
  const std::string key = cleanup_marker_key(f);
  // The callback below can only say whether to save, so its decision leaves through these
  // variables.
  std::optional<CleanupRefusal> refused;
  std::optional<std::string> owner_live;
  std::string op;
  std::vector<std::string> inherited;
  bool recovered = false;
  auto err = cleanup_doc_edit(st, [&](vz::Vuvudazid& d) {
    // Keys are gathered first and removed only after the whole loop has passed, so a refusal by a
    // later marker leaves the earlier ones in the document.
    std::vector<std::string> stale;
    std::optional<KeyedMarker> candidate;
    bool candidate_own = false;
    for (const auto& m : cleanup_markers_load(d)) {
      if (!footprints_overlap(m.marker.footprint, f)) continue;
      const bool owned = m.marker.owner_instance == *me;
      bool active = false;
      // The owner id alone does not show whether one of this instance's own operations is still
      // going or was interrupted, so the in-flight set is asked.
      if (owned) {
        std::lock_guard lk(cleanup_ops_in_flight().mu);
        active = cleanup_ops_in_flight().ids.contains(m.marker.operation_id);
      }
      // Testing the own declaration's lock would tell nothing new, since this instance is plainly
      // running.
      const Liveness live = owned ? Liveness::live : cleanup_instance_liveness(st, m.marker.owner_instance);
      // Only a marker for exactly this footprint may be resumed. One that merely overlaps covers
      // other folders, which this run would leave half removed.
      const bool exact = m.key == key && footprints_same(m.marker.footprint, f);
      if (live == Liveness::unknown) {
        owner_live = "unknown";
      } else if (m.marker.phase == "preflight") {
        // A preflight marker means no removal had begun under it, so once its run is gone it can
        // simply be dropped. While the run is alive it blocks this one.
        if ((owned && active) || (!owned && live == Liveness::live)) owner_live = "true";
        else stale.push_back(m.key);
      } else if (owned) {
        // This instance began deleting here earlier and stopped, perhaps on a failed removal. The
        // operation is resumed if it covers the same folders and is not running now.
        if (!active && exact && !candidate) {
          candidate = m;
          candidate_own = true;
        } else {
          owner_live = "true";
        }
      } else if (live == Liveness::live) {
        owner_live = "true";
      } else if (exact && !candidate) {
        // The owner is gone and its removal was cut short, so this run takes the work over.
        candidate = m;
      } else {
        // The owner is gone, but its removal covered a different set of folders or a candidate is
        // already chosen. This run refuses, and the marker stays for a run with the matching
        // footprint.
        owner_live = "false";
      }
      if (owner_live) {
        refused = CleanupRefusal{0, 0, {}};
        return false;
      }
    }
    for (const auto& k : stale) cleanup_marker_remove(d, k);
    if (!stale.empty()) kit::info("cleanup.stale_cleared").kv("host_id", hid).kv("markers", stale.size());
    CleanupMarker marker;
    marker.owner_instance = *me;
    marker.footprint = f;
    if (!candidate) {
      // Nothing to resume: a new operation starts in preflight, and only cleanup_clear_host moves
      // it to deleting.
      marker.operation_id = crypto::uuid_v4();
      marker.phase = "preflight";
    } else if (candidate_own) {
      // Resuming its own work keeps the operation id, so the worker scan below also finds scripts
      // this instance started in the earlier attempt.
      marker.operation_id = candidate->marker.operation_id;
      marker.inherited_operations = candidate->marker.inherited_operations;
      marker.phase = "deleting";
    } else {
      // A takeover gets a new id and remembers the old ones. If op1 died and op2 took over and
      // died too, op3 inherits op1 and op2, and the worker scan then looks for the scripts of all
      // three.
      marker.operation_id = crypto::uuid_v4();
      marker.inherited_operations = candidate->marker.inherited_operations;
      if (std::find(marker.inherited_operations.begin(), marker.inherited_operations.end(),
                    candidate->marker.operation_id) == marker.inherited_operations.end())
        marker.inherited_operations.push_back(candidate->marker.operation_id);
      // The phase stays deleting because folders may already be partly gone. As preflight, the
      // marker would be dropped as stale after another interruption and the remains forgotten.
      marker.phase = "deleting";
    }
    cleanup_marker_put(d, key, marker);
    op = marker.operation_id;
    inherited = marker.inherited_operations;
    recovered = candidate.has_value();
    // Counted as active before the marker can be seen by another run.
    std::lock_guard lk(cleanup_ops_in_flight().mu);
    cleanup_ops_in_flight().ids.insert(op);
    return true;
  });
  if (refused) {
    kit::info("cleanup.in_progress").kv("host_id", hid).kv("owner_live", owner_live.value_or("true"));
    return std::unexpected(*refused);
  }
  if (err) {
    // The save failed after the id was put in the set. No PreparedCleanup exists yet to take it
    // out, and left there it would make the operation look active for as long as the app runs.
    if (!op.empty()) {
      std::lock_guard lk(cleanup_ops_in_flight().mu);
      cleanup_ops_in_flight().ids.erase(op);
    }
    return std::unexpected(CleanupRefusal{5, 0, *err});
  }
  // From here on the early returns below need no tidying of their own: dropping this object takes
  // the id out of the in-flight set and, unless deletion was recorded, removes the marker.
  auto run = std::make_shared<PreparedCleanup>(st, host, f, key, op, recovered, std::nullopt);
  if (auto r = host->cleanup_roots_check(f)) {
    if (r->kind == 2) kit::warn("cleanup.root_escapes").kv("host_id", hid);
    else kit::warn("cleanup.preflight_refused").kv("host_id", hid).kv("reason", cleanup_refusal_word(*r));
    return std::unexpected(*r);
  }
  if (recovered) {
    kit::info("cleanup.recover").kv("host_id", hid).kv("inherited", inherited.size());
    // The fence comes before the search for workers. An old script that has not yet compared its
    // token now stops by itself, and one already past that point is found and killed below.
    auto token = host->cleanup_fence_write(f);
    if (!token) {
      kit::warn("cleanup.preflight_refused").kv("host_id", hid).kv("reason", "unreachable");
      return std::unexpected(CleanupRefusal{1, 3, {}});
    }
    run->fence_token_set(*token);
    // Remove scripts of the earlier attempts still running on the host are
    // killed before anything is removed again.
    std::vector<std::string> ops = inherited;
    // The current id is added because a run that resumes its own operation kept it, so earlier
    // scripts may carry it.
    ops.push_back(op);
    auto workers = cleanup_worker_pids(*host, f, ops);
    if (workers && !workers->empty()) {
      kit::warn("cleanup.workers_running").kv("host_id", hid).kv("count", workers->size());
      host->cleanup_workers_kill(f, *workers);
      // Scanned again after the kill, because only a list that comes back empty shows that no
      // older removal is still working in the folders.
      workers = cleanup_worker_pids(*host, f, ops);
    }
    // A host that cannot say and a worker that is still there are treated alike: both refuse.
    if (!workers || !workers->empty()) {
      kit::warn("cleanup.preflight_refused").kv("host_id", hid).kv("reason", "scanIncomplete");
      return std::unexpected(CleanupRefusal{1, 1, {}});
    }
  }
  if (auto w = host->scan_peers()) {
    kit::warn("cleanup.peer_refused").kv("host_id", hid).kv("reason", *w);
    return std::unexpected(CleanupRefusal{3, 0, {}});
  }
  // This comes last because it may stop stray processes. A refusal by one of the earlier checks
  // leaves them running.
  if (auto b = host->cleanup_busy_check(f)) {
    kit::warn("cleanup.preflight_refused").kv("host_id", hid).kv("reason", cleanup_refusal_word(*b));
    return std::unexpected(*b);
  }
  return run;
}

// Does the removal in a fixed order: fence, marker in phase deleting, the roots one by one, then
// marker and fence cleared. An interruption between the roots leaves the marker, from which a
// later cleanup_run resumes.
std::expected<void, CleanupRefusal> cleanup_clear_host(PreparedCleanup& run) {
  const std::string& hid = run.f_.host;
  CleanupHost& host = *run.host_;
  if (!run.persisted_) {
    auto token = host.cleanup_fence_write(run.f_);
    if (!token) {
      kit::warn("cleanup.preflight_refused").kv("host_id", hid).kv("reason", "unreachable");
      return std::unexpected(CleanupRefusal{1, 3, {}});
    }
    run.token_ = *token;
    std::optional<CleanupRefusal> refused;
    auto err = cleanup_doc_edit(run.st_, [&](vz::Vuvudazid& d) {
      std::optional<CleanupMarker> record;
      // The marker is read again under the edit and matched by key and operation id, since the
      // document may have changed between the preflight and this call.
      for (const auto& m : cleanup_markers_load(d))
        if (m.key == run.key_ && m.marker.operation_id == run.op_) {
          record = m.marker;
          break;
        }
      if (!record) {
        // This run's marker is gone. If another now overlaps the footprint, that run has the
        // folders and this one withdraws; otherwise the marker is made anew, because nothing may
        // be removed without one on record.
        for (const auto& m : cleanup_markers_load(d))
          if (footprints_overlap(m.marker.footprint, run.f_)) {
            refused = CleanupRefusal{0, 0, {}};
            return false;
          }
        auto me = host.cleanup_instance_id();
        if (!me) {
          refused = CleanupRefusal{4, 0, {}};
          return false;
        }
        kit::warn("cleanup.marker_not_persisted").kv("host_id", hid);
        record = CleanupMarker{};
        record->owner_instance = *me;
        record->operation_id = run.op_;
        record->footprint = run.f_;
      }
      // Has to be saved before the first folder goes. If the app ended during the removal with the
      // phase still at preflight, the next run would drop the marker as stale and start without
      // the fence and worker checks of a recovery.
      record->phase = "deleting";
      cleanup_marker_put(d, run.key_, *record);
      return true;
    });
    if (refused) return std::unexpected(*refused);
    if (err) return std::unexpected(CleanupRefusal{5, 0, *err});
    // From now on the destructor leaves the marker alone, so that a failure further down can be
    // resumed.
    run.persisted_ = true;
  }
  const std::string token = run.token_.value_or("");
  for (const auto& root : run.f_.roots) {
    // Asked again before each root, since removing the one before may have taken long enough for
    // another copy of the app to start.
    if (auto w = host.scan_peers()) {
      kit::warn("cleanup.interrupted").kv("host_id", hid).kv("reason", *w);
      return std::unexpected(CleanupRefusal{6, 0, *w});
    }
    if (auto r = host.cleanup_remote_rm(run.f_, root, run.op_, token); !r) {
      kit::warn("cleanup.interrupted").kv("host_id", hid).kv("reason", "removeFailed").kv("err", r.error());
      // Stops at the first failure and leaves the remaining roots alone. Marker and fence stay,
      // and kind 6 carries the reason in its text.
      return std::unexpected(CleanupRefusal{6, 0, r.error()});
    }
  }
  // The marker goes before the fence. A failure here is only logged, since the folders are already
  // gone; the marker then stays in phase deleting and a later run over the same footprint resumes
  // it.
  if (auto err = cleanup_marker_clear(run.st_, run.key_, run.op_)) kit::warn("cleanup.clear_failed").kv("host_id", hid);
  host.cleanup_fence_clear(run.f_, token);
  run.completed_ = true;
  kit::info("cleanup.completed").kv("host_id", hid).kv("roots", run.f_.roots.size());
  return {};
}

std::expected<void, CleanupRefusal> PreparedCleanup::clear() { return cleanup_clear_host(*this); }

PreparedCleanup::~PreparedCleanup() {
  {
    // The mutex is released before the document edit below. cleanup_run takes it inside such an
    // edit, so holding it across one here would reverse that order.
    std::lock_guard lk(cleanup_ops_in_flight().mu);
    cleanup_ops_in_flight().ids.erase(op_);
  }
  // Only a run that removed nothing withdraws its marker. After completion it is already cleared,
  // and once deletion is on record it must stay for recovery.
  if (!completed_ && !persisted_)
    if (auto err = cleanup_marker_clear(st_, key_, op_)) kit::warn("cleanup.clear_failed").kv("host_id", f_.host);
}

std::optional<std::string> agent_mark_clone_orphaned(AppState& st, std::string_view host_id, const stdfs::path& clone) {
  auto err = host_orphan_edit(st, host_id, [&](vz::Host& h) {
    // Compared in normal form, so /w/./p1 and /w/p1 count as one clone and marking it twice
    // neither adds an entry nor saves.
    for (const auto& c : h.orphaned_clones)
      if (c.lexically_normal() == clone.lexically_normal()) return false;
    h.orphaned_clones.push_back(clone);
    return true;
  });
  if (err) kit::warn("mark_clone_orphaned: save failed").kv("host_id", host_id).text(": " + *err);
  else kit::info("agent_remove.clone_orphaned").kv("host_id", host_id).text(" (deferred to reconnect sweep)");
  return err;
}

std::optional<std::string> mark_sessions_orphaned(AppState& st, std::string_view host_id,
                                                  const std::vector<std::string>& sessions) {
  auto err = host_orphan_edit(st, host_id, [&](vz::Host& h) {
    // All sessions go into one edit, and it is saved only if at least one was new. A name given
    // twice in the list is added once, because each is checked against the list as it grows.
    bool changed = false;
    for (const auto& s : sessions)
      if (std::find(h.orphaned_sessions.begin(), h.orphaned_sessions.end(), s) == h.orphaned_sessions.end()) {
        h.orphaned_sessions.push_back(s);
        changed = true;
      }
    return changed;
  });
  if (err) kit::warn("mark_session_orphaned: save failed").kv("host_id", host_id).text(": " + *err);
  else kit::info("session.orphaned").kv("host_id", host_id).text(" (deferred to reconnect sweep)");
  return err;
}

}  // namespace quorrin::agents
