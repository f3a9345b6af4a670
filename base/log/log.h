// Log lines: one line per event: the program's tag, a UTC time stamp for the
// events the program names (see LineStyle), the level, the dotted event
// name, then key=value pairs. Values are written as given, with two
// exceptions that keep a line one line and its pairs its own: a value with a
// control character in it is written in quoted form, and so is a value that
// is not one plain word under a key the program named as carrying values
// from outside (see set_outside_keys). Callers never pass secrets.
//
//   log::warn("server.bad_envelope").kv("bytes", n).kv("err_line", line);
//
// The line is written when the builder goes out of scope. Where lines go is
// a process-wide sink: standard error until a program installs another.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorrin::log {

enum class Level : uint8_t { debug, info, warn, error };

std::string_view level_word(Level l);

// "YYYY-MM-DDTHH:MM:SSZ" of a time; times before 1970 give the epoch.
std::string timestamp_utc(std::chrono::system_clock::time_point t);
std::string timestamp_utc();

// Whether DEBUG lines are made at all.
bool debug_enabled();
void set_debug(bool on);

// Where finished lines (without "\n") go. The default writes each line and
// its newline to standard error under a lock. A sink must not throw; when it
// cannot keep a line it should hand it to write_stderr.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);
void reset_sink();
void write_line(std::string_view line);
void write_stderr(std::string_view line);

// How every line begins: `tag` as given (with its own trailing space), then
// a UTC time stamp when the event's name starts with `stamped_prefix` (never
// when that is empty). The program sets it at start-up; without it a line
// begins with its level.
struct LineStyle {
  std::string tag;
  std::string stamped_prefix;
};
void set_line_style(LineStyle style);

// The head of a line: tag, time stamp where the style asks (and `stamped`
// allows), level, event.
std::string line_head(Level level, std::string_view event, bool stamped = true);

// Marks a line that is written whatever debug_enabled() says: the desktop
// app writes every DEBUG line it makes, the engine only while its switch is on.
struct Unfiltered {};
// Marks a line that never carries the time stamp, whatever its event's name.
struct Unstamped {};

class Line {
 public:
  Line(Level level, std::string_view event) : on_(level != Level::debug || debug_enabled()) {
    if (on_) text_ = line_head(level, event);
  }
  Line(Level level, std::string_view event, Unfiltered) : on_(true), text_(line_head(level, event)) {}
  Line(Level level, std::string_view event, Unstamped) : on_(level != Level::debug || debug_enabled()) {
    if (on_) text_ = line_head(level, event, false);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() {
    if (on_) write_line(text_);
  }

  template <class V>
  Line& kv(std::string_view key, const V& v) {
    if (!on_) return *this;
    text_ += ' ';
    text_ += key;
    text_ += '=';
    append(key, v);
    return *this;
  }

  // Free text after the pairs written so far.
  Line& text(std::string_view t) {
    if (on_) text_ += t;
    return *this;
  }

 private:
  template <class V>
  void append(std::string_view key, const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
      text_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<V>) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      text_.append(buf, r.ptr);
    } else if constexpr (std::is_floating_point_v<V>) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      text_.append(buf, r.ptr);
    } else {
      append_text(key, std::string_view(v));
    }
  }

  void append_text(std::string_view key, std::string_view v);

  bool on_;
  std::string text_;
};

// A value written in quoted form: double quotes around it, and a backslash
// escape for '"', '\\', tab, carriage return, line feed and NUL; other
// ASCII control characters as \u{hex}. Other bytes are kept as they are.
std::string quoted(std::string_view value);

// The value as it is when it is one plain word (non-empty; no space, control
// character, '"', '\\' or '='), else in quoted form: for values from
// outside, which could otherwise pass for pairs or lines of their own.
std::string word(std::string_view value);

// Keys whose string values come from outside the program (client-given ids,
// versions, labels): their values are written as word() writes them. Set
// once at start-up, before lines are written from other threads.
void set_outside_keys(std::vector<std::string> keys);

// A value from outside on one line: each carriage return and line feed
// becomes a space.
std::string single_line(std::string_view value);

// Names already reported by a once-per-process notice. first() answers true
// for exactly one caller per name, whatever the threads. Names are few, so a
// list searched from the start is enough.
class OnceNames {
 public:
  bool first(std::string_view name);

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

inline Line debug(std::string_view event) { return Line(Level::debug, event); }
inline Line info(std::string_view event) { return Line(Level::info, event); }
inline Line warn(std::string_view event) { return Line(Level::warn, event); }
inline Line error(std::string_view event) { return Line(Level::error, event); }

}  // namespace quorrin::log
