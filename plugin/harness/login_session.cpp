/*
 * Runs a command-line sign-in in a pseudo-terminal, waits for its sign-in URL, and keeps the
 * running session in a map so that a code can be typed into it later. A detached thread looks for
 * the URL and hands over the reader with the bytes it has used, so the caller can still read the
 * output from the beginning. Sessions are stored by key, and a generation number tells a login
 * from one that replaced it. The remaining functions pick codes, prompts and errors out of pasted
 * text and terminal output.
 */
#include "plugin/harness/login_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/text/shown.h"
#include "kit/spawn_gate.h"
#include "base/text/utf8.h"
#include "plugin/harness/descriptor.h"
#include "plugin/transport/host_workers.h"

namespace quorrin::harness {

namespace {

// What the URL reader thread hands back: the URL with every byte read so
// far and the reader, or nothing (the reason is not passed on).
struct UrlFound {
  std::string url;
  // The search has already taken these bytes from the terminal, so they must be replayed before
  // anything more is read.
  std::string head;
  std::unique_ptr<pty::CursorFilter> reader;
  // Whoever ends up with this record has to close it.
  int fd = -1;
};

// Shared by pointer because the detached thread can outlive the caller that gave up waiting. The
// mutex guards all the other fields.
struct UrlChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool receiver_gone = false;
  std::optional<UrlFound> found;
};

// Owns `fd` until a URL is handed over. Setting it to -1 passes the closing on to the receiver;
// with no URL, or with the receiver gone, the thread closes it itself.
void login_output_reader_thread(std::shared_ptr<UrlChannel> ch, std::unique_ptr<pty::CursorFilter> reader, int fd) {
  auto found = transport::host_signin_url_extract([&](char* buf, size_t len) { return reader->read(buf, len); });
  std::unique_lock lk(ch->mu);
  if (found && !ch->receiver_gone) {
    ch->found = UrlFound{std::move(found->url), std::move(found->output), std::move(reader), fd};
    fd = -1;
  }
  // Set on failure as well, so the caller stops waiting as soon as the output ends without a URL.
  ch->done = true;
  ch->cv.notify_all();
  lk.unlock();
  if (fd >= 0) ::close(fd);
}

bool login_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pieces of a text split at every CR and every LF, empty ones included.
std::vector<std::string_view> login_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r' || text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  // The rest after the last break is added even when empty, so "a\r\nb" gives "a", "" and "b", and
  // an empty text gives one empty piece.
  out.push_back(text.substr(start));
  return out;
}

bool code_chars(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::string_view login_provider_word(LoginProvider p) {
  switch (p) {
    case LoginProvider::claude: return "claude";
    case LoginProvider::muse: return "muse";
    case LoginProvider::codex: return "codex";
  }
  return "claude";
}

// Falls back to the name "Claude" when no descriptor has the provider's id.
std::string login_could_not_start(LoginProvider p) {
  const auto* d = harness_descriptor_for_id(login_provider_word(p));
  return "could not start the " + std::string(d ? d->display_name() : "Claude") + " sign-in";
}

std::string login_lock_poisoned(LoginProvider p) {
  return std::string(login_provider_word(p)) + " login sessions lock poisoned";
}

LoginOutput::~LoginOutput() {
  if (fd_ >= 0) ::close(fd_);
}

// Serves the saved bytes first and never mixes them with new ones in one call. With 10 saved bytes
// and a 4-byte buffer, the calls return 4, 4 and 2, and the next one reads the terminal.
ssize_t LoginOutput::read(char* buf, size_t len) {
  if (at_ < head_.size()) {
    size_t take = std::min(len, head_.size() - at_);
    std::memcpy(buf, head_.data() + at_, take);
    at_ += take;
    // The swap releases the memory, which a plain clear may keep. With size and position both
    // zero, later calls go straight to the terminal.
    if (at_ == head_.size()) std::string().swap(head_), at_ = 0;
    return static_cast<ssize_t>(take);
  }
  return rest_->read(buf, len);
}

// Starts at 1 and counts across all maps and providers, so two logins in this process do not share
// a number.
uint64_t login_generation_next() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

std::expected<LoginStart, std::string> login_pty_session_run(LoginSessionMap& map, const std::string& key,
                                                             const platform::PtySpawn& spawn,
                                                             std::chrono::milliseconds timeout, LoginProvider provider) {
  auto pair = platform::PtyPair::open(kLoginPtySize);
  if (!pair) return std::unexpected("open login pty: " + pair.error().message());
  auto master = std::make_unique<platform::PtyPair>(std::move(*pair));
  auto child = master->spawn(kit::spawn_gate_check_pty(spawn));
  // The parent gives up its copy of the slave side, since while any copy is open the master does
  // not see the end of output when the child exits.
  master->close_slave();
  if (!child) return std::unexpected("start login: " + child.error().message());
  auto fd = master->clone_reader();
  if (!fd) {
    (*child)->kill();
    (void)(*child)->wait();
    return std::unexpected("clone login reader: " + fd.error().message());
  }
  auto writer = std::make_shared<pty::SharedWriter>(master->master_fd());
  auto reader = std::make_unique<pty::CursorFilter>(*fd, writer);

  auto ch = std::make_shared<UrlChannel>();
  std::thread(login_output_reader_thread, ch, std::move(reader), *fd).detach();
  std::optional<UrlFound> found;
  {
    std::unique_lock lk(ch->mu);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ch->cv.wait_until(lk, deadline, [&] { return ch->done; });
    if (ch->found) found = std::move(ch->found);
    // Set under the same lock that took the result. A URL found after this point stays with the
    // thread, which then closes the descriptor.
    ch->receiver_gone = true;
  }
  if (!found) {
    (*child)->kill();
    (void)(*child)->wait();
    return std::unexpected(login_could_not_start(provider));
  }
  auto output = std::make_shared<LoginOutput>(std::move(found->head), std::move(found->reader), found->fd);
  const uint64_t generation = login_generation_next();
  // Declared outside the locked block, so the replaced session is destroyed after the mutex is
  // released.
  std::optional<LoginSession> old;
  {
    std::lock_guard lk(map.mu);
    if (map.poisoned.load()) {
      (*child)->kill();
      (void)(*child)->wait();
      return std::unexpected(login_lock_poisoned(provider));
    }
    if (auto it = map.sessions.find(key); it != map.sessions.end()) {
      // One key holds one login: starting another kills the one before it.
      it->second.killer->kill();
      old = std::move(it->second);
      map.sessions.erase(it);
    }
    map.sessions[key] = LoginSession{std::move(master), writer, *child, generation};
  }
  return LoginStart{std::move(found->url), *child, generation, std::move(output)};
}

bool login_session_cancel(LoginSessionMap& map, std::string_view key) {
  std::optional<LoginSession> taken;
  {
    std::lock_guard lk(map.mu);
    auto it = map.sessions.find(std::string(key));
    if (it == map.sessions.end()) return false;
    taken = std::move(it->second);
    map.sessions.erase(it);
  }
  // Killed after the lock is released; by then the session is out of the map and no code can be
  // written to it.
  taken->killer->kill();
  return true;
}

// Lets the holder of an earlier login find out that it was replaced: if login 5 gave way to 6
// under the same key, asking with 5 answers false.
bool login_session_is_current(LoginSessionMap& map, std::string_view key, uint64_t generation) {
  std::lock_guard lk(map.mu);
  if (map.poisoned.load()) return false;
  auto it = map.sessions.find(std::string(key));
  return it != map.sessions.end() && it->second.generation == generation;
}

// Removes the entry without killing the process. A late call from a replaced login carries the old
// generation and leaves its successor alone.
void login_session_end(LoginSessionMap& map, std::string_view key, uint64_t generation) {
  // Declared before the lock guard, so it is destroyed after the guard and the session's teardown
  // runs unlocked.
  std::optional<LoginSession> taken;
  std::lock_guard lk(map.mu);
  if (map.poisoned.load()) return;
  auto it = map.sessions.find(std::string(key));
  if (it == map.sessions.end() || it->second.generation != generation) return;
  taken = std::move(it->second);
  map.sessions.erase(it);
}

bool login_code_typable(std::string_view code) { return !quorrin::text::shown_unsafe_find(code); }

std::expected<void, std::string> login_code_write(LoginSessionMap& map, std::string_view key, std::string_view text,
                                                  std::string_view poisoned_text, std::string_view missing_text) {
  // Checked before the map is touched, so refused text gives this error even when there is no
  // session.
  if (!login_code_typable(text)) return std::unexpected(std::string(kLoginCodeRefused));
  std::lock_guard lk(map.mu);
  if (map.poisoned.load()) return std::unexpected(std::string(poisoned_text));
  auto it = map.sessions.find(std::string(key));
  if (it == map.sessions.end()) return std::unexpected(std::string(missing_text));
  std::string line(text);
  // A carriage return is what the Enter key sends in a terminal. The write happens under the map
  // lock, so the session cannot be removed halfway through.
  line += '\r';
  if (auto w = it->second.writer->write_all(line); !w) return std::unexpected("writing the code: " + w.error().message());
  return {};
}

std::string_view login_trim(std::string_view s) {
  while (!s.empty() && login_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && login_space(s.back())) s.remove_suffix(1);
  return s;
}

// The name must begin the text or follow "?" or "&", so looking for "code" passes over "xcode=1".
// The value ends at "&" or "#" and is returned without percent-decoding. An empty value gives none
// at once, without trying later matches.
std::optional<std::string> url_query_value(std::string_view text, std::string_view name) {
  std::string needle = std::string(name) + "=";
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (at != 0 && text[at - 1] != '?' && text[at - 1] != '&') continue;
    size_t from = at + needle.size();
    size_t to = text.find_first_of("#&", from);
    std::string_view v = text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Accepts a bare code or a whole pasted callback address. One with "?code=abc&state=s1" becomes
// "abc#s1"; text lacking either part, or with "code=true", is sent as typed apart from the
// trimming.
std::string claude_code_to_send(std::string_view code) {
  std::string_view t = login_trim(code);
  auto c = url_query_value(t, "code");
  auto s = url_query_value(t, "state");
  if (c && s && *c != "true") return *c + "#" + *s;
  return std::string(t);
}

std::optional<std::string> device_code_token_find(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && login_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !login_space(text[j])) ++j;
    std::string_view w = text.substr(i, j - i);
    i = j;
    constexpr std::string_view strip = ",.!\"'():;?[]";
    while (!w.empty() && strip.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && strip.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    // Tells codes from ordinary words by shape. "(ABCD-1234)." is stripped to "ABCD-1234" and
    // passes by its dash, "A1B2C3" passes with six characters mixing letters and digits, and
    // "browser" fails for want of a digit.
    if (w.size() < 4 || w.size() > 32 || !code_chars(w)) continue;
    bool dash = w.find('-') != std::string_view::npos;
    bool letter = std::any_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    bool digit = std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (dash || (w.size() >= 6 && letter && digit)) return std::string(w);
  }
  return std::nullopt;
}

// Scans the whole window and lets the last prompt win, so a newer prompt further down replaces an
// older one.
std::optional<MusePrompt> muse_prompt_scan(std::string_view window) {
  std::string text = pty::strip_terminal_escapes(quorrin::text::utf8_lossy(window));
  auto pieces = login_pieces(text);
  std::optional<MusePrompt> found;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string low = ascii_lower(pieces[i]);
    if (low.find("confirm this code") != std::string::npos) {
      for (size_t k = i + 1; k < pieces.size(); ++k) {
        std::string_view cand = login_trim(pieces[k]);
        if (cand.empty()) continue;
        if (cand.size() >= 4 && cand.size() <= 32 && code_chars(cand)) found = MusePrompt{false, std::string(cand)};
        // Only the first non-blank line after the prompt is considered. If it is not shaped like a
        // code, an earlier find stands.
        break;
      }
    } else if (low.find("https://") != std::string::npos) {
      // An address can contain the word "code" itself, so such a line does not count as a request
      // to paste one.
      continue;
    } else if (low.find("code") != std::string::npos &&
               (low.find("paste") != std::string::npos || low.find("enter") != std::string::npos)) {
      found = MusePrompt{true, {}};
    }
  }
  return found;
}

// A line counts as a prompt when it has "code" and one of the prompt words. The code is looked for
// in the rest of that line, then in each later line until one yields it.
std::optional<std::string> codex_code_scan(std::string_view window) {
  std::string text = quorrin::text::utf8_lossy(window);
  bool pending = false;
  for (std::string_view piece : login_pieces(text)) {
    if (pending) {
      if (auto c = device_code_token_find(piece)) return c;
      continue;
    }
    std::string low = ascii_lower(piece);
    size_t code_at = low.find("code");
    static constexpr std::string_view kPromptWords[] = {"enter", "confirm", "device", "type", "input"};
    bool prompt = code_at != std::string::npos && std::any_of(std::begin(kPromptWords), std::end(kPromptWords),
                                                              [&](std::string_view w) { return low.find(w) != std::string::npos; });
    if (!prompt) {
      pending = false;
      continue;
    }
    if (low.find("https://") != std::string::npos) {
      pending = false;
      continue;
    }
    // Lowercasing changes bytes in place, so a position in `low` is valid in `piece`; adding 4
    // steps over "code" itself.
    if (auto c = device_code_token_find(piece.substr(code_at + 4))) return c;
    pending = true;
  }
  return std::nullopt;
}

ClaudeOutputWatch::Seen ClaudeOutputWatch::feed(std::string_view bytes) {
  Seen seen;
  // Text is gathered across calls, so a message split between two reads is still recognised.
  buf_.append(bytes);
  if (buf_.size() >= 13 && buf_.find("Invalid code.") != std::string::npos) {
    seen.rejected = 1;
    // Emptied after a report so that the next call does not report the same message again.
    buf_.clear();
    return seen;
  }
  if (size_t at = buf_.find("Login failed:"); at != std::string::npos) {
    size_t from = at + 13;
    size_t to = buf_.find_first_of("\r\n", from);
    std::string reason(login_trim(quorrin::text::utf8_lossy(
        std::string_view(buf_).substr(from, to == std::string::npos ? std::string::npos : to - from))));
    // With nothing after the colon yet, the buffer is kept and a later call tries again.
    if (!reason.empty()) {
      // The first 200 characters, not bytes: a cut never splits one.
      size_t chars = 0, cut = 0;
      while (cut < reason.size() && chars < 200) {
        unsigned char c = static_cast<unsigned char>(reason[cut]);
        // The lead byte gives the character's length: 0xC3 starts a two-byte one, so the cut moves
        // by 2.
        cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
      }
      seen.cli_errors.push_back(reason.substr(0, std::min(cut, reason.size())));
      buf_.clear();
      return seen;
    }
  }
  // Keeps the newest 512 bytes, which bounds memory while leaving room for a message that is still
  // arriving.
  if (buf_.size() > 512) buf_.erase(0, buf_.size() - 512);
  return seen;
}

}  // namespace quorrin::harness
