/*
 * Runs a command on a host through small POSIX scripts that share one run directory, and turns
 * what they leave there into text. The prepare script makes the directory, the wrapper waits
 * inside the pane for the go file while the capture is attached, and the files exit and done then
 * mark the end of the script and of its output. Observing and fetching read the directory without
 * changing it, so both may be repeated; clean-up deletes it and has to come last. Fetched bytes go
 * through fetch_parse to render_output, which strips escapes before cutting to the character
 * limit.
 */
#include "plugin/command_run/host_scripts.h"

#include <charconv>

#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/tmux_control.h"

namespace quorrin::command_run {

// Keeps the first h bytes in o.0, then the last two chunk files of c bytes: a file that came out
// full means more may follow, and from o.3 on the file two back is deleted and its size added to
// gone. With 15000 and 65536 that is at most 15000 + 2 × 65536 = 146072 bytes. fullblock is needed
// because a read from a pipe may be short, which would look like the end; a dd without it falls
// back to one unbounded o.0. The total is renamed into done, so no reader sees half a number.
const std::string_view kCaptureScript =
    "d=$1; h=$2; c=$3\n"
    "sz() { wc -c < \"$1\" 2>/dev/null | tr -d ' '; }\n"
    "if printf x | dd bs=1 count=1 iflag=fullblock >/dev/null 2>&1; then\n"
    "  dd bs=\"$h\" count=1 iflag=fullblock of=\"$d/o.0\" 2>/dev/null\n"
    "  s=$(sz \"$d/o.0\"); s=${s:-0}; total=$s; lim=$h; n=0; gone=0\n"
    "  while [ \"$s\" -ge \"$lim\" ]; do\n"
    "    n=$((n+1)); lim=$c\n"
    "    if [ \"$n\" -ge 3 ]; then\n"
    "      rm -f \"$d/o.$((n-2))\"; gone=$((gone+c)); echo \"$gone\" > \"$d/gone\"\n"
    "    fi\n"
    "    dd bs=\"$c\" count=1 iflag=fullblock of=\"$d/o.$n\" 2>/dev/null\n"
    "    s=$(sz \"$d/o.$n\"); s=${s:-0}; total=$((total+s))\n"
    "  done\n"
    "else\n"
    "  cat > \"$d/o.0\"; total=$(sz \"$d/o.0\")\n"
    "fi\n"
    "cat > /dev/null\n"
    "echo \"${total:-0}\" > \"$d/done.tmp\" && mv -f \"$d/done.tmp\" \"$d/done\"";

// tmux's errors are dropped and the script ends with 0, so a pane that is gone shows as a missing
// pane line and not as a failure. The size adds the bytes of deleted chunks (gone) to those of the
// o.N files present, so output still counts as growing after the capture began to drop chunks.
const std::string_view kObserveScript =
    "d=$1; p=$2; f=$3; s=$4\n"
    "tmux \"$f\" \"$s\" display -p -t \"$p\" 'pane=#{pane_dead} #{alternate_on} #{cursor_x} #{cursor_y}' 2>/dev/null\n"
    "g=$(cat \"$d/gone\" 2>/dev/null)\n"
    "k=$(ls -ln \"$d\" 2>/dev/null | awk '$NF ~ /^o\\.[0-9]+$/ { s += $5 } END { print s + 0 }')\n"
    "printf 'size=%s\\n' \"$(( ${g:-0} + ${k:-0} ))\"\n"
    "if [ -f \"$d/exit\" ]; then printf 'exit=%s\\n' \"$(cat \"$d/exit\")\"; fi\n"
    "if [ -f \"$d/done\" ]; then printf 'done=%s\\n' \"$(cat \"$d/done\")\"; fi\n"
    "exit 0";

// The run's script comes in on standard input, which spares it any quoting. The umask leaves the
// file readable by its owner alone.
const std::string_view kPrepareScript =
    "umask 077\n"
    "d=$(mktemp -d \"${TMPDIR:-/tmp}/qr-run.XXXXXX\") || exit 1\n"
    "cat > \"$d/script\" || exit 1\n"
    "printf '%s' \"$d\"";

// Holds the command back until the go file exists, so that the pane's output is already being
// captured when the first byte is printed. It gives up with 125 after 440 waits of 0.05 s, about
// 22 s, and then leaves no exit file. After the shift the arguments are the interpreter's words,
// run with the script's path as the last. The status is renamed into place, so an observer finds
// either no exit file or a complete one.
const std::string_view kWrapperScript =
    "d=$1; shift\n"
    "i=0\n"
    "while [ ! -e \"$d/go\" ]; do\n"
    "  i=$((i+1))\n"
    "  [ \"$i\" -gt 440 ] && exit 125\n"
    "  sleep 0.05\n"
    "done\n"
    "\"$@\" \"$d/script\"\n"
    "echo $? > \"$d/exit.tmp\"\n"
    "mv \"$d/exit.tmp\" \"$d/exit\"";

const std::string_view kGoScript = ": > \"$1/go\"";
const std::string_view kCleanupScript = "rm -rf \"$1\"";

// The chunk files in numeric order (o.10 after o.9) become the positional
// arguments.
const std::string_view kFetchScript =
    "d=$1; h=$2; t=$3; w=$4\n"
    "cd \"$d\" || exit 1\n"
    "set --\n"
    "for f in $(ls 2>/dev/null | sed -n 's/^o\\.\\([0-9][0-9]*\\)$/\\1/p' | sort -n); do set -- \"$@\" \"o.$f\"; done\n"
    "[ $# -eq 0 ] && set -- /dev/null\n"
    "g=$(cat gone 2>/dev/null); g=${g:-0}\n"
    "k=$(cat \"$@\" | wc -c | tr -d ' ')\n"
    "if [ -f done ]; then n=$(cat done); else n=$((g+k)); fi\n"
    "if [ \"$g\" -eq 0 ] && [ \"$k\" -le \"$w\" ]; then\n"
    "  printf 'total=%s head=%s tail=0\\n' \"$n\" \"$k\"\n"
    "  cat \"$@\"\n"
    "else\n"
    "  printf 'total=%s head=%s tail=%s\\n' \"$n\" \"$h\" \"$t\"\n"
    "  cat \"$@\" | head -c \"$h\"\n"
    "  cat \"$@\" | tail -c \"$t\"\n"
    "fi";

// The leading newline ends the step's last line even when that is a comment. The status is saved
// first because the test would overwrite $?; a step that ends with 3 makes the whole script exit
// 3, which the wrapper records. The steps share one shell, so a cd carries over to the next.
const std::string_view kStepSeparator = "\n__qr_rc=$?; [ \"$__qr_rc\" -eq 0 ] || exit \"$__qr_rc\"\n";

platform::Command command_run_script_command(const transport::HostTransport& t, std::string_view script,
                                             const std::vector<std::string>& args) {
  // The word after the script becomes $0, so args[0] is the script's $1.
  std::vector<std::string> words{"sh", "-c", std::string(script), "qr-run"};
  words.insert(words.end(), args.begin(), args.end());
  if (auto c = transport::transport_ssh_command(t, words)) return *c;
  platform::Command c = transport::spawn_gate_check("sh");
  c.args.assign(words.begin() + 1, words.end());
  return c;
}

std::expected<std::chrono::nanoseconds, std::string> command_run_warn_start_timeout(const StartContext& ctx,
                                                                                    std::string_view step) {
  // Tested before the clock, so a run that is both cancelled and late counts as cancelled.
  if (ctx.cancel && ctx.cancel->load()) return std::unexpected(std::string("runCancelled"));
  auto left = ctx.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) {
    kit::warn("gui.command_start_timeout").kv("step", step);
    return std::unexpected(std::string("runStartFailed"));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::expected<std::string, std::string> command_run_start_step(const StartContext& ctx, const platform::Command& cmd,
                                                               std::optional<std::string_view> stdin_bytes,
                                                               std::string_view step) {
  auto left = command_run_warn_start_timeout(ctx, step);
  if (!left) return std::unexpected(left.error());
  kit::SubprocessOptions opts{.timeout = *left,
                              .grace = std::chrono::seconds(1),
                              .stdout_cap = kStepCap,
                              .stderr_cap = kStepCap,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = true};
  auto run = kit::subprocess_run(cmd, stdin_bytes, opts, ctx.cancel.get());
  if (!run) {
    // Stopped is read as a cancel when the flag is set and as a timeout otherwise; just the latter
    // is logged.
    if (run.error().kind == kit::RunError::Kind::Stopped) {
      if (ctx.cancel && ctx.cancel->load()) return std::unexpected(std::string("runCancelled"));
      kit::warn("gui.command_start_timeout").kv("step", step);
    }
    return std::unexpected(std::string("runStartFailed"));
  }
  // Cut-off output is a failure even with status 0, since callers take a directory or a pane id
  // from it and half an answer could name the wrong one.
  if (run->out.truncated) return std::unexpected(std::string("runStartFailed"));
  // ssh itself exits with 255 when it cannot connect. A script that ends with 255 on its own is
  // read the same way.
  if (run->exit_code == 255) return std::unexpected(std::string("hostUnreachable"));
  if (run->exit_code != 0)
    return std::unexpected(std::string(step) + " failed (status " + std::to_string(run->exit_code) + ")");
  return text::utf8_lossy(run->out.bytes);
}

// exec lets the capture take the place of the shell that tmux starts for the pipe. The quoting
// here is for that shell; the launcher adds tmux's own escaping on top.
std::string command_run_pipe_command(std::string_view run_dir) {
  return "exec sh -c " + transport::transport_shell_quote(kCaptureScript) + " qr-run " +
         transport::transport_shell_quote(run_dir) + " " + std::to_string(kHeadBytes) + " " +
         std::to_string(kChunkBytes);
}

bool run_dir_valid(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Reads the whole text as one number or gives none: "+7" is 7, while "12x", an empty text and a
// value too large for T are refused. from_chars takes no plus sign, so one is cut off first.
template <class T>
std::optional<T> decimal_of(std::string_view s, bool allow_sign) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  else if (!allow_sign && !s.empty() && s.front() == '-') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

// Unknown lines are skipped and a field whose line is missing keeps its default, so a pane_dead
// without a value means that tmux said nothing usable about the pane.
PaneObservation observation_parse(std::string_view out) {
  PaneObservation o;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? out.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 5) continue;
    std::string_view rest = line.substr(5);
    if (line.starts_with("size=")) {
      o.size = decimal_of<uint64_t>(rest, false).value_or(0);
    } else if (line.starts_with("exit=")) {
      // An unreadable number leaves exit empty, as if the script still ran. An unreadable done
      // becomes 0 instead, because the presence of that line already says that the capture ended.
      o.exit = decimal_of<int32_t>(rest, true);
    } else if (line.starts_with("done=")) {
      o.done = decimal_of<uint64_t>(rest, false).value_or(0);
    } else if (line.starts_with("pane=")) {
      auto w = words_of(rest);
      // "pane=0 0 12 5" reads as alive, on the normal screen, with the cursor in column 12 of row
      // 5. With a word missing the values could not be told apart, so the line is dropped whole.
      if (w.size() != 4) continue;
      o.pane_dead = w[0] == "1";
      o.alternate_on = w[1] == "1";
      o.cursor_x = decimal_of<uint64_t>(w[2], false).value_or(0);
      o.cursor_y = decimal_of<uint64_t>(w[3], false).value_or(0);
    }
  }
  return o;
}

std::expected<PaneObservation, std::string> command_run_observe_pane(const transport::HostTransport& t,
                                                                    std::string_view socket, std::string_view run_dir,
                                                                    std::string_view pane_id) {
  // The server's two words ("-L <name>", on this machine "-S <path>").
  auto server = std::holds_alternative<transport::Local>(t)
                    ? transport::transport_tmux_local_words({"-L", std::string(socket)})
                    : std::expected<std::vector<std::string>, std::string>({"-L", std::string(socket)});
  if (!server) return std::unexpected(server.error());
  auto cmd = command_run_script_command(t, kObserveScript,
                                        {std::string(run_dir), std::string(pane_id), (*server)[0], (*server)[1]});
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(5),
                              .grace = std::chrono::seconds(2),
                              .stdout_cap = 8u << 20,
                              .stderr_cap = 8u << 20,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  // No cancel flag is passed: a cancelled run still has to be observed until it ends.
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!run) return std::unexpected(std::string("observe timed out"));
  if (run->exit_code == 255) return std::unexpected(std::string("hostUnreachable"));
  if (run->exit_code != 0) return std::unexpected("observe failed (status " + std::to_string(run->exit_code) + ")");
  return observation_parse(text::utf8_lossy(run->out.bytes));
}

// Takes the header's words in any order and ignores unknown keys, but a bad number fails the
// fetch. For "total=200000 head=15000 tail=15000" the first 15000 bytes of the body become head,
// the next 15000 tail, and split is set.
std::expected<FetchedOutput, std::string> fetch_parse(std::string_view out) {
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return std::unexpected(std::string("fetchFailed"));
  std::string_view header = out.substr(0, nl);
  if (!text::utf8_valid(header)) return std::unexpected(std::string("fetchFailed"));
  std::optional<uint64_t> total, head, tail;
  for (auto w : words_of(header)) {
    size_t eq = w.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = w.substr(0, eq);
    if (key != "total" && key != "head" && key != "tail") continue;
    auto v = decimal_of<uint64_t>(w.substr(eq + 1), false);
    if (!v) return std::unexpected(std::string("fetchFailed"));
    (key == "total" ? total : key == "head" ? head : tail) = *v;
  }
  if (!total || !head || !tail) return std::unexpected(std::string("fetchFailed"));
  std::string_view body = out.substr(nl + 1);
  FetchedOutput f;
  if (*tail == 0) {
    f.head = std::string(body);
  } else {
    size_t h = std::min<uint64_t>(*head, body.size());
    f.head = std::string(body.substr(0, h));
    f.tail = std::string(body.substr(h, std::min<uint64_t>(*tail, body.size() - h)));
    f.split = true;
  }
  // Without a done file the script's count can lag behind the bytes it then prints, so the total
  // is raised to at least what was received.
  f.total = std::max<uint64_t>(*total, body.size());
  return f;
}

namespace {

// Decodes UTF-8 (invalid sequences as U+FFFD) into scalar values.
std::u32string decode_u32(std::string_view bytes) {
  // utf8_lossy leaves valid UTF-8, so the lead byte alone gives the length: C3 A9 is two bytes and
  // yields U+00E9.
  std::string s = text::utf8_lossy(bytes);
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode_all(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::utf8_append(out, c);
  return out;
}

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\v' || c == U'\f'; }

}  // namespace

// Works in two passes: the first drops escape sequences and control characters, the second replays
// the rest line by line with a cursor. They cannot be merged carelessly, since a character left
// over from an escape would move the cursor by a cell.
std::string command_run_strip_escapes(std::string_view bytes) {
  std::u32string in = decode_u32(bytes);
  std::u32string kept;
  kept.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == 0x1B) {
      if (i + 1 >= in.size()) break;
      char32_t n = in[i + 1];
      // A control sequence runs to its first character from @ to ~: in ESC [ 3 1 m that is the m,
      // and the loop's own step then moves past it.
      if (n == U'[') {
        size_t j = i + 2;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
        i = j;  // the final character, or past the end
        continue;
      }
      // These open a string, such as a window title, that runs to a BEL or to ESC and a backslash;
      // without either, the rest of the input is dropped with it.
      if (n == U']' || n == U'P' || n == U'X' || n == U'^' || n == U'_') {
        size_t j = i + 2;
        while (j < in.size()) {
          if (in[j] == 0x07) break;
          if (in[j] == 0x1B && j + 1 < in.size() && in[j + 1] == U'\\') {
            ++j;
            break;
          }
          ++j;
        }
        i = j;
        continue;
      }
      if (n == U'#' || n == U'%' || n == U'(' || n == U')' || n == U'*' || n == U'+') {
        i += 2;
        continue;
      }
      i += 1;
      continue;
    }
    if (c == 0x08 || c == U'\t' || c == U'\n' || c == U'\r') {
      kept.push_back(c);
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::vector<std::u32string> lines;
  std::u32string line;
  size_t cursor = 0;
  auto finish = [&] {
    while (!line.empty() && is_blank(line.back())) line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
    cursor = 0;
  };
  for (char32_t c : kept) {
    if (c == U'\n') {
      finish();
    } else if (c == 0x08) {
      if (cursor > 0) --cursor;
    } else if (c == U'\r') {
      // "10%\r100%" becomes "100%", but "100%\rok" becomes "ok0%", as on a terminal: the return
      // erases nothing.
      cursor = 0;
    } else {
      if (cursor < line.size()) line[cursor] = c;
      else line.push_back(c);
      ++cursor;
    }
  }
  finish();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += encode_all(lines[i]);
  }
  return out;
}

size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

RenderedOutput render_output(const FetchedOutput& f) {
  RenderedOutput r;
  if (!f.split) {
    std::u32string all = decode_u32(command_run_strip_escapes(f.head));
    if (all.size() <= kOutputChars) {
      r.text = encode_all(all);
      return r;
    }
    // 30500 characters give the first 15000, a marker that names 500, and the last 15000.
    r.text = encode_all(std::u32string_view(all).substr(0, kHalfChars)) + "\n\u2026 [" +
             std::to_string(all.size() - kOutputChars) + " characters truncated] \u2026\n" +
             encode_all(std::u32string_view(all).substr(all.size() - kHalfChars));
    r.truncated = true;
    return r;
  }
  std::u32string head = decode_u32(command_run_strip_escapes(f.head));
  if (head.size() > kHalfChars) head.resize(kHalfChars);
  std::string_view tail_bytes = f.tail;
  // The tail starts at an arbitrary byte, perhaps inside a character or an escape sequence, so its
  // first partial line goes. If no text follows a newline, the tail is kept as it is, or nothing
  // would be left.
  if (size_t nl = tail_bytes.find('\n'); nl != std::string_view::npos && nl + 1 < tail_bytes.size())
    tail_bytes.remove_prefix(nl + 1);
  std::u32string tail = decode_u32(command_run_strip_escapes(tail_bytes));
  size_t lead = 0;
  while (lead < tail.size() && tail[lead] == U'\n') ++lead;
  tail.erase(0, lead);
  if (tail.size() > kHalfChars) tail.erase(0, tail.size() - kHalfChars);
  // Counted in raw bytes as fetched, before escapes and the partial line were removed: 200000 in
  // all with 30000 kept gives 170000 truncated.
  uint64_t kept = f.head.size() + f.tail.size();
  uint64_t dropped = f.total > kept ? f.total - kept : 0;
  r.text = encode_all(head) + "\n\u2026 " + std::to_string(dropped) + " bytes truncated \u2026 (" +
           std::to_string(f.total) + " bytes in all)\n" + encode_all(tail);
  r.truncated = true;
  return r;
}

bool prompt_on_cursor_row(std::string_view pane_text, uint64_t cursor_row) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= pane_text.size()) {
    size_t nl = pane_text.find('\n', start);
    lines.push_back(pane_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  for (size_t i = lines.size(); i-- > 0;) {
    auto t = trim(lines[i]);
    if (t.empty()) continue;
    // Both rows count from 0. A cursor on another row than the last text means that the program
    // has ended its line, so that line is not taken for a question.
    if (i != cursor_row) return false;
    std::string low(t);
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "Proceed? [Y/n]" matches after lower-casing, wherever it stands in the line. Otherwise the
    // last character decides, so "Password: " counts, its trailing blank being trimmed.
    for (std::string_view k : {"(y/n)", "[y/n]", "(yes/no)", "[yes/no]"})
      if (low.find(k) != std::string::npos) return true;
    return t.ends_with(':') || t.ends_with('>') || t.ends_with('?');
  }
  return false;
}

}  // namespace quorrin::command_run
