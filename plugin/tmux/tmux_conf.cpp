/*
 * Builds the dedicated server's configuration text and keeps the copy on disk current. When the
 * file is missing, the default text and the keybindings block are written together; otherwise the
 * file is read, migrated, read again and given a fresh keybindings block, and each rewrite happens
 * only if the text changed. The migrations find out what a file already has by searching for fixed
 * substrings, so those substrings, the generated blocks and the default text have to change
 * together. Once the locks are released, the first caller to set the shared flag starts the reload
 * on a detached thread.
 */
#include "plugin/tmux/tmux_conf.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/text/ascii.h"
#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/tmux/server_verbs.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::tmux {

namespace {

// True when the cursor lies after the selection start. The cursor's screen row becomes an absolute
// one first: history 100, scrolled back 10, cursor row 5 gives 95, which is past a start row of
// 93. On equal rows the columns decide. The `e|` operators compare as numbers; a plain `>`
// compares strings, where "10" sorts before "9".
constexpr std::string_view kForwardDrag =
    "#{||:#{e|>:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{&&:#{==:#{e|+:#{e|-:#{history_size},#{scroll_position}},#{copy_cursor_y}},#{selection_start_y}},#{e|>:#{copy_cursor_x},#{selection_start_x}}}}";
// Serves only as the search key that upgrades older files in place. It has to match them byte for
// byte, or their bindings keep this condition.
constexpr std::string_view kOldForwardDrag =
    "#{||:#{>:#{copy_cursor_y},#{selection_start_y}},#{&&:#{==:#{copy_cursor_y},#{selection_start_y}},#{>:#{copy_cursor_x},#{selection_start_x}}}}";
// `$(cat)` collects the selection first, so an empty one never reaches pbcopy and the clipboard
// keeps its content. LC_ALL is emptied because it would override LC_CTYPE. The outer single quotes
// stop tmux from expanding `$b` itself when it parses the file.
constexpr std::string_view kGuardedPipe = R"('b=$(cat); [ -n "$b" ] && printf %s "$b" | LC_ALL= LC_CTYPE=UTF-8 pbcopy')";
constexpr std::string_view kKeyboardPipe = R"("LC_ALL= LC_CTYPE=UTF-8 pbcopy")";
// Both markers are matched as whole lines in files already on disk; with a new spelling, an older
// block would no longer be recognised and would stay beside the new one.
constexpr std::string_view kBeginMarker = "# >>> quorrin personal keybindings >>>";
constexpr std::string_view kEndMarker = "# <<< quorrin personal keybindings <<<";

// Pads the heading with dashes to 80 columns: "# --- Clipboard " is 16 characters and gets 64
// dashes. A longer title is not cut.
std::string rule(std::string_view title) {
  std::string s = "# --- " + std::string(title) + " ";
  while (s.size() < 80) s += '-';
  return s;
}

// `if-shell -F` evaluates the condition as a format, without running a shell. Only the forward
// branch moves the cursor right first; a backward drag copies the selection as it stands.
std::string drag_binding(std::string_view table) {
  std::string s;
  s += "bind -T " + std::string(table) + " MouseDragEnd1Pane {\n";
  s += "  if-shell -F \"" + std::string(kForwardDrag) + "\" {\n";
  s += "    send-keys -X cursor-right\n";
  s += "    send-keys -X copy-pipe-and-cancel " + std::string(kGuardedPipe) + "\n";
  s += "  } {\n";
  s += "    send-keys -X copy-pipe-and-cancel " + std::string(kGuardedPipe) + "\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

// The cast matters for UTF-8 text: std::isspace is undefined for the negative values that bytes
// from 0x80 up have where char is signed.
std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A final newline yields a last empty piece, so "a\n" becomes {"a", ""} and join restores it
// exactly. Empty text gives one empty line. A CR is dropped only in front of a newline.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Trimming first leaves exactly one blank line before the block, however many the text ended with.
std::string append_block(std::string text, std::string_view block) { return rtrim(std::move(text)) + "\n\n" + std::string(block); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty, since an empty pattern matches at every position and
// the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// These drag bindings copy without the extra cell. In an older file the release-cell block follows
// and binds the same keys again, and tmux keeps the last binding.
std::string clipboard_block() {
  std::string s = rule("Clipboard") + "\n\n";
  s += "# Copies go to the system clipboard through pbcopy and through OSC 52; the\n";
  s += "# drag pipe only copies a non-empty selection, and pbcopy reads UTF-8.\n";
  s += "set -g set-clipboard on\n";
  s += "bind -T copy-mode    MouseDragEnd1Pane send-keys -X copy-pipe-and-cancel " + std::string(kGuardedPipe) + "\n";
  s += "bind -T copy-mode-vi MouseDragEnd1Pane send-keys -X copy-pipe-and-cancel " + std::string(kGuardedPipe) + "\n";
  s += "bind -T copy-mode    Enter             send-keys -X copy-pipe-and-cancel " + std::string(kKeyboardPipe) + "\n";
  s += "bind -T copy-mode-vi y                 send-keys -X copy-pipe-and-cancel " + std::string(kKeyboardPipe) + "\n";
  return s;
}

std::string extended_keys_block() {
  return "# Shift+Enter arrives as a raw line feed; tmux's extended keys would turn\n"
         "# it into a literal j once the harness asks for the kitty keyboard\n"
         "# protocol, so they stay off.\n"
         "set -s extended-keys off\n";
}

std::string pane_border_block() {
  return "# Pane borders are neutral dividers; the app pushes the theme's colour\n"
         "# over these at run time.\n"
         "#\n"
         "set -g pane-border-style \"fg=#e5e5e5\"\n"
         "set -g pane-active-border-style \"fg=#e5e5e5\"\n";
}

std::string release_cell_block() {
  std::string s = rule("Copy: include the release cell");
  s += "\n\n";
  s += "# A forward drag moves one cell right before copying, so the last\n"
       "# highlighted cell is copied too; these re-bind after the clipboard block.\n";
  s += drag_binding("copy-mode");
  s += drag_binding("copy-mode-vi");
  return s;
}

// The quotes around 0 are part of what the migration searches for; without them here, the block
// would be appended again on each run.
std::string continuum_block() {
  return "# tmux-continuum OFF on this server: it saved the dock shells into the user's\n"
         "# resurrect file, and the user's own tmux restored them inside the clones.\n"
         "set -g @continuum-save-interval '0'\n"
         "set -g @continuum-restore 'off'\n";
}

// Leading blanks are skipped, so an indented comment counts. A blank line does not, nor does a
// command with a comment behind it.
bool is_comment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  return line.substr(i).starts_with('#');
}

}  // namespace

// The markers must stay the first and last lines, because the sync removes whatever stands between
// them, the user's own edits included.
std::string tmux_conf_keybindings_block() {
  std::string s(kBeginMarker);
  s += "\n";
  s += "# Additive: C-b stays the primary (stock) prefix; backtick is a SECOND prefix.\n"
         "set -g prefix2 `\n"
         "bind ` send-prefix -2\n"
         "bind h select-pane -L\n"
         "bind j select-pane -D\n"
         "bind k select-pane -U\n"
         "bind l select-pane -R\n"
         "bind \"'\" split-window -h -c \"#{pane_current_path}\"\n"
         "bind /   split-window -v -c \"#{pane_current_path}\"\n";
  s += kEndMarker;
  s += "\n";
  return s;
}

// Contains every substring the migrations look for, so a freshly written file passes through them
// unchanged. A new migration needs its result added here as well.
std::string tmux_conf_default_text() {
  std::string s;
  s += "# Quorrin: dedicated tmux server config.\n";
  s += "#\n";
  s += "# This config governs only the app's dedicated, flavor-scoped tmux server;\n";
  s += "# it does not affect your personal tmux server. It is written to the app's\n";
  s += "# config folder on first launch: edit it there. Later launches do not\n";
  s += "# overwrite it.\n\n";
  s += rule("Display") + "\n\n";
  s += "# True colour and 256 colours.\n";
  s += "set -g default-terminal \"xterm-256color\"\n";
  s += "set -ga terminal-overrides \",xterm-256color:Tc\"\n\n";
  s += "# No status bar: the app draws its own chrome.\n";
  s += "set -g status off\n\n";
  s += "# No visual bells or activity flashes; the harness rings the bell at its prompt.\n";
  s += "set -g bell-action none\nset -g visual-bell off\nset -g visual-activity off\n\n";
  s += "# Copy-mode selection in the terminal view's selection colour.\n";
  s += "set -g mode-style \"bg=#b5d5ff,fg=#000000\"\n\n";
  s += "# tmux's own prompt and messages.\n";
  s += "set -g message-style \"bg=#b5d5ff,fg=#000000\"\n";
  s += "set -g message-command-style \"bg=#b5d5ff,fg=#000000\"\n\n";
  s += "# Pane borders as neutral dividers; the app pushes the theme's colour at run time.\n";
  s += "set -g pane-border-style \"fg=#e5e5e5\"\n";
  s += "set -g pane-active-border-style \"fg=#e5e5e5\"\n\n";
  s += rule("Input") + "\n\n";
  s += "# Mouse on: the view forwards the wheel as SGR mouse events, so tmux enters\n";
  s += "# copy mode and scrolls its history.\n";
  s += "set -g mouse on\n\n";
  s += "# Short escape delay.\n";
  s += "set -sg escape-time 10\n\n";
  s += extended_keys_block();
  s += "\n";
  s += "# Focus events off: focus-in reports made the harness redraw its prompt on\n";
  s += "# every reattach.\n";
  s += "set -g focus-events off\n\n";
  s += rule("Clipboard") + "\n\n";
  s += "# Copies go to the system clipboard through pbcopy and through OSC 52; the\n";
  s += "# drag pipe copies only a non-empty selection; pbcopy reads UTF-8 whatever\n";
  s += "# the server's locale; a forward drag includes its last cell.\n";
  s += "set -g set-clipboard on\n";
  s += "# OSC 52 with the c selector for every outer terminal, over ssh and mosh too.\n";
  // Four backslashes here are two in the file, and tmux's double quotes reduce those to one,
  // leaving `\E` and `\7` in the capability. `%p1%.0s` consumes the selector parameter and prints
  // nothing, so the fixed `c` stands alone; `%p2%s` prints the data.
  s += "set -ga terminal-overrides \",*:Ms=\\\\E]52;c%p1%.0s;%p2%s\\\\7\"\n\n";
  s += drag_binding("copy-mode") + drag_binding("copy-mode-vi");
  s += "bind -T copy-mode    Enter send-keys -X copy-pipe-and-cancel " + std::string(kKeyboardPipe) + "\n";
  s += "bind -T copy-mode-vi y     send-keys -X copy-pipe-and-cancel " + std::string(kKeyboardPipe) + "\n\n";
  s += rule("Sessions") + "\n\n";
  s += "# tmux owns the scroll history; the terminal view keeps none.\n";
  s += "set -g history-limit 50000\n\n";
  s += "# A client exits when its session is destroyed, so the view shows that the\n";
  s += "# session ended instead of switching to another agent's session.\n";
  s += "set -g detach-on-destroy on\n\n";
  s += "# tmux-continuum off on this server; harmless when no plugin is loaded.\n";
  s += "set -g @continuum-save-interval '0'\n";
  s += "set -g @continuum-restore 'off'\n";
  return s;
}

// The order counts: the clipboard block must land before the release-cell block, whose bindings
// for the same keys have to come last to win.
std::string tmux_conf_migrate(std::string text) {
  // 1. alternate-scroll is gone from tmux.
  {
    auto lines = lines_of(text);
    bool found = false;
    // Comments that mention the option are kept, and a file with no active line of it skips this
    // rewrite.
    for (const auto& l : lines) found = found || (l.find("alternate-scroll") != std::string::npos && !is_comment(l));
    if (found) {
      std::vector<std::string> kept;
      for (auto& l : lines)
        if (l.find("alternate-scroll") == std::string::npos || is_comment(l)) kept.push_back(l);
      text = rtrim(join(kept)) + "\n";
    }
  }
  // 2.
  if (text.find("pbcopy") == std::string::npos) text = append_block(text, clipboard_block());
  // 3.
  replace_all(text, "| LC_CTYPE=UTF-8 pbcopy", "| LC_ALL= LC_CTYPE=UTF-8 pbcopy");
  {
    // "| pbcopy" must not hit the text just written.
    std::string out;
    size_t at = 0;
    constexpr std::string_view from = "| pbcopy";
    while (true) {
      // A pipe that already sets the locale has other text between the bar and pbcopy, so it does
      // not match and a second run changes nothing.
      size_t f = text.find(from, at);
      if (f == std::string::npos) break;
      out.append(text, at, f - at);
      out += "| LC_ALL= LC_CTYPE=UTF-8 pbcopy";
      at = f + from.size();
    }
    out.append(text, at);
    text = std::move(out);
  }
  // These two cover bindings where pbcopy is the whole quoted command and no bar precedes it. The
  // opening quote in the pattern keeps converted lines from matching again.
  replace_all(text, "-cancel \"LC_CTYPE=UTF-8 pbcopy\"", "-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"");
  replace_all(text, "-cancel \"pbcopy\"", "-cancel \"LC_ALL= LC_CTYPE=UTF-8 pbcopy\"");
  // 4.
  if (!text.empty()) {
    // The final newline is taken off and put back afterwards, so the per-line migration is not
    // handed the empty piece behind it: "a\nb\n" gives two lines, not three.
    bool trailing = text.ends_with('\n');
    auto lines = lines_of(trailing ? std::string_view(text).substr(0, text.size() - 1) : std::string_view(text));
    for (auto& l : lines) l = agents::tmux_conf_detach_migration(l);
    text = join(lines) + (trailing ? "\n" : "");
  }
  // 5-7, 8, 9.
  if (text.find("extended-keys off") == std::string::npos) text = append_block(text, extended_keys_block());
  // The search covers the whole text, so a border line of the user's own, whatever its colour, is
  // enough to keep this block out.
  if (text.find("pane-active-border-style") == std::string::npos) text = append_block(text, pane_border_block());
  if (text.find("copy_cursor_x") == std::string::npos) text = append_block(text, release_cell_block());
  // The older condition also contains `copy_cursor_x`, so such a file gets no release-cell block
  // above and is upgraded here instead.
  replace_all(text, kOldForwardDrag, kForwardDrag);
  if (text.find("@continuum-save-interval '0'") == std::string::npos) text = append_block(text, continuum_block());
  return text;
}

// Drops every marked block and puts the current one at the end. A begin marker with no end marker
// drops all that follows it; an end marker outside a block is kept as an ordinary line.
std::string tmux_conf_sync_keybindings(std::string_view text) {
  std::vector<std::string> kept;
  bool skipping = false;
  auto lines = lines_of(text);
  if (!lines.empty() && lines.back().empty() && text.ends_with('\n')) lines.pop_back();
  for (const auto& l : lines) {
    if (l == kBeginMarker) {
      skipping = true;
      continue;
    }
    if (skipping) {
      if (l == kEndMarker) skipping = false;
      continue;
    }
    kept.push_back(l);
  }
  std::string rest = rtrim(join(kept));
  // With nothing left besides the block, no blank lines are put in front, so a file holding just
  // the block stays as it is.
  if (rest.empty()) return tmux_conf_keybindings_block();
  return rest + "\n\n" + tmux_conf_keybindings_block();
}

namespace {

std::expected<void, std::error_code> write_keeping_mode(const std::filesystem::path& path, std::string_view text) {
  return fs::atomic_write(path, text);
}

}  // namespace

// Only a failure to create the directory or to write the first file is returned as an error.
// Trouble while migrating or syncing is logged and the path is still returned, as a file is
// already there.
std::expected<std::filesystem::path, std::string> tmux_conf_write_default(const TmuxConfContext& ctx) {
  if (auto r = fs::ensure_dir(ctx.config_dir); !r) return std::unexpected("resolve data dir: " + r.error().message());
  auto path = ctx.config_dir / "tmux.conf";
  {
    // Starts out owning no mutex, so a null `ctx.lock` just skips the in-process lock. The inner
    // scope releases both locks before the reload starts.
    std::unique_lock<std::mutex> in_process;
    if (ctx.lock) in_process = std::unique_lock(*ctx.lock);
    // Other processes of the app rewrite the same file.
    auto lock = fs::LockFile::acquire(ctx.config_dir / "tmux.conf.lock");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      // Joined by one blank line, the same shape the sync produces, so the next launch finds
      // nothing to rewrite.
      if (auto w = write_keeping_mode(path, tmux_conf_default_text() + "\n" + tmux_conf_keybindings_block()); !w)
        return std::unexpected("write default tmux.conf: " + w.error().message());
    } else {
      auto text = fs::read_file(path);
      if (!text || !text::utf8_valid(*text)) {
        kit::warn("could").text(" not read tmux.conf to apply migrations");
      } else {
        auto migrated = tmux_conf_migrate(*text);
        if (migrated != *text)
          if (auto w = write_keeping_mode(path, migrated); !w)
            kit::warn("failed").text(" to write migrated tmux.conf: " + w.error().message());
      }
      // Read from disk again instead of reusing the migrated text, so the sync works on what the
      // file really holds even if the write above failed.
      auto again = fs::read_file(path);
      if (!again || !text::utf8_valid(*again)) {
        kit::warn("could").text(" not read tmux.conf to sync personal keybindings");
      } else {
        auto synced = tmux_conf_sync_keybindings(*again);
        if (synced != *again)
          if (auto w = write_keeping_mode(path, synced); !w)
            kit::warn("failed").text(" to sync personal keybindings into tmux.conf: " + w.error().message());
      }
    }
  }
  // `exchange` returns the earlier value, so one caller alone gets past it. It runs before the
  // callback is tested, so an empty callback uses up the flag too, and a null flag means no
  // reload.
  if (ctx.reloaded && !ctx.reloaded->exchange(true) && ctx.reload) {
    try {
      // The callback and path are copied because the detached thread can outlive `ctx`. Nothing
      // joins it, so whatever the callback refers to must live long enough.
      std::thread([f = ctx.reload, path] { f(path); }).detach();
    } catch (const std::system_error&) {
    }
  }
  return path;
}

// `after` runs once source-file has been attempted, even if that failed; the early returns for a
// failed probe or an unusable path skip it.
void tmux_conf_live_reload(const std::filesystem::path& path, const std::function<void()>& after) {
  transport::HostTransport local = transport::Local{};
  // list-sessions serves as a probe: it exits non-zero when no server is running, and then there
  // is nothing to reload.
  auto probe = run_to_completion(transport::transport_tmux_command(local, {"-L", "quorrin", "list-sessions"}));
  if (!probe || probe->code != 0) return;
  if (!text::utf8_valid(path.native())) {
    kit::warn("tmux.conf").text(" path not UTF-8; skipping live reload");
    return;
  }
  auto r = run_to_completion(transport::transport_tmux_command(local, {"-L", "quorrin", "source-file", path.string()}));
  if (!r)
    kit::warn("failed").text(" to reload tmux.conf into running server: " + r.error());
  else if (r->code != 0)
    kit::warn("`tmux").text(" source-file` returned non-zero reloading tmux.conf");
  else
    kit::info("synced").text(" tmux.conf into the running server (once per launch)");
  if (after) after();
}

}  // namespace quorrin::tmux
