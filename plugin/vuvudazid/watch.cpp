/*
 * Turns raw file-watcher results into reloads and UI notices. Results pass through a bounded
 * channel, are gathered into a burst while classification accumulates flags, and the settled flags
 * then drive the handler. The handler tells outside edits from the app's own writes by comparing
 * content fingerprints, not by timing. A reload reads and parses without holding the document
 * lock, then checks under that lock that the fingerprint slot has not moved. Project folders take
 * a separate path, where an event's parent folder is looked up in a shared, locked set.
 */
#include "plugin/vuvudazid/watch.h"

#include "base/log/log.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/fingerprint.h"

namespace quorrin::vuvudazid {

namespace {

namespace stdfs = std::filesystem;

// Compares the whole last component, case included, so "agents.json.lock" and "Agents.json" do not
// match "agents.json".
bool name_is(const stdfs::path& p, std::string_view name) {
  std::string last = p.filename().native();
  return valid_utf8(last) && last == name;
}

std::optional<std::string> read_in_agents_dir(AppFolders& folders, std::string_view name) {
  auto dir = folders.private_dir("agents");
  if (!dir) return std::nullopt;
  auto text = vuvudazid_read_text(*dir / std::string(name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

stdfs::path folder_key(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

// Flags are only raised, never cleared, so one WatchFlags can gather a whole burst; the return
// value speaks for this result alone.
bool vuvudazid_watch_classify(const WatchResult& result, std::string_view watched_name, WatchFlags& flags) {
  if (!result) {
    log::warn("vuvudazid.watch").text(" event_error").kv("err", result.error());
    return false;
  }
  using K = WatchEvent::Kind;
  // Handling a change reads these same files, so counting opens and reads would let a reload set
  // off the next one.
  if (result->kind == K::access_open || result->kind == K::access_read || result->kind == K::access_close_nowrite)
    return false;
  bool set = false;
  for (const auto& p : result->paths) {
    if (name_is(p, watched_name)) flags.agents_changed = set = true;
    if (name_is(p, kUiStateFile)) flags.ui_state_changed = set = true;
  }
  return set;
}

void vuvudazid_watch_reload(const VuvudazidAccess& access) {
  auto loc = access.file_location();
  if (!loc) return;
  FingerprintSlot& slot = loc->last_seen_fingerprint();
  // Taken before the file is read, so that a slot change at any point during the read, the parse
  // or the compat notice shows up in the second comparison below.
  auto before = slot.get();
  auto text = vuvudazid_read_text(loc->document_path);
  if (!text) {
    if (text.error().kind == VuvudazidReadFailure::Io)
      log::warn("vuvudazid.watch").text(" read_failed").kv("kind", io_kind_name(text.error().error));
    return;
  }
  std::string parsed_text = loc->state->marker_substitute(std::move(*text));
  Fingerprint fp = vuvudazid_fingerprint(parsed_text);
  // Equal fingerprints mean the slot already stands for this text, as after the app's own save:
  // nothing is parsed or announced.
  if (before == fp) return;
  auto parsed = vuvudazid_parse(parsed_text);
  if (!parsed) {
    // Text that fails to parse for another reason, such as a half-written "{ torn", leaves the
    // document, the slot and the compat state as they were.
    if (auto* newer = std::get_if<NewerSchema>(&parsed.error())) {
      uint32_t prev = loc->state->compat_found.exchange(newer->found);
      if (prev != newer->found && loc->notifier) loc->notifier->compat(newer->found);
    }
    return;
  }
  // A readable document returns the compat state to the backup's version, not simply to 0. With
  // backup_newer at 5 and compat_found already 5, the exchange finds no change and no notice goes
  // out.
  const uint32_t now = loc->state->backup_newer.load();
  if (loc->state->compat_found.exchange(now) != now && loc->notifier) loc->notifier->compat(now);
  {
    std::lock_guard lk(loc->state->document.mutex);
    if (slot.get() != before) {
      log::info("vuvudazid.watch").text(" reload_superseded").kv("reason", "memory-moved");
      return;
    }
    log::info("vuvudazid.watch").text(" reloaded").kv("projects", parsed->projects.size()).kv("hosts", parsed->hosts.size());
    vuvudazid_install_read(loc->state->document.doc, std::move(*parsed));
    slot.set(fp);
  }
  if (loc->notifier) loc->notifier->changed();
}

void vuvudazid_watch_handle(const VuvudazidContext& ctx, AppEvents& events, WatchFlags flags) {
  if (flags.agents_changed) {
    if (auto access = vuvudazid_locate(ctx); !access) {
      log::warn("vuvudazid.watch").text(" reload_skipped").kv("reason", "no-path").kv("err", access.error().chain());
    } else {
      vuvudazid_watch_reload(*access);
      StoreBackend* store = ctx.store.get();
      // Runs after the reload whatever its outcome, since a migration marker may be a document the
      // reload could not take in.
      if (store && ctx.folders && store->file_in_force() && !store->decision_pending()) {
        if (auto bytes = read_in_agents_dir(*ctx.folders, kDocumentFile)) {
          Fingerprint fp = vuvudazid_fingerprint(*bytes);
          // An empty stamp differs from any fingerprint, so a store without one treats the file as
          // fresh. A stamp equal to the file's fingerprint stops a repeated request.
          bool fresh = store->store_stamp() != fp;
          bool marker = store->is_migration_marker(*bytes);
          auto reason = store->file_backend_reason();
          bool usable = reason && (*reason == "vuvudazidUnreadable" || *reason == "noVuvudazidFile") &&
                        store->engine_link_usable();
          if (fresh && (marker || usable)) store->redecide(marker);
        }
      }
    }
  }
  if (flags.ui_state_changed && ctx.folders) {
    auto text = read_in_agents_dir(*ctx.folders, kUiStateFile);
    // A removed file raises the flag too, but ends here without an event.
    if (!text) return;
    if (ui_state_last_write().get() == vuvudazid_fingerprint(*text)) return;
    log::info("ui_state.watch").text(" changed");
    if (auto r = events.emit("agents:ui-state-changed", "null"); !r)
      log::warn("ui_state.watch").text(" emit_failed").kv("err", r.error());
  }
}

// Replaces the whole set; the keys are built before locking, so readers wait only for the move.
void ProjectWatchShared::set_folders(const std::vector<stdfs::path>& folders) {
  std::set<stdfs::path> keys;
  for (const auto& f : folders) keys.insert(folder_key(f));
  std::lock_guard lk(mutex_);
  folders_ = std::move(keys);
}

std::set<stdfs::path> ProjectWatchShared::folders() const {
  std::lock_guard lk(mutex_);
  return folders_;
}

bool ProjectWatchShared::contains(const stdfs::path& folder) const {
  std::lock_guard lk(mutex_);
  return folders_.contains(folder_key(folder));
}

void project_watch_event(const WatchResult& result, ProjectWatchShared& shared, const std::function<void()>& kick) {
  if (!result) {
    log::warn("project.watch").text(" event_error").kv("err", result.error());
    return;
  }
  for (const auto& p : result->paths) {
    // The root is its own parent, and a bare relative name has none; neither can lie in a watched
    // folder.
    if (!p.has_parent_path() || p.parent_path() == p) continue;
    stdfs::path parent = p.parent_path();
    if (shared.contains(parent)) {
      kick();
      return;
    }
    // macOS reports /var/... as /private/var/...
    auto it = parent.begin();
    // The first component is "/", so the second is tested: "/private/var/p" is looked up again as
    // "/var/p".
    if (parent.is_absolute() && ++it != parent.end() && *it == "private") {
      stdfs::path stripped = "/";
      for (++it; it != parent.end(); ++it) stripped /= *it;
      if (shared.contains(stripped)) {
        kick();
        return;
      }
    }
  }
}

void WatchChannel::send(WatchResult r) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      // Only paths are kept from a displaced result; an error is discarded. With capacity 2,
      // sending A, B, C moves A's paths to dropped_ and leaves B, C queued.
      if (queue_.front()) {
        auto& paths = queue_.front()->paths;
        dropped_.insert(dropped_.end(), paths.begin(), paths.end());
      }
      queue_.pop_front();
    }
    queue_.push_back(std::move(r));
  }
  cv_.notify_one();
}

// The caller must hold mu_. Dropped paths are older than anything queued, so they go out first.
bool WatchChannel::take(WatchResult& out) {
  if (!dropped_.empty()) {
    WatchEvent merged{WatchEvent::Kind::other, std::move(dropped_)};
    dropped_.clear();
    out = WatchResult(std::move(merged));
    return true;
  }
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

std::optional<WatchResult> WatchChannel::receive(std::chrono::milliseconds timeout) {
  WatchResult r;
  if (next(r, timeout) != Next::message) return std::nullopt;
  return r;
}

WatchChannel::Next WatchChannel::next(WatchResult& out, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return !queue_.empty() || !dropped_.empty() || sender_closed_; };
  if (timeout) {
    if (!cv_.wait_for(lk, *timeout, ready)) return Next::timed_out;
  } else {
    cv_.wait(lk, ready);
  }
  // A closed sender also satisfies the wait, but take runs first, so closed is returned only once
  // nothing is left to hand over.
  return take(out) ? Next::message : Next::closed;
}

void WatchChannel::close_receiver() {
  std::lock_guard lk(mu_);
  closed_ = true;
  queue_.clear();
  dropped_.clear();
}

void WatchChannel::close_sender() {
  {
    std::lock_guard lk(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

void watch_burst_collect(WatchChannel& rx, const std::function<bool(const WatchResult&)>& classify, WatchBurst burst) {
  using clock = std::chrono::steady_clock;
  const auto hard = clock::now() + burst.cap;
  auto quiet = clock::now() + burst.quiet;
  for (;;) {
    // With the default 150 ms quiet and 1000 ms cap, a relevant message at 920 ms moves quiet to
    // 1070 ms, yet collection still ends at 1000 ms.
    const auto deadline = std::min(hard, quiet);
    const auto now = clock::now();
    if (deadline <= now) return;
    WatchResult r;
    // Rounded up because truncating a remainder under a millisecond to zero would make the wait
    // time out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (rx.next(r, left) != WatchChannel::Next::message) return;
    if (classify(r)) quiet = clock::now() + burst.quiet;
  }
}

}  // namespace quorrin::vuvudazid
