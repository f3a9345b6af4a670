/*
 * Builds log lines and hands each finished one to a single process-wide destination. A Line takes
 * its beginning from line_head, collects pairs in its own string and passes the text to write_line
 * when it is destroyed; write_line then calls the installed sink or falls back to write_stderr.
 * The debug switch and the current style are atomics, so reading them takes no lock, while the
 * sink pointer is copied under a mutex. The list of outside keys has no lock, so it has to be in
 * place before other threads write string values.
 */
#include "base/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

namespace quorrin::log {

namespace {

std::atomic<bool> g_debug{false};
std::mutex g_sink_mu;
std::shared_ptr<const Sink> g_sink;  // none: standard error
std::mutex g_stderr_mu;
// Read on every line, so it is one atomic load. Styles once set are kept
// for the life of the process, never destroyed, not even at exit: a thread
// still running then may be writing a line with one (a program sets one or two).
std::atomic<const LineStyle*> g_style{nullptr};
std::mutex g_styles_mu;
std::vector<std::unique_ptr<const LineStyle>>& kept_styles() {
  static auto* v = new std::vector<std::unique_ptr<const LineStyle>>();
  return *v;
}

}  // namespace

std::string_view level_word(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string timestamp_utc(std::chrono::system_clock::time_point t) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (s < 0) s = 0;
  int64_t days = s / 86400;
  int64_t sod = s - days * 86400;
  // Days to civil date, March-based years in 400-year eras.
  int64_t z = days + 719468;
  // For 1709251199 s, days is 19782 and sod 86399; z = 739250 then gives era 5, doe 8765, yoe 23,
  // doy 365 and mp 11, so d is 29 and m is 2: 2024-02-29.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February still carry the previous year's
  // number until this step.
  if (m <= 2) ++y;
  char buf[40];
  // Right for 0 to 99 only; a larger value would put a non-digit in the first place.
  auto two = [](char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::string year = std::to_string(y);
  while (year.size() < 4) year.insert(year.begin(), '0');
  std::string out = year;
  char* p = buf;
  *p++ = '-';
  two(p, m), p += 2;
  *p++ = '-';
  two(p, d), p += 2;
  *p++ = 'T';
  two(p, sod / 3600), p += 2;
  *p++ = ':';
  two(p, sod / 60 % 60), p += 2;
  *p++ = ':';
  two(p, sod % 60), p += 2;
  *p++ = 'Z';
  out.append(buf, p);
  return out;
}

std::string timestamp_utc() { return timestamp_utc(std::chrono::system_clock::now()); }

bool debug_enabled() { return g_debug.load(std::memory_order_relaxed); }
void set_debug(bool on) { g_debug.store(on, std::memory_order_relaxed); }

void set_sink(Sink sink) {
  std::lock_guard lk(g_sink_mu);
  // An empty function becomes a null pointer, which write_line takes as standard error; reset_sink
  // relies on this.
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void reset_sink() { set_sink(nullptr); }

void write_stderr(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lk(g_stderr_mu);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    // The kernel may take only part of the buffer, so the loop goes on from where it stopped. The
    // lock is held across all the parts, which keeps lines from different threads from mixing.
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it; the caller goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void write_line(std::string_view line) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lk(g_sink_mu);
    // Only the pointer is copied under the lock. The sink runs outside it, so it may itself log or
    // replace the sink without deadlock, and the copy keeps it alive meanwhile. In return, several
    // threads can be inside one sink at once, and a replaced sink may still be finishing a line.
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    write_stderr(line);
  }
}

void set_line_style(LineStyle style) {
  auto p = std::make_unique<const LineStyle>(std::move(style));
  std::lock_guard lk(g_styles_mu);
  // The release store pairs with the acquire load in line_head, so a thread that sees the pointer
  // also sees the finished strings behind it.
  g_style.store(p.get(), std::memory_order_release);
  kept_styles().push_back(std::move(p));
}

std::string line_head(Level level, std::string_view event, bool stamped) {
  std::string s;
  s.reserve(96);
  if (const LineStyle* st = g_style.load(std::memory_order_acquire)) {
    s += st->tag;
    if (stamped && !st->stamped_prefix.empty() && event.starts_with(st->stamped_prefix)) {
      s += timestamp_utc();
      s += ' ';
    }
  }
  s += level_word(level);
  s += ' ';
  s += event;
  return s;
}

std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

namespace {

enum class Form { plain, spaced, control };

Form form_of(std::string_view v) {
  // An empty value counts as spaced, so that word() shows it as "" and not as nothing. A control
  // character outranks everything found before it and ends the scan.
  Form f = v.empty() ? Form::spaced : Form::plain;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Form::control;
    if (c == ' ' || c == '"' || c == '\\' || c == '=') f = Form::spaced;
  }
  return f;
}

std::vector<std::string> g_outside_keys;

}  // namespace

std::string word(std::string_view value) {
  return form_of(value) == Form::plain ? std::string(value) : quoted(value);
}

void set_outside_keys(std::vector<std::string> keys) { g_outside_keys = std::move(keys); }

void Line::append_text(std::string_view key, std::string_view v) {
  Form f = form_of(v);
  // Under an outside key, a value such as a pid=7 is quoted, since it would otherwise read as a
  // second pair; under any other key it is written bare.
  bool outside = f == Form::spaced &&
                 std::find(g_outside_keys.begin(), g_outside_keys.end(), key) != g_outside_keys.end();
  if (f == Form::control || outside) {
    text_ += quoted(v);
  } else {
    text_ += v;
  }
}

std::string single_line(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool OnceNames::first(std::string_view name) {
  std::lock_guard lk(mu_);
  // The search and the insertion share one lock; were it released between them, two threads could
  // both be told they are first.
  for (const auto& n : names_) {
    if (n == name) return false;
  }
  names_.emplace_back(name);
  return true;
}

}  // namespace quorrin::log
