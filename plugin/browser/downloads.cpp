/*
 * Takes a tab's download from its start to its end. The start either refuses it or reserves a name
 * in the downloads folder; the finish moves the staging file to that name and reports the outcome
 * as a log line and an event. The two meet through maps keyed by guid, "entries" for accepted
 * downloads and "refused" for the others, so the start has to record one before the finish
 * arrives. Reserved names carry their tab's key, which keeps detained tabs open while they
 * download. Closing a tab cuts its downloads and queues them for a later report.
 */
#include "plugin/browser/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/write.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "platform/folders.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/tab_open.h"

namespace quorrin::agents::browser {

namespace stdfs = std::filesystem;
namespace sh = platform::shell;

namespace {

// A file name can hold any bytes, while the events carry text, so bytes that are not UTF-8 are
// replaced. The result is for showing and naming, not for finding the file again.
std::string path_text(const stdfs::path& p) { return text::utf8_lossy(p.native()); }

// The file name a path shows: its last component, or "download".
std::string download_path_name(const stdfs::path& p) {
  std::string n = path_text(p.filename());
  return n.empty() ? std::string(kDownloadDefaultName) : n;
}

std::string url_name_or_default(std::string_view url) {
  return download_url_last_segment(url).value_or(std::string(kDownloadDefaultName));
}

void download_line(std::string_view agent, std::string_view host, std::string_view outcome,
                   std::optional<std::string_view> reason, uint64_t bytes) {
  auto l = kit::info("browser.download");
  l.kv("agent", agent).kv("host", host).kv("outcome", outcome);
  if (reason) l.kv("reason", *reason);
  l.kv("bytes", bytes);
}

struct TabLook {
  std::optional<std::string> url;
  bool active = false;  // last activity within the window
};

// The tab's page URL and whether it saw activity within the window, over
// the shown tab, the offscreen tab and the detained ones, each under its
// own lock.
TabLook download_tab_look(BrowserState& b, std::string_view agent, std::string_view tab, Instant now,
                          std::chrono::nanoseconds window) {
  TabLook out;
  auto visit = [&](const BrowserTab& t) {
    if (t.agent_id != agent || t.tab_id != tab) return;
    // The first non-empty URL wins, in the order shown, offscreen, detained, whereas activity on
    // any matching tab is enough to set active.
    if (!out.url && !t.url.empty()) out.url = t.url;
    if (t.last_activity) {
      // The caller reads now before the locks are taken, so a tab may be stamped after it; such
      // activity counts as age zero.
      auto age = *t.last_activity > now ? std::chrono::nanoseconds(0) : now - *t.last_activity;
      if (age <= window) out.active = true;
    }
  };
  if (auto g = b.shown.lock(); *g) visit(**g);
  if (auto g = b.offscreen.lock(); *g) visit(**g);
  {
    auto g = b.detained.lock();
    for (const auto& d : *g) visit(d.tab);
  }
  return out;
}

std::string block_id_new() {
  std::string u = crypto::uuid_v4();
  std::erase(u, '-');
  return u;
}

// lstat looks at the link itself, so a dangling symbolic link also counts as taking the name.
bool path_exists(const stdfs::path& p) {
  struct stat s {};
  return ::lstat(p.c_str(), &s) == 0;
}

// The caller must hold the lock the map came from; nothing is locked here.
bool reserved_locked(const std::map<std::string, std::string>& m, const stdfs::path& p) {
  // Reserved paths are the folder joined with a candidate: compared as
  // normal forms, component by component.
  return m.contains(p.lexically_normal().string());
}

// Moves the staged file to its reserved name; when a file took that name
// meanwhile, to the next free one. Answers where it went.
std::expected<stdfs::path, std::string> download_move_into_place(BrowserState& b, const stdfs::path& staging,
                                                                 const stdfs::path& reserved, const std::string& key) {
  // The rename refuses to replace, so a file that appeared at the name since the reservation
  // survives and comes back as file_exists, handled below.
  auto r = fs::rename_no_replace(staging, reserved);
  if (r) return reserved;
  if (r.error() == std::errc::cross_device_link) {
    // Staging on another file system: copy into a new file, never over one.
    std::error_code ec;
    if (!stdfs::copy_file(staging, reserved, stdfs::copy_options::none, ec))
      return std::unexpected(ec ? ec.message() : std::string("copy failed"));
    ::unlink(staging.c_str());
    return reserved;
  }
  if (r.error() != std::errc::file_exists) return std::unexpected(r.error().message());
  // The old name is still reserved and now on disk too, so the search goes past it. "a.txt" moves
  // on to "a (1).txt", and a reserved "a (1).txt" to "a (1) (1).txt", since the whole old name is
  // the new base.
  auto next = browser_download_reserve(b, reserved.parent_path(), path_text(reserved.filename()), key);
  if (!next) return std::unexpected(std::string("downloadNameUnavailable"));
  // The second name can be taken in turn, hence the recursion. Each level releases the name it
  // reserved itself, whether the move worked or not; the first name stays with the caller to
  // release.
  auto moved = download_move_into_place(b, staging, *next, key);
  browser_download_release_name(b, *next);
  return moved;
}

void download_report_finished(AppState& st, std::string_view agent, std::string_view host, std::string_view url,
                              const std::optional<stdfs::path>& path, bool success) {
  // A failed download has no path to show, so its name comes from the URL.
  std::string name = path && !path->filename().empty() ? download_path_name(*path) : url_name_or_default(url);
  if (!success) {
    download_line(agent, host, "failed", std::nullopt, 0);
    browser_emit_download(st, {std::string(agent), name, DownloadOutcome::failed, std::nullopt, std::string(host), std::nullopt});
    return;
  }
  uint64_t size = 0;
  // The size is read from the file at its final place; when stat fails, the download still counts
  // as finished, with 0 bytes.
  struct stat s {};
  if (path && ::stat(path->c_str(), &s) == 0) size = static_cast<uint64_t>(s.st_size);
  download_line(agent, host, "finished", std::nullopt, size);
  browser_emit_download(st, {std::string(agent), name, DownloadOutcome::finished,
                             path ? std::optional<std::string>(path_text(*path)) : std::nullopt, std::string(host),
                             std::nullopt});
}

// Detained tabs kept only for their downloads go once none is in flight.
void download_release_detained(AppState& st) {
  auto& b = st.get<BrowserState>();
  std::vector<BrowserTab> out;
  {
    auto g = b.detained.lock();
    for (auto it = g->begin(); it != g->end();) {
      // This takes the lock on downloads_in_flight while the one on detained is held, so code must
      // not take the two in the opposite order. A tab marked kept_warm stays even with no download
      // left.
      if (!it->kept_warm && !browser_downloads_in_flight(b, it->tab.agent_id, it->tab.tab_id)) {
        out.push_back(std::move(it->tab));
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  // The tabs were moved out first so that closing them runs without the detained lock.
  for (const auto& t : out) {
    kit::info("browser.detain_release").kv("agent", t.agent_id).kv("tab", t.tab_id).kv("reason", "downloadsDone");
    browser_tab_close(st, t);
  }
}

}  // namespace

std::string_view download_outcome_name(DownloadOutcome o) {
  switch (o) {
    case DownloadOutcome::started: return "started";
    case DownloadOutcome::finished: return "finished";
    case DownloadOutcome::failed: return "failed";
    case DownloadOutcome::interrupted: return "interrupted";
    case DownloadOutcome::blocked: return "blocked";
  }
  return "failed";
}

// The keys are written in a fixed order, and path and blockId are left out, not written as null,
// when there is none.
std::string browser_download_event_json(const BrowserDownloadEvent& e) {
  std::string out = "{\"agentId\":";
  json::StringSink sink{out};
  json::write_string(sink, e.agent_id);
  out += ",\"fileName\":";
  json::write_string(sink, e.file_name);
  out += ",\"outcome\":";
  json::write_string(sink, download_outcome_name(e.outcome));
  if (e.path) {
    out += ",\"path\":";
    json::write_string(sink, *e.path);
  }
  out += ",\"host\":";
  json::write_string(sink, e.host);
  if (e.block_id) {
    out += ",\"blockId\":";
    json::write_string(sink, *e.block_id);
  }
  out += '}';
  return out;
}

void browser_emit_download(AppState& st, const BrowserDownloadEvent& e) {
  // A default expected holds success, so without an events object nothing is sent and nothing is
  // warned about.
  std::expected<void, std::string> r;
  if (st.events) r = st.events->emit("browser:download", browser_download_event_json(e));
  if (!r) kit::warn("browser.emit_failed").kv("agent", e.agent_id).kv("err", r.error());
}

std::string browser_download_default_name() { return std::string(kDownloadDefaultName); }

// Tries the URL's own host, then the URL inside a blob, then the fallback, which the callers fill
// with the tab's page URL. A data URL has no host and so ends up with the page's.
std::optional<std::string> browser_download_host(std::string_view url, std::optional<std::string_view> fallback) {
  auto u = url_parse(url);
  if (u && u->host && !u->host->empty()) return u->host;
  if (u && u->scheme == "blob") {
    std::string_view inner = url.substr(std::min(url.find(':') + 1, url.size()));
    if (auto i = url_parse(inner); i && i->host && !i->host->empty()) return i->host;
  }
  if (fallback) {
    if (auto f = url_parse(*fallback); f && f->host && !f->host->empty()) return f->host;
  }
  return std::nullopt;
}

// The parsed path has no query or fragment, so "/a/b.zip?x=1" gives "b.zip", and "/a/" gives none.
// The opaque path of a data URL fails the leading slash test. Percent escapes stay as they are.
std::optional<std::string> download_url_last_segment(std::string_view url) {
  auto u = url_parse(url);
  if (!u || u->path.empty() || u->path.front() != '/') return std::nullopt;
  std::string seg = u->path.substr(u->path.rfind('/') + 1);
  if (seg.empty()) return std::nullopt;
  return seg;
}

// Keeps what follows the last slash of either kind, so the name is one component of the folder:
// "../x" becomes "x", and "a/.." becomes the default.
std::string download_base_name(std::string_view suggested) {
  size_t cut = suggested.find_last_of("/\\");
  std::string_view tail = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  if (tail.empty() || tail == "." || tail == "..") return std::string(kDownloadDefaultName);
  // The copy is stripped only to find names made of nothing but spaces; a name with other
  // characters keeps its leading spaces.
  std::string_view t = tail;
  while (size_t n = text::unicode_space_len(t, 0)) t.remove_prefix(n);
  if (t.empty()) return std::string(kDownloadDefaultName);
  return text::utf8_lossy(tail);
}

// The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz". A leading dot
// starts no extension, so ".profile" with 1 gives ".profile (1)".
std::string download_candidate(std::string_view base, int n) {
  if (n == 0) return std::string(base);
  size_t dot = base.rfind('.');
  std::string_view stem = base, ext;
  if (dot != std::string_view::npos && dot != 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::optional<stdfs::path> browser_download_reserve(BrowserState& b, const stdfs::path& folder, std::string_view base,
                                                    const std::string& tab_key) {
  // The lock is held from the check to the insert, so two downloads starting together cannot get
  // the same name.
  auto g = b.downloads_in_flight.lock();
  for (int n = 0; n < 1000; ++n) {
    stdfs::path p = (folder / download_candidate(base, n)).lexically_normal();
    // Both tests are needed: a reserved name has no file on disk until its download ends, and a
    // file on disk may belong to no download. The map key is the normal form that the release
    // looks up again.
    if (path_exists(p) || reserved_locked(*g, p)) continue;
    (*g)[p.string()] = tab_key;
    return p;
  }
  // The plain name and the numbers 1 to 999 were all taken.
  return std::nullopt;
}

bool browser_downloads_in_flight(BrowserState& b, std::string_view agent_id, std::string_view tab_id) {
  const std::string key = browser_tab_key(agent_id, tab_id);
  auto g = b.downloads_in_flight.lock();
  return std::any_of(g->begin(), g->end(), [&](const auto& e) { return e.second == key; });
}

// Releasing a name that is no longer reserved does nothing, as when closing the tab already took
// it out.
void browser_download_release_name(BrowserState& b, const stdfs::path& path) {
  b.downloads_in_flight.lock()->erase(path.lexically_normal().string());
}

uint64_t browser_download_progress_get(AppState& st, const stdfs::path& path) {
  auto& b = st.get<BrowserState>();
  // A path that is not reserved has no download in flight and reads as 0. This lock is dropped
  // before the one on the entries is taken.
  if (!reserved_locked(*b.downloads_in_flight.lock(), path.lexically_normal())) return 0;
  // The bytes are in the staging file until the download ends; Chromium
  // may write them under an intermediate name first, and then the count it
  // reported stands for the size.
  std::optional<stdfs::path> staging;
  uint64_t received = 0;
  {
    auto g = st.get<BrowserDownloads>().entries.lock();
    // The entries are keyed by guid, so the path has to be searched for.
    for (const auto& [guid, e] : *g)
      if (e.reserved == path.lexically_normal()) {
        staging = e.staging;
        received = e.received;
      }
  }
  struct stat s {};
  // The larger count wins: 4096 bytes reported with 1000 on disk gives 4096. A missing staging
  // file leaves the reported count.
  if (staging && ::stat(staging->c_str(), &s) == 0) return std::max(received, static_cast<uint64_t>(s.st_size));
  return received;
}

void browser_download_blocks_expire(AppState& st, Instant now) {
  auto& d = st.get<BrowserDownloads>();
  auto g = d.blocks.lock();
  std::erase_if(*g, [&](const auto& e) {
    // A block stamped after now counts as new, and one exactly as old as the lifetime is kept.
    auto age = e.second.blocked_at > now ? std::chrono::nanoseconds(0) : now - e.second.blocked_at;
    return age > d.timings.block_lifetime;
  });
}

// Checks in turn the host, the folder, recent activity and a free name. The first that fails is
// logged and sent as an event here, and false is returned; the finish that follows with the same
// guid then only cleans up.
bool browser_download_start(AppState& st, std::string_view agent_id, std::string_view tab_id,
                            const sh::DownloadStart& d) {
  auto& b = st.get<BrowserState>();
  auto& dl = st.get<BrowserDownloads>();
  const std::string agent(agent_id);
  const Instant now = std::chrono::steady_clock::now();
  TabLook look = download_tab_look(b, agent_id, tab_id, now, dl.timings.activity_window);
  // The stored text tells the finish what happened: a URL for a download blocked for want of
  // activity, an empty text for a failure already reported in full.
  auto refuse = [&](std::string blocked_url) {
    (*dl.refused.lock())[d.guid] = std::move(blocked_url);
    return false;
  };

  auto host_opt = browser_download_host(d.url, look.url ? std::optional<std::string_view>(*look.url) : std::nullopt);
  if (!host_opt) {
    download_line(agent, "unknown", "failed", std::nullopt, 0);
    browser_emit_download(st, {agent, url_name_or_default(d.url), DownloadOutcome::failed, std::nullopt, "unknown", std::nullopt});
    return refuse("");
  }
  const std::string host = *host_opt;
  std::expected<stdfs::path, std::string> folder = std::unexpected(std::string());
  // A folder function that is set takes precedence over the platform's downloads folder.
  if (dl.folder) {
    folder = dl.folder();
  } else if (auto f = platform::user_downloads_dir()) {
    folder = *f;
  } else {
    folder = std::unexpected(f.error().message());
  }
  if (!folder) {
    download_line(agent, host, "failed", std::nullopt, 0);
    browser_emit_download(st, {agent, url_name_or_default(d.url), DownloadOutcome::failed, std::nullopt, host, std::nullopt});
    return refuse("");
  }
  // Without recent activity in the tab the download is blocked, not failed: its URL is kept under
  // a new id, and the event carries that id.
  if (!look.active) {
    std::string id = block_id_new();
    // Recorded before the page hears of it, so an unblock asked at once
    // finds the block.
    b.download_marks.lock()->insert(d.url);
    (*dl.blocks.lock())[id] = BlockedDownload{d.url, browser_tab_key(agent_id, tab_id), agent, now};
    // Runs after the new block is stored; with the same now its age is zero, so only older blocks
    // can go.
    browser_download_blocks_expire(st, now);
    download_line(agent, host, "blocked", "noGesture", 0);
    browser_emit_download(st, {agent, url_name_or_default(d.url), DownloadOutcome::blocked, std::nullopt, host, id});
    return refuse(d.url);
  }

  std::string suggested = d.suggested_name;
  // An empty suggestion is replaced by the last segment of the URL's path. When that is missing
  // too, the text stays empty and download_base_name gives the default.
  if (download_base_name(suggested) == kDownloadDefaultName && suggested.empty())
    suggested = download_url_last_segment(d.url).value_or("");
  const std::string base = download_base_name(suggested);
  // The reservation and the entry that follows must both be in place before true is returned,
  // because progress and finish find the download only by its guid in the entries.
  auto path = browser_download_reserve(b, *folder, base, browser_tab_key(agent_id, tab_id));
  if (!path) {
    download_line(agent, host, "failed", "downloadNameUnavailable", 0);
    browser_emit_download(st, {agent, suggested.empty() ? base : text::utf8_lossy(suggested), DownloadOutcome::failed,
                               std::nullopt, host, std::nullopt});
    return refuse("");
  }
  (*dl.entries.lock())[d.guid] = DownloadEntry{agent, std::string(tab_id), d.url, host, *path, d.staging_path};
  download_line(agent, host, "started", std::nullopt, 0);
  browser_emit_download(st, {agent, path_text(path->filename()), DownloadOutcome::started, path_text(*path), host, std::nullopt});
  return true;
}

// Sorts the guid into one of three cases: refused at its start, unknown, or an accepted download
// that is now moved into place or dropped. In each of them no staging file is meant to stay
// behind.
void browser_download_finish(AppState& st, std::string_view agent_id, std::string_view tab_id,
                             const sh::DownloadFinished& d) {
  auto& b = st.get<BrowserState>();
  auto& dl = st.get<BrowserDownloads>();
  const std::string agent(agent_id);
  // The cancellation of a refused start: a blocked one is noted as
  // refused, any other was reported when it was refused.
  std::optional<std::string> refused_url;
  {
    auto g = dl.refused.lock();
    if (auto it = g->find(d.guid); it != g->end()) {
      refused_url = std::move(it->second);
      g->erase(it);
    }
  }
  if (refused_url) {
    // An empty text was reported at the start and gets no second line. A blocked URL gets its
    // "refused" line only if its mark was still there to erase.
    if (!refused_url->empty() && b.download_marks.lock()->erase(*refused_url)) {
      // Only the tab's URL is used from this look, so the window can be zero.
      auto look = download_tab_look(b, agent_id, tab_id, std::chrono::steady_clock::now(), {});
      auto host = browser_download_host(*refused_url, look.url ? std::optional<std::string_view>(*look.url) : std::nullopt);
      download_line(agent, host.value_or("unknown"), "refused", std::nullopt, 0);
    }
    ::unlink(d.staging_path.c_str());
    return;
  }
  std::optional<DownloadEntry> e;
  {
    // The entry is taken out under the lock, so a second finish for the same guid finds nothing
    // and counts as unattributed.
    auto g = dl.entries.lock();
    if (auto it = g->find(d.guid); it != g->end()) {
      e = std::move(it->second);
      g->erase(it);
    }
  }
  if (!e) {
    // Not ours (an interrupted download already reported, or a stranger).
    kit::warn("browser.download_unattributed").kv("url_host", browser_download_host(d.url, std::nullopt).value_or("unknown"));
    ::unlink(d.staging_path.c_str());
    return;
  }
  // The key comes from the entry, so a replacement name is reserved for the same tab as the first.
  const std::string key = browser_tab_key(e->agent_id, e->tab_id);
  bool success = d.state == sh::DownloadState::completed;
  std::optional<stdfs::path> reported;
  if (success) {
    // The staging path in the finish event goes first, the one noted at the start stands in when
    // it is empty. A move that fails turns a completed download into a failed one.
    auto moved = download_move_into_place(b, d.staging_path.empty() ? e->staging : d.staging_path, e->reserved, key);
    if (moved) {
      reported = *moved;
    } else {
      success = false;
    }
  }
  if (!success) {
    // The partial file goes; nothing was ever written at the reserved name.
    ::unlink((d.staging_path.empty() ? e->staging : d.staging_path).c_str());
  }
  // Released only after the move, so the name stays taken until the file is there, and before the
  // detained tabs are looked at, since this download would otherwise still count and keep its own
  // tab open.
  browser_download_release_name(b, e->reserved);
  download_release_detained(st);
  download_report_finished(st, agent, e->host, e->url, reported, success);
}

// The hooks hold copies of the ids but only a pointer to the AppState, which must outlive them.
void browser_tab_download_hooks(sh::WebviewHooks& h, AppState& st, std::string agent_id, std::string tab_id) {
  AppState* s = &st;
  h.download_starting = [s, agent_id, tab_id](const sh::DownloadStart& d) {
    return browser_download_start(*s, agent_id, tab_id, d);
  };
  h.download_progress = [s](const sh::DownloadProgress& d) {
    auto g = s->get<BrowserDownloads>().entries.lock();
    // Progress for a guid without an entry, one refused or cut by a closing tab, is ignored.
    if (auto it = g->find(d.guid); it != g->end()) it->second.received = d.received;
  };
  h.download_finished = [s, agent_id, tab_id](const sh::DownloadFinished& d) {
    browser_download_finish(*s, agent_id, tab_id, d);
  };
}

// Takes the tab's names and entries away before its downloads have ended. A finish that still
// arrives finds no entry, so it reports no outcome to the page.
void browser_downloads_tab_closing(AppState& st, std::string_view agent_id, std::string_view tab_id) {
  auto& b = st.get<BrowserState>();
  auto& dl = st.get<BrowserDownloads>();
  const std::string key = browser_tab_key(agent_id, tab_id);
  std::vector<stdfs::path> cut;
  {
    auto g = b.downloads_in_flight.lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->second == key) {
        // The map key is the full reserved path, kept so the later report can show the file name.
        cut.emplace_back(it->first);
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  // With no name reserved for the tab there is nothing to cut or report.
  if (cut.empty()) return;
  std::vector<stdfs::path> staged;
  {
    auto g = dl.entries.lock();
    std::erase_if(*g, [&](const auto& e) {
      bool mine = e.second.agent_id == agent_id && e.second.tab_id == tab_id;
      if (mine) staged.push_back(e.second.staging);
      return mine;
    });
  }
  // What Chromium wrote so far is not the user's file: it goes.
  for (const auto& p : staged) ::unlink(p.c_str());
  auto q = dl.interrupted.lock();
  q->insert(q->end(), cut.begin(), cut.end());
}

void browser_downloads_report_interrupted(AppState& st, std::string_view agent_id) {
  std::vector<stdfs::path> taken;
  {
    auto q = st.get<BrowserDownloads>().interrupted.lock();
    // Swapping empties the queue under the lock, so a path is reported once and the events are
    // sent with the lock released.
    taken.swap(*q);
  }
  for (const auto& p : taken) {
    // Only the path was queued, so the host is "unknown" and the byte count 0.
    download_line(agent_id, "unknown", "interrupted", std::nullopt, 0);
    browser_emit_download(st, {std::string(agent_id), download_path_name(p), DownloadOutcome::interrupted, std::nullopt,
                               "unknown", std::nullopt});
  }
}

}  // namespace quorrin::agents::browser
