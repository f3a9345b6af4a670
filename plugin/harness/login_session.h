// The machinery every harness sign-in shares: a sign-in program on a
// headless pseudo-terminal of 40 by 120, the wait for its sign-in URL, the
// per-harness registries of running sign-ins keyed by agent id (or
// "thispc:claude", or "provider:" and a provider word), each with the
// generation counter that tells a session from its successor, cancel,
// replacement, end of session and the writing of a code into the terminal.
// Also the pure readers of what the sign-in programs print: the URL, the
// device codes and prompts, a pasted callback URL's code and state, and the
// Claude CLI's complaints about a code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/pty.h"
#include "plugin/pty/session.h"

namespace quorrin::harness {

inline constexpr platform::PtySize kLoginPtySize{40, 120, 0, 0};
// The prompt watchers' window over the latest output.
inline constexpr size_t kLoginWindow = 4096;

enum class LoginProvider : uint8_t { claude, muse, codex };
std::string_view login_provider_word(LoginProvider p);
// "could not start the Claude sign-in" and its Muse and Codex forms.
std::string login_could_not_start(LoginProvider p);
// "claude login sessions lock poisoned" and its Muse and Codex forms.
std::string login_lock_poisoned(LoginProvider p);

// The sign-in output: first every byte read while the URL was looked for,
// from the very start, then the terminal's further output (cursor queries
// answered) until its end. One reader at a time.
class LoginOutput {
 public:
  LoginOutput(std::string head, std::unique_ptr<pty::CursorFilter> rest, int fd)
      : head_(std::move(head)), rest_(std::move(rest)), fd_(fd) {}
  LoginOutput(const LoginOutput&) = delete;
  LoginOutput& operator=(const LoginOutput&) = delete;
  ~LoginOutput();
  // Like read(2): bytes copied, 0 at the end, -1 on an error (a terminal
  // whose program is gone reads as an error).
  ssize_t read(char* buf, size_t len);

 private:
  std::string head_;
  size_t at_ = 0;
  std::unique_ptr<pty::CursorFilter> rest_;
  int fd_ = -1;
};

// One running sign-in as its registry keeps it. Dropping it closes the
// terminal's master.
struct LoginSession {
  std::unique_ptr<platform::PtyPair> master;
  std::shared_ptr<pty::SharedWriter> writer;
  std::shared_ptr<platform::PtyChild> killer;
  uint64_t generation = 0;
};

struct LoginSessionMap {
  std::mutex mu;
  std::unordered_map<std::string, LoginSession> sessions;
  std::atomic<bool> poisoned{false};
};

// The next sign-in generation, one counter for every harness and registry
// of the process (its first is 1): a number is never given twice.
uint64_t login_generation_next();

struct LoginStart {
  std::string url;
  std::shared_ptr<platform::PtyChild> child;
  uint64_t generation = 0;
  std::shared_ptr<LoginOutput> output;
};

// Opens the terminal, starts `spawn` on it, waits up to `timeout` for the
// sign-in URL and registers the session under `key` (an earlier session of
// the key is killed and dropped). Errors: "open login pty: ", "start login: ",
// "clone login reader: " and the cause, the provider's could-not-start text
// (the program is killed and reaped, nothing registered), the provider's
// poisoned-lock text.
std::expected<LoginStart, std::string> login_pty_session_run(LoginSessionMap& map, const std::string& key,
                                                             const platform::PtySpawn& spawn,
                                                             std::chrono::milliseconds timeout, LoginProvider provider);

// Takes the key's session out and kills its program; true when there was one.
bool login_session_cancel(LoginSessionMap& map, std::string_view key);
// True while the key's session carries `generation`; false on a poisoned map.
bool login_session_is_current(LoginSessionMap& map, std::string_view key, uint64_t generation);
// Removes the key's session when it still carries `generation` (no kill).
void login_session_end(LoginSessionMap& map, std::string_view key, uint64_t generation);
// A code holding a control character (a carriage return or line feed
// inside it, ^C, ESC) or a bidi override is refused, never typed: in the
// terminal it would be keys of its own.
inline constexpr std::string_view kLoginCodeRefused = "a sign-in code cannot hold control characters";
bool login_code_typable(std::string_view code);
// Writes `text` and one carriage return into the key's terminal, under the
// map's lock. Errors: `kLoginCodeRefused` (nothing written), `poisoned_text`,
// `missing_text`, "writing the code: ".
std::expected<void, std::string> login_code_write(LoginSessionMap& map, std::string_view key, std::string_view text,
                                                  std::string_view poisoned_text, std::string_view missing_text);

// ---- readers of the sign-in output ----

// ASCII white space at both ends removed.
std::string_view login_trim(std::string_view s);

// The value of `name` in a URL's query (at the text's start or after "?"
// or "&"), up to "#", "&" or the end; none when absent or empty.
std::optional<std::string> url_query_value(std::string_view text, std::string_view name);
// What a submitted Claude code becomes: the trimmed text, or "code#state"
// of a pasted callback URL (not when the code value is "true").
std::string claude_code_to_send(std::string_view code);

// The first word of `text` that looks like a device code (4 to 32 ASCII
// letters, digits and "-", holding "-" or, from 6 characters, a letter and
// a digit), surrounding punctuation stripped.
std::optional<std::string> device_code_token_find(std::string_view text);

// What the Muse CLI asks for in the window: a pasted code (code empty), or
// a code to confirm. None when it asks for neither.
struct MusePrompt {
  bool needs_code = false;
  std::string code;
  bool operator==(const MusePrompt&) const = default;
};
std::optional<MusePrompt> muse_prompt_scan(std::string_view window);
// The device code the Codex CLI shows in the window, if any.
std::optional<std::string> codex_code_scan(std::string_view window);

// Follows the Claude CLI's output for "Invalid code." and "Login failed:"
// with a bounded history (512 bytes between reads).
class ClaudeOutputWatch {
 public:
  struct Seen {
    size_t rejected = 0;                   // occurrences of "Invalid code."
    std::vector<std::string> cli_errors;   // the reasons, at most 200 characters each
  };
  Seen feed(std::string_view bytes);
  size_t buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

}  // namespace quorrin::harness
