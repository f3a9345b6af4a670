// The self-updater: its status and events, the check and the archive's
// download within its caps, the install, and the periodic checker.
#include "app/updater.h"
#include "kit/exit_flag.h"

#include <boost/json.hpp>

#include <ctime>

#include "app/app_internal.h"
#include "app/context.h"
#include "base/fs/fs.h"
#include "base/text/ascii.h"
#include "kit/log.h"

namespace quorrin::app {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hands out the flag that kit owns, not a copy, so a store made here is seen by whoever reads it
// through kit.
std::atomic<bool>& exit_in_progress() { return kit::exit_in_progress(); }

// The time goes into failed_checked_at, a field apart from the checked_at of an up-to-date event.
// The status and the log each read the one that belongs to the event's kind.
UpdateEvent update_failed(std::string stage, std::string message, std::optional<std::string> reason,
                          std::optional<std::string> checked_at) {
  UpdateEvent e;
  e.kind = UpdateEventKind::failed;
  e.stage = std::move(stage);
  e.message = std::move(message);
  e.reason = std::move(reason);
  e.failed_checked_at = std::move(checked_at);
  return e;
}

namespace {

// Reads the status without locking, so the caller must hold updates.mu. The same goes for
// status_version, log_event and update_emit_state.
std::string state_of(const Runtime& rt) { return std::string(update_state_word(rt.updates.status)); }

// The version the status names, for the state that follows it.
std::string status_version(const Runtime& rt) {
  // The test is made at compile time for each alternative, so a new state with a version member is
  // picked up by itself; states without one give "?".
  return std::visit(
      [](const auto& s) -> std::string {
        if constexpr (requires { s.version; }) return s.version;
        else return "?";
      },
      rt.updates.status);
}

// Gets the state from before the transition, because the version being downloaded or installed is
// still in the old status. It logs the event even when update_emit_state then refuses the change.
void log_event(const Runtime& rt, const UpdateEvent& ev, std::string_view state) {
  switch (ev.kind) {
    case UpdateEventKind::check_started:
      kit::info("update.check_started").kv("current", app_one_line(rt.updates.current));
      break;
    case UpdateEventKind::up_to_date:
      kit::info("update.up_to_date").kv("current", app_one_line(rt.updates.current)).kv("checked_at", app_one_line(ev.checked_at));
      break;
    case UpdateEventKind::available:
      kit::info("update.available").kv("version", app_one_line(ev.version));
      break;
    // Not logged, because a single download can send many of these.
    case UpdateEventKind::progress:
      break;
    case UpdateEventKind::downloaded: {
      std::string v = state == "downloading" ? app_one_line(status_version(rt)) : "?";
      kit::info("update.download_finished").kv("version", v).kv("bytes", static_cast<uint64_t>(ev.archive.size())).kv("duration_ms", ev.elapsed_ms);
      kit::info("update.ready").kv("version", v);
      break;
    }
    case UpdateEventKind::failed: {
      std::string tail = ev.reason ? " reason=" + *ev.reason : std::string();
      tail += " err=" + app_one_line(ev.message);
      // Only a failed install is an error; the others are warnings, and any stage that is neither
      // "install" nor "download" is logged as a check.
      if (ev.stage == "install") kit::error("update.install_failed").text(tail);
      else if (ev.stage == "download") kit::warn("update.download_failed").text(tail);
      else kit::warn("update.check_failed").text(tail);
      break;
    }
    case UpdateEventKind::install_started:
      kit::info("update.install_started").kv("version", state == "ready" ? app_one_line(status_version(rt)) : "?");
      break;
  }
}

}  // namespace

// The one place here where the status changes. Each event is accepted only from the states it
// fits, and one that comes at the wrong time leaves the status as it was. The status is sent to
// the page in either case. The caller holds updates.mu, so changes and their events go out in the
// same order.
void update_emit_state(Runtime& rt, UpdateEvent ev) {
  auto& m = rt.updates;
  // Taken once, before any change: every test below is about the state the event found.
  std::string state = state_of(rt);
  log_event(rt, ev, state);
  const std::string& cur = m.current;
  bool disabled = state == "disabled";
  switch (ev.kind) {
    case UpdateEventKind::check_started:
      if (state == "idle" || state == "upToDate" || state == "failed") m.status = UpdateChecking{cur};
      break;
    case UpdateEventKind::up_to_date:
      if (!disabled) m.status = UpdateUpToDate{cur, ev.checked_at};
      break;
    case UpdateEventKind::available:
      if (state == "checking") {
        m.status = UpdateDownloading{cur, ev.version, 0, std::nullopt};
        // Drops the archive of an earlier update, so that it cannot be installed under the new
        // version's name.
        m.ready_archive.reset();
      }
      break;
    case UpdateEventKind::progress:
      // A late report finds another state and does nothing, so it cannot bring a failed download
      // back.
      if (auto* d = std::get_if<UpdateDownloading>(&m.status)) {
        d->downloaded = ev.downloaded;
        // A report without a total keeps the one already known.
        if (ev.total) d->total = *ev.total;
      }
      break;
    case UpdateEventKind::downloaded:
      if (state == "downloading") {
        // The new record is built in full before it is assigned, so the version is copied out of
        // the downloading status while that still exists.
        m.status = UpdateReady{cur, status_version(rt), ev.notes, ev.pub_date};
        // Stored in the same step as the ready status, because update_install needs both.
        // log_event has already read the archive's size, which the move would have lost.
        m.ready_archive = std::move(ev.archive);
      }
      break;
    case UpdateEventKind::failed:
      if (!disabled) {
        m.status = UpdateFailed{cur, ev.stage, ev.message, ev.failed_checked_at, ev.reason};
        m.ready_archive.reset();
      }
      break;
    case UpdateEventKind::install_started:
      if (state == "ready") m.status = UpdateInstalling{cur, status_version(rt)};
      break;
  }
  (void)rt.app.emit("shell:update-state", update_status_json(m.status));
}

// The way out for a failed check, download or install. The pending update goes in the same locked
// section as the status change, so nobody sees the failure with an update still waiting.
void update_finish_with(Runtime& rt, UpdateEvent ev) {
  std::lock_guard lk(rt.updates.mu);
  rt.updates.pending_update.reset();
  update_emit_state(rt, std::move(ev));
}

// Returns a copy, so the caller can write it out after the lock is gone.
UpdateStatus update_status_get(Runtime& rt) {
  std::lock_guard lk(rt.updates.mu);
  return rt.updates.status;
}

// ---- rules ----------------------------------------------------------------------

UpdateEvent update_version_compare(std::string_view current, std::string checked_at, std::optional<UpdateOffer> offer) {
  UpdateEvent up;
  up.kind = UpdateEventKind::up_to_date;
  up.checked_at = checked_at;
  if (!offer) return up;
  auto run = semver_parse(current), off = semver_parse(offer->version);
  // A stable build takes only stable offers: at 1.2.0, an offer of 1.3.0-beta.1 or one that does
  // not parse fails as "wrongChannel". A prerelease build skips this test, so 1.3.0-beta.1 can
  // move on to 1.3.0.
  if (run && run->pre.empty() && (!off || !off->pre.empty()))
    return update_failed("check", "the feed offered " + offer->version + ", which is not a stable release", "wrongChannel",
                         checked_at);
  // With two parsed versions only a higher one counts, so at 1.2.0 an offer of 1.1.0 is reported
  // as up to date. If one does not parse there is no order, and any difference in the text counts
  // as newer.
  bool newer = run && off ? semver_order(*off, *run) > 0 : offer->version != current;
  if (!newer) return up;
  UpdateEvent av;
  av.kind = UpdateEventKind::available;
  av.version = offer->version;
  av.notes = offer->notes;
  av.pub_date = offer->pub_date;
  return av;
}

std::string update_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Counts in units of 100 nanoseconds, which gives up to seven decimals below.
  auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch()).count();
  int64_t secs = ticks / 10000000, frac = ticks % 10000000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. One tick before the
  // epoch gives secs 0 and frac -1, corrected to -1 and 9999999, which prints as
  // 1969-12-31T23:59:59.9999999Z.
  if (frac < 0) frac += 10000000, --secs;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The format has four digits for the year, so a year outside 0 to 9999 gives the epoch instead
  // of malformed text.
  if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "1970-01-01T00:00:00Z";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // Half a second is 5000000 ticks, printed as ".5000000" and cut to ".5". A whole second gets no
  // decimals at all, and since frac is not zero here, the trimming always stops at a digit.
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%07lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string update_now_rfc3339() { return update_rfc3339(std::chrono::system_clock::now()); }

// A mode that is absent or not a string counts as "passive", while a text outside the three known
// ones is reported as "unknown". update_install uses the answer for its log line.
std::string update_install_mode(const bj::value& config) {
  boost::system::error_code ec;
  const bj::value* v = config.find_pointer("/windows/installMode", ec);
  if (!v || !v->is_string()) return "passive";
  std::string_view m = v->get_string();
  return m == "quiet" || m == "basicUi" || m == "passive" ? std::string(m) : "unknown";
}

std::string update_log_install_mode(std::string_view mode, std::string_view from, std::string_view to) {
  return log::line_head(log::Level::info, "update.windows") + " install_mode=" + std::string(mode) +
         " from=" + app_one_line(from) + " to=" + app_one_line(to);
}

std::optional<std::filesystem::path> update_pending_path(Runtime& rt) {
  auto dir = rt.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "update-pending.json";
}

// Leaves a note of the move, such as {"from":"1.2.0","to":"1.3.0"}. False means that no note was
// written; update_install goes on without it and remembers not to clear it.
bool update_pending_write(Runtime& rt, std::string_view from, std::string_view to) {
  auto path = update_pending_path(rt);
  if (!path) {
    kit::warn("update.windows").text(" pending_write_failed err=noDataDir");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  std::string text = bj::serialize(bj::object{{"from", bj::string_view(from.data(), from.size())},
                                              {"to", bj::string_view(to.data(), to.size())}});
  // Both steps report through ec: a directory that could not be made skips the write, and the one
  // warning below serves both. A directory that already exists is no error.
  if (!ec) {
    if (auto w = fs::atomic_write(*path, text); !w) ec = w.error();
  }
  if (ec) {
    kit::warn("update.windows").text(" pending_write_failed").kv("err", text::ascii_lower(app_one_line(ec.message())));
    return false;
  }
  return true;
}

// Errors are dropped, and a file that is not there is none, so this may be called whether or not a
// note exists.
void update_pending_clear(Runtime& rt) {
  if (auto path = update_pending_path(rt)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

// Before the first check the wait is update_first, counted from the start; after it update_every,
// counted from the last check. A wait that has passed exactly is due.
bool update_check_due(Clock::time_point now, Clock::time_point started, std::optional<Clock::time_point> last,
                      const Timings& t) {
  Clock::time_point since = last ? *last : started;
  // A starting point later than now would give a negative wait; it is simply not due yet.
  if (now < since) return false;
  return now - since >= (last ? t.update_every : t.update_first);
}

namespace {

// Works on a copy taken under the lock. Parsing then holds nobody up, and erasing the install mode
// below changes only the copy, not the shared configuration.
std::expected<shell::UpdaterConfig, std::string> config_read(Runtime& rt, bool with_install_mode) {
  bj::value entry;
  {
    std::lock_guard lk(rt.updates.mu);
    entry = rt.updates.config;
  }
  // Null and an empty object both mean that nobody configured the updater, and get a message of
  // their own instead of a parse error.
  if (entry.is_null() || (entry.is_object() && entry.get_object().empty()))
    return std::unexpected(std::string("updater config missing"));
  auto c = shell::updater_config_parse(entry);
  // Read again without the install mode, which the install alone takes.
  if (auto* o = entry.if_object(); !c && o && !with_install_mode)
    if (auto* w = o->if_contains("windows"); w && w->is_object() && w->as_object().erase("installMode"))
      c = shell::updater_config_parse(entry);
  if (!c) return std::unexpected("updater config unreadable: " + c.error());
  return c;
}

}  // namespace

// The strict reading: an install mode that does not parse is an error here, where config_read with
// false would try again without it.
std::expected<shell::UpdaterConfig, std::string> update_config_read(Runtime& rt) { return config_read(rt, true); }

// ---- check and download -------------------------------------------------------------

std::expected<std::string, UpdateFetchError> update_fetch_archive(
    const shell::Update& u, const shell::UpdaterConfig& c, const Timings& t,
    const std::function<void(uint64_t, std::optional<uint64_t>)>& progress) {
  shell::HttpGet get;
  get.url = u.url;
  get.headers = u.headers;
  // An Accept header that came with the update wins. Header names ignore case, so "accept" and
  // "ACCEPT" both count, and the default is added only when neither form is there.
  bool has_accept = false;
  for (const auto& [k, v] : get.headers)
    if (strcasecmp(k.c_str(), "accept") == 0) has_accept = true;
  if (!has_accept) get.headers.emplace_back("Accept", "application/octet-stream");
  get.ca_file = u.ca_file;
  get.accept_invalid_certs = c.accept_invalid_certs;
  get.accept_invalid_hostnames = c.accept_invalid_hostnames;
  get.proxy = u.proxy;
  get.no_proxy = u.no_proxy;
  get.idle = t.update_idle;
  get.total = t.update_total;
  std::optional<UpdateFetchError> err;
  std::string body;
  std::optional<uint64_t> declared;
  auto mark = Clock::now();
  // Set one second back so that the first piece can be reported at once when the progress interval
  // is a second or less; with 250 ms, the first piece already passes the test. The condition
  // avoids going below the clock's own zero.
  mark = mark.time_since_epoch() < 1s ? mark : mark - 1s;
  auto r = shell::http_get(
      get, {[&](long status, std::optional<uint64_t> len) {
              if (status < 200 || status > 299) {
                err = UpdateFetchError{"download request failed with status " + std::to_string(status), std::nullopt};
                return false;
              }
              // Tested before the reserve below, so an advertised length over the cap never turns
              // into an allocation.
              if (len && *len > kUpdateMaxBytes) {
                err = UpdateFetchError{"update archive advertised " + std::to_string(*len) + " bytes, over the size cap",
                                       "tooLarge"};
                return false;
              }
              declared = len;
              // Without a declared length nothing is reserved, and the buffer grows as pieces
              // arrive.
              body.reserve(len ? *len : 0);
              return true;
            },
            [&](std::span<const char> piece) {
              uint64_t accepted = body.size();
              // The declared length may be missing or wrong, so the bytes that really arrive are
              // counted as well. A body of exactly the cap is accepted; one byte more ends the
              // download.
              if (piece.size() > kUpdateMaxChunk || accepted + piece.size() > kUpdateMaxBytes) {
                err = UpdateFetchError{"update archive passed the size cap after " + std::to_string(accepted) + " bytes",
                                       "tooLarge"};
                // The swap gives the memory back at once, where clear() would keep the buffer.
                std::string().swap(body);
                return false;
              }
              // Doubles the buffer to avoid a copy for each piece, but never asks for more than
              // the cap. With a capacity of 1000, 900 bytes held and 300 arriving, 1200 are needed
              // and 2000 reserved. The test above guarantees that the capped size still holds the
              // piece.
              if (body.capacity() < accepted + piece.size())
                body.reserve(std::min<uint64_t>(std::max<uint64_t>(body.capacity() * 2, accepted + piece.size()), kUpdateMaxBytes));
              body.append(piece.data(), piece.size());
              auto now = Clock::now();
              // At most one report per interval, as each takes the lock and sends an event to the
              // page. The last bytes may go unreported; the finished download replaces the
              // progress anyway.
              if (now > mark && now - mark >= t.update_progress) {
                mark = now;
                progress(body.size(), declared);
              }
              return true;
            }});
  // Tested before r, because an error set in a callback names the cause, while r tells only how
  // the transfer ended.
  if (err) return std::unexpected(std::move(*err));
  if (r.end == shell::HttpEnd::timed_out) return std::unexpected(UpdateFetchError{"timed out", "timeout"});
  if (r.end != shell::HttpEnd::done) return std::unexpected(UpdateFetchError{r.text, std::nullopt});
  return body;
}

void update_download_task(Runtime& rt) {
  std::string current;
  shell::UpdaterConfig config;
  {
    std::lock_guard lk(rt.updates.mu);
    current = rt.updates.current;
  }
  // The facility's reading of the configuration builds the updater; the
  // install mode is the install's, so a mode it cannot take fails the
  // download's reading of the configuration, not the check.
  auto built = config_read(rt, false);
  if (!built) return update_finish_with(rt, update_failed("check", built.error(), std::nullopt, update_now_rfc3339()));
  auto checked = shell::updater_check(*built, current, rt.timings.update_check_wait);
  if (!checked) {
    auto& f = checked.error();
    return update_finish_with(rt, update_failed("check", f.timed_out ? "timed out" : f.text,
                                                f.timed_out ? std::optional<std::string>("timeout") : std::nullopt,
                                                update_now_rfc3339()));
  }
  std::string checked_at = update_now_rfc3339();
  std::optional<UpdateOffer> offer;
  // The check can succeed without finding anything. The offer then stays empty, and
  // update_version_compare answers that the app is up to date.
  if (*checked) offer = UpdateOffer{(*checked)->version, (*checked)->notes.value_or(""), (*checked)->pub_date};
  UpdateEvent ev = update_version_compare(current, checked_at, offer);
  if (ev.kind == UpdateEventKind::failed) return update_finish_with(rt, std::move(ev));
  bool available = ev.kind == UpdateEventKind::available;
  {
    std::lock_guard lk(rt.updates.mu);
    // Set under the same lock as the change to downloading, so that the status and the update it
    // speaks of appear together.
    if (available) rt.updates.pending_update = **checked;
    update_emit_state(rt, std::move(ev));
  }
  if (!available) return;
  shell::Update update = **checked;
  auto started = Clock::now();
  auto fail = [&](std::string msg, std::optional<std::string> reason) {
    update_finish_with(rt, update_failed("download", std::move(msg), std::move(reason), update_now_rfc3339()));
  };
  // Read once more, this time with the install mode, so a configuration that was good enough for
  // the check can still fail here, as a download error.
  auto cfg = update_config_read(rt);
  if (!cfg) return fail(cfg.error(), std::nullopt);
  // The lock is taken for each report and not for the whole transfer, so the status stays readable
  // during a long download.
  auto bytes = update_fetch_archive(update, *cfg, rt.timings, [&](uint64_t done, std::optional<uint64_t> total) {
    std::lock_guard lk(rt.updates.mu);
    UpdateEvent p;
    p.kind = UpdateEventKind::progress;
    p.downloaded = done;
    p.total = total;
    update_emit_state(rt, std::move(p));
  });
  if (!bytes) return fail(bytes.error().message, bytes.error().reason);
  // Must come before the archive is moved into the event: ready_archive is what update_install
  // runs, and this is the check that lets the bytes get there.
  if (auto ok = update_signature_verify(*bytes, update.signature, cfg->pubkey, update.version, cfg->require_signed_version);
      !ok)
    return fail(ok.error(), std::nullopt);
  UpdateEvent done;
  done.kind = UpdateEventKind::downloaded;
  done.notes = update.notes.value_or("");
  done.pub_date = update.pub_date;
  done.archive = std::move(*bytes);
  // Counts from the start of the download, signature check included; the feed's check before it is
  // not part of it.
  done.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  std::lock_guard lk(rt.updates.mu);
  update_emit_state(rt, std::move(done));
}

// Starts a check when the status allows one; the caller holds the lock.
bool update_check_start_locked(Runtime& rt) {
  auto state = state_of(rt);
  // Refused while a check, download or install runs, while an update is ready, and when updates
  // are disabled, so two downloads never run side by side. After true, the caller still has to
  // start update_download_task.
  if (state != "idle" && state != "upToDate" && state != "failed") return false;
  // Stamped at the start, so a check that fails also waits the full update_every before the
  // periodic one tries again.
  rt.updates.last_check = Clock::now();
  update_emit_state(rt, UpdateEvent{});
  return true;
}

// ---- install -------------------------------------------------------------------------

std::optional<std::string> update_install(Runtime& rt) {
  shell::Update update;
  std::string archive, current;
  bj::value config;
  {
    std::lock_guard lk(rt.updates.mu);
    // The test and the move to installing share one lock, so a second call finds the state changed
    // and gets the error text instead of starting another install.
    if (state_of(rt) != "ready" || !rt.updates.ready_archive || !rt.updates.pending_update) return "no update is ready";
    // Copies, so that the installer can run without the lock and the status stays readable
    // meanwhile.
    update = *rt.updates.pending_update;
    archive = *rt.updates.ready_archive;
    current = rt.updates.current;
    config = rt.updates.config;
    UpdateEvent ev;
    ev.kind = UpdateEventKind::install_started;
    update_emit_state(rt, std::move(ev));
  }
  std::string mode = config.is_object() && !config.get_object().empty() ? update_install_mode(config) : "passive";
  log::write_line(update_log_install_mode(mode, current, update.version));
  // Written before the installer is called, because the process may end inside that call and never
  // come back here.
  bool written = update_pending_write(rt, current, update.version);
  // Set ahead of the installer for the same reason; every path that comes back with an error
  // clears it again.
  exit_in_progress().store(true);
  // Runs just before the process gives way to the installer, and removes the activation event's
  // name only if this process holds the event. It uses rt by reference, so rt must live until the
  // installer call is over.
  update.before_exit = [&rt] {
    if (rt.instance->event) {
      if (auto rd = platform::runtime_dir()) platform::NamedEvent::remove(*rd, kEventName);
    }
  };
  std::string err;
  // A job that fails abruptly is a failed install, not the end of the app.
  try {
    err = shell::updater_install(update, std::span(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()),
                                 rt.updates.install_seams);
  } catch (const std::exception& e) {
    err = std::string("the install failed abruptly: ") + e.what();
  }
  // An empty text is success: the exit flag stays set and the note stays on disk, since the app is
  // about to be replaced.
  if (err.empty()) return std::nullopt;
  // Puts back what was done before the call. The note is removed only if this call wrote it, and
  // update_finish_with drops the pending update and the archive, so another try begins with a new
  // check.
  exit_in_progress().store(false);
  if (written) update_pending_clear(rt);
  update_finish_with(rt, update_failed("install", err));
  return err;
}

// ---- periodic checker ----------------------------------------------------------------

// `every` is read by the caller: this thread may first run after the
// Runtime has begun to go, and touches it only under the stop flag's lock.
void update_startup_pending(Runtime& rt, std::shared_ptr<StopFlag> stop, std::chrono::milliseconds every) {
  // All the work is in the condition, and the loop ends when after() returns false. The callback
  // has to stay short, because it runs under the stop flag's lock.
  while (stop->after(every, [&] {
    bool start = false;
    {
      // The due test and the start share one lock, so a check started elsewhere cannot slip in
      // between and be doubled.
      std::lock_guard lk(rt.updates.mu);
      if (update_check_due(Clock::now(), rt.updates.created, rt.updates.last_check, rt.timings))
        start = update_check_start_locked(rt);
    }
    // Posted after updates.mu is released: the task takes that lock itself and blocks on the
    // network, which would hold up this thread and the stop flag.
    if (start) boost::asio::post(rt.blocking_pool, [&rt] { update_download_task(rt); });
  })) {
  }
}

}  // namespace quorrin::app
