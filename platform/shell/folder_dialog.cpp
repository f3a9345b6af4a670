/*
 * Answers a page's request for a folder without a native dialog. open() either replies at once or
 * files a Pending entry under a new label and shows a chooser, in its own window or in the asking
 * page. The chooser's calls come in through picker_command(), which finds the entry by label,
 * lists folders, and ends the dialog through finish(). Closing a window ends its dialogs too.
 * Whoever removes the entry with take() gives the answer, and mu_ guards the entries and the label
 * counter.
 */
#include "platform/shell/folder_dialog.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "platform/shell/app.h"
#include "platform/shell/ipc_args.h"
#include "platform/shell/module_records.h"

namespace quorrin::platform::shell {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTestHook = "QUORRIN_TEST_FOLDER_DIALOG";
// The page's script writes this same prefix in its call(), so the two have to change together.
constexpr std::string_view kPrefix = "folder_picker|";

// The picker loads nothing but its own three files and talks only to this
// server.
constexpr std::string_view kPickerCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The policy has no 'unsafe-inline', so script and style must stay in their own files; an inline
// handler or style here would be blocked. The script finds the elements by their ids.
constexpr std::string_view kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Choose a folder</title>
<link rel="stylesheet" href="/__dialog/folder.css">
<script src="/__dialog/folder.js" defer></script>
</head>
<body>
<header><h1 id="title">Choose a folder</h1></header>
<form id="go">
  <button type="button" id="up" title="Parent folder">Up</button>
  <input id="path" type="text" spellcheck="false" autocomplete="off" aria-label="Folder">
  <button type="submit">Go</button>
</form>
<p id="error" role="alert" hidden></p>
<ul id="dirs" role="listbox" aria-label="Folders"></ul>
<p id="more" hidden>Not every folder is shown; type a path to go further.</p>
<footer>
  <button type="button" id="cancel">Cancel</button>
  <button type="button" id="choose" class="primary">Choose this folder</button>
</footer>
</body>
</html>
)html";

// The look of the page's own chooser (its colours, type and controls), so
// the window reads as the app's dialog; the scheme follows the system's.
constexpr std::string_view kPageCss = R"css(:root { --fg: #1b1a19; --muted: #6b6864; --line: #e6e3df; --bg: #ffffff;
  color-scheme: light dark; font-family: system-ui, sans-serif; font-size: 13px; color: var(--fg); background: var(--bg); }
@media (prefers-color-scheme: dark) { :root { --fg: #ecebea; --muted: #a09c97; --line: #2a2826; --bg: #1a1918; } }
body { margin: 0; display: flex; flex-direction: column; height: 100vh; padding: 16px 20px; box-sizing: border-box; }
header h1 { font-size: 17px; margin: 0 0 8px; }
form { display: flex; gap: 6px; margin: 4px 0 8px; }
#path { flex: 1; font-family: monospace; padding: 4px 6px; background: transparent; color: var(--fg); border: 1px solid var(--line); border-radius: 6px; }
#error { color: #c0392b; margin: 2px 0 6px; }
#dirs { flex: 1; overflow: auto; list-style: none; margin: 0; padding: 0; border: 1px solid var(--line); border-radius: 6px; }
#dirs li { padding: 5px 10px; cursor: pointer; }
#dirs li:hover, #dirs li:focus { background: rgb(74 144 217 / 0.33); outline: none; }
#dirs li.hidden { opacity: 0.6; }
#more { margin: 6px 0 0; color: var(--muted); }
footer { display: flex; justify-content: flex-end; gap: 8px; margin-top: 12px; }
button { border: 1px solid var(--line); background: transparent; color: var(--fg); border-radius: 6px; padding: 6px 12px; font: inherit; cursor: pointer; }
form button { padding: 4px 10px; }
button[disabled] { opacity: 0.5; cursor: default; }
button.primary { background: var(--fg); color: var(--bg); border: 0; padding: 6px 14px; }
)css";

// The window key is read from the URL's fragment, which a browser does not send with requests, and
// goes out as a header on each call. Success is judged by the x-quorrin-ipc header, not the
// status; a string body is then the error to show. `current` changes only when a listing succeeds,
// so "Choose" answers the last folder listed, not text typed but not yet opened. Names are set
// with textContent, so a folder name containing markup stays plain text.
constexpr std::string_view kPageJs = R"js('use strict';
const key = new URLSearchParams(location.hash.slice(1)).get('key') || '';
const $ = (id) => document.getElementById(id);
let current = '';

async function call(cmd, args) {
  const res = await fetch('/ipc/' + encodeURIComponent('folder_picker|' + cmd), {
    method: 'POST',
    headers: { 'x-quorrin-key': key, 'Content-Type': 'application/json' },
    body: JSON.stringify(args || {}),
  });
  const body = await res.json().catch(() => null);
  if (res.headers.get('x-quorrin-ipc') !== 'ok') throw new Error(typeof body === 'string' ? body : 'refused');
  return body;
}

function showError(text) {
  $('error').textContent = text || '';
  $('error').hidden = !text;
}

async function go(path) {
  try {
    const l = await call('list', { path });
    current = l.path;
    $('path').value = l.path;
    $('up').disabled = l.parent === null;
    $('up').dataset.parent = l.parent || '';
    $('more').hidden = !l.truncated;
    const list = $('dirs');
    list.replaceChildren();
    for (const name of l.dirs) {
      const li = document.createElement('li');
      li.textContent = name;
      li.tabIndex = 0;
      li.setAttribute('role', 'option');
      if (name.startsWith('.')) li.className = 'hidden';
      const target = (l.path.endsWith('/') ? l.path : l.path + '/') + name;
      li.addEventListener('click', () => go(target));
      li.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(target); });
      list.appendChild(li);
    }
    showError('');
  } catch (e) {
    showError(e.message);
  }
}

$('go').addEventListener('submit', (e) => { e.preventDefault(); go($('path').value); });
$('up').addEventListener('click', () => { if ($('up').dataset.parent) go($('up').dataset.parent); });
$('cancel').addEventListener('click', () => call('cancel').catch((e) => showError(e.message)));
$('choose').addEventListener('click', () => call('choose', { path: current }).catch((e) => showError(e.message)));
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') call('cancel').catch(() => {}); });

call('state').then((s) => {
  document.title = s.title;
  $('title').textContent = s.title;
  return go(s.start);
}).catch((e) => showError(e.message));
)js";

// Keeps the first line and drops the blanks at its end, but not at its start: "/a b \r\n/c" gives
// "/a b".
std::string trim_line(std::string s) {
  if (auto nl = s.find_first_of("\r\n"); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The result points into inv.args, so it is good only as long as inv is. It is null when the
// arguments or the options are not objects, and the option readers below accept that.
const bj::object* options_of(const Invocation& inv) {
  const auto* o = inv.args.if_object();
  if (!o) return nullptr;
  auto it = o->find("options");
  return it == o->end() ? nullptr : it->value().if_object();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool option_true(const bj::object* o, std::string_view k) {
  if (!o) return false;
  auto it = o->find(k);
  return it != o->end() && it->value().is_bool() && it->value().get_bool();
}

// A value of another type is treated as missing, not as an error.
std::optional<std::string> option_text(const bj::object* o, std::string_view k) {
  if (!o) return std::nullopt;
  auto it = o->find(k);
  if (it == o->end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// A cancel is null even when several were asked for; a chosen folder is then a list of one, as in
// ["/a"].
bj::value answer_of(std::optional<std::string> path, bool multiple) {
  if (!path) return nullptr;
  if (multiple) return bj::array{bj::value(*path)};
  return bj::value(*path);
}

// "/a//b/./" as "/a/b"; the root stays "/".
std::string tidy(const stdfs::path& p) {
  // Normalising leaves "/a/b/" for the example, and the loop takes off the last slash. It works on
  // the text alone: "/a/link/.." becomes "/a" wherever the link points.
  auto s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The fallback covers a HOME that is unset, empty or not a folder.
std::string home_or_root() {
  const char* h = std::getenv("HOME");
  std::error_code ec;
  if (h && *h && stdfs::is_directory(h, ec)) return h;
  return "/";
}

}  // namespace

std::expected<FolderListing, std::string> folder_list(std::string_view path, size_t cap) {
  stdfs::path p{std::string(path)};
  // A relative path would be resolved against the working directory of the shell's process, which
  // means nothing to the page.
  if (!p.is_absolute()) return std::unexpected("the folder must be an absolute path");
  std::error_code ec;
  // The error_code form does not throw, and a path that cannot be examined gets the same refusal
  // as a plain file.
  if (!stdfs::is_directory(p, ec)) return std::unexpected("not a folder: " + std::string(path));
  FolderListing out;
  out.path = tidy(p);
  stdfs::path norm(out.path);
  // The root's parent_path() is the root itself, so the comparison is what leaves "/" without a
  // parent.
  if (norm.has_parent_path() && norm.parent_path() != norm) out.parent = tidy(norm.parent_path());
  // A folder that may not be read gives an empty listing because of skip_permission_denied. Other
  // errors end the loop through ec and are reported after it.
  for (stdfs::directory_iterator it(norm, stdfs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    // An error code of its own, so that one entry that cannot be examined is skipped and does not
    // end the listing.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;  // links to folders count: a person may go through them
    auto name = it->path().filename().string();
    // A name that is not UTF-8 cannot be shown or sent back faithfully.
    if (!text::utf8_valid(name)) continue;
    out.dirs.push_back(std::move(name));
  }
  if (ec) return std::unexpected("the folder cannot be listed: " + ec.message());
  // Sorted before the cut, so the names kept are the first in order and not whichever the file
  // system returned first. The order is by bytes: "Zoo" comes before "apple".
  std::ranges::sort(out.dirs);
  // With the default cap of 2000, a folder with 2500 subfolders lists the first 2000 and sets
  // truncated.
  if (out.dirs.size() > cap) {
    out.dirs.resize(cap);
    out.truncated = true;
  }
  return out;
}

// Replies at once for a refusal, the test hook or a chooser that cannot be shown. Otherwise it
// returns with the request unanswered, and the responder kept in the Pending entry answers later.
void FolderDialogs::open(Invocation& inv) {
  auto* opts = options_of(inv);
  if (!option_true(opts, "directory")) {
    inv.responder.reject("file dialogs are not available on this platform");
    return;
  }
  const bool multiple = option_true(opts, "multiple");
  if (const char* hook = std::getenv(std::string(kTestHook).c_str()); hook && *hook) {
    // A file that cannot be read leaves path empty, which is answered as a cancel.
    auto text = fs::read_file(hook);
    std::optional<std::string> path;
    if (text) {
      auto line = trim_line(*text);
      if (!line.empty()) path = std::move(line);
    }
    log::info("shell.dialog").kv("kind", "folder").kv("answered", path ? "chosen" : "cancelled").kv("by", "test");
    inv.responder.resolve(answer_of(std::move(path), multiple));
    return;
  }
  Pending p;
  // Without a display the asking page draws the chooser, unless tests have allowed picker windows.
  p.in_page = app_.headless() && !headless_allowed_;
  // Decides later who may answer a chooser drawn in a page, and which ones end when that window
  // closes.
  p.owner = inv.window_label;
  p.responder = inv.responder;
  p.title = option_text(opts, "title").value_or("Choose a folder");
  p.multiple = multiple;
  p.start = home_or_root();
  if (auto d = option_text(opts, "defaultPath")) {
    std::error_code ec;
    // An unusable default is ignored rather than refused, and the dialog starts at the home folder
    // or the root.
    if (stdfs::path(*d).is_absolute() && stdfs::is_directory(*d, ec)) p.start = *d;
  }
  std::string label;
  {
    std::lock_guard lk(mu_);
    label = "folder-picker-" + std::to_string(++next_);
    // Filed before any window or event exists, since the chooser may call back at once and must
    // find its entry. This is a copy; p is still read below, after the lock is released.
    pending_.emplace(label, p);
  }
  if (p.in_page) {
    log::info("shell.dialog").kv("kind", "folder").kv("dialog", label).kv("drawn", "page");
    if (auto e = app_.emit(kInPageEvent, bj::object{{"dialog", label}, {"open", true}}); !e) {
      // Takes the entry back, so a chooser that was never announced does not stay pending.
      take(label);
      inv.responder.reject(e.error());
    }
    return;
  }
  WindowConfig c;
  // The window's label is also the entry's key. That is how a picker's call, which names no
  // dialog, finds its own, and how closing the window finds it too.
  c.label = label;
  // Drops the leading slash, giving "__dialog/folder.html".
  c.url = std::string(kPagePath.substr(1));
  c.title = p.title;
  c.width = 640;
  c.height = 520;
  auto& w = app_.create_window(c);
  log::info("shell.dialog").kv("kind", "folder").kv("window", label);
  if (auto r = w.show(); !r) {
    take(label);
    inv.responder.reject(r.error());
  }
}

// Finds and removes in one step under the lock. If a choice and a window close arrive together,
// one gets the entry and the other gets nothing, so the responder is not used twice.
std::optional<FolderDialogs::Pending> FolderDialogs::take(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(label);
  if (it == pending_.end()) return std::nullopt;
  auto p = std::move(it->second);
  pending_.erase(it);
  return p;
}

// Does nothing if the dialog has already ended.
void FolderDialogs::finish(const std::string& label, std::optional<std::string> path) {
  auto p = take(label);
  if (!p) return;
  log::info("shell.dialog").kv("kind", "folder").kv("answered", path ? "chosen" : "cancelled").kv("by", p->in_page ? "page" : "picker");
  // The entry is gone and the lock released by now. If the close request below comes back as
  // window_closed(), that finds no entry and gives no second answer.
  p->responder.resolve(answer_of(std::move(path), p->multiple));
  if (p->in_page) (void)app_.emit(kInPageEvent, bj::object{{"dialog", label}, {"open", false}});
  else if (auto* w = app_.window(label)) app_.window_event(*w, WindowEventKind::close_requested);
}

bool FolderDialogs::picker_command(Invocation& inv) {
  if (!inv.cmd.starts_with(kPrefix)) return false;
  std::string op = inv.cmd.substr(kPrefix.size());
  // A picker window answers its own dialog; a page drawing one names it.
  auto dialog = args_of<PickerArgs>(inv);
  // Arguments that do not parse count as naming no dialog, and the calling window's label is used
  // instead.
  const bool named = dialog && dialog->dialog;
  std::string label = named ? *dialog->dialog : inv.window_label;
  std::optional<Pending> p;
  {
    std::lock_guard lk(mu_);
    // The in_page test keeps the two kinds apart: a picker window's dialog cannot be reached by
    // naming it, nor a page's without naming it. If "main" asked for "folder-picker-3", the same
    // name from another window is refused.
    if (auto it = pending_.find(label); it != pending_.end() && it->second.in_page == named &&
                                        (!named || it->second.owner == inv.window_label))
      p = it->second;
  }
  // Still returns true, because the call has been answered, if only with a refusal.
  if (!p) {
    inv.responder.reject("no folder dialog is open in this window");
    return true;
  }
  if (op == "state") {
    inv.responder.resolve(json::written_value(PickerState{p->title, p->start}));
  } else if (op == "list") {
    auto a = args_of<PickerPath>(inv);
    // The comma lets one statement reject the call and return true for "handled".
    if (!a) return inv.responder.reject(a.error()), true;
    auto l = folder_list(a->path);
    if (!l) return inv.responder.reject(l.error()), true;
    inv.responder.resolve(json::written_value(*l));
  } else if (op == "choose") {
    auto a = args_of<PickerPath>(inv);
    if (!a) return inv.responder.reject(a.error()), true;
    std::error_code ec;
    // Checked again although the page lists only folders: the path comes from the caller, and the
    // folder may have gone since it was listed.
    if (!stdfs::path(a->path).is_absolute() || !stdfs::is_directory(a->path, ec))
      return inv.responder.reject("not a folder: " + a->path), true;
    // The picker's own call is answered first, because finish() then asks for the window that is
    // waiting on it to close.
    inv.responder.resolve(nullptr);
    finish(label, tidy(a->path));
  } else if (op == "cancel") {
    inv.responder.resolve(nullptr);
    finish(label, std::nullopt);
  } else {
    // An unknown operation is left unanswered here and reported to the caller as not handled.
    return false;
  }
  return true;
}

// A closing window may be a picker, whose own dialog ends here, or a page that was drawing
// choosers, which end in the loop below.
void FolderDialogs::window_closed(std::string_view label) {
  if (auto p = take(label)) {
    log::info("shell.dialog").kv("kind", "folder").kv("answered", "cancelled").kv("by", "close");
    p->responder.resolve(nullptr);
  }
  // The choosers the closed window's page was drawing go with it.
  std::vector<std::string> drawn;
  {
    // Labels are gathered first and taken afterwards: take() locks mu_ itself, which would
    // deadlock in here, and it erases from the map being walked.
    std::lock_guard lk(mu_);
    for (const auto& [l, q] : pending_)
      if (q.in_page && q.owner == label) drawn.push_back(l);
  }
  for (const auto& l : drawn) {
    // The chooser may have been answered since the labels were gathered; then there is nothing
    // left to do.
    if (auto p = take(l)) {
      log::info("shell.dialog").kv("kind", "folder").kv("answered", "cancelled").kv("by", "close");
      p->responder.resolve(nullptr);
    }
  }
}

std::optional<AssetResponse> FolderDialogs::page(std::string_view path) {
  auto make = [](std::string_view body, std::string_view type, bool html) {
    AssetResponse a{200, std::string(body), std::string(type), std::nullopt, {}};
    // Only the page carries the policy, since it is the document that a browser applies it to.
    if (html) a.csp = std::string(kPickerCsp);
    return a;
  };
  if (path == kPagePath) return make(kPageHtml, "text/html; charset=utf-8", true);
  if (path == "/__dialog/folder.js") return make(kPageJs, "text/javascript; charset=utf-8", false);
  if (path == "/__dialog/folder.css") return make(kPageCss, "text/css; charset=utf-8", false);
  // Leaves any other path to the caller.
  return std::nullopt;
}

}  // namespace quorrin::platform::shell
