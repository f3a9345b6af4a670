/*
 * Locates, reads and follows a session's journal, a file with one JSON record per line, and
 * converts record times between text and microseconds since 1970. The path is computed from the
 * time inside the session id, so no folder has to be listed. A full scan passes each line through
 * the line rules, then a substring filter, then the parser, and each stage can drop it before the
 * next does its work. Following a journal keeps its path and offset in the caller's
 * MuseJournalTail and hands out only text that ends in a newline. File errors come back as an end
 * code or an empty string.
 */
#include "engine/harness/muse/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parser.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
#include <system_error>

#include "base/crypto/crypto.h"
#include "base/os/os.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/text/digits.h"

namespace quorrin::muse {

// An override wins even when it is empty: an empty XDG_DATA_HOME hides the inherited one, and
// muse_data_dir then goes on to HOME. An inherited value that is not valid UTF-8 is left out.
MuseChildEnv muse_child_env(const std::map<std::string, std::string>& overrides) {
  MuseChildEnv env;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (auto it = overrides.find(name); it != overrides.end()) {
      env[name] = it->second;
    } else if (const char* v = std::getenv(name); v && text::utf8_valid(v)) {
      env[name] = v;
    }
  }
  return env;
}

std::optional<std::filesystem::path> muse_data_dir(const MuseChildEnv& env) {
  if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / "muse";
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty())
    return std::filesystem::path(it->second) / ".local/share/muse";
  return std::nullopt;
}

namespace {

// Takes days since 1970-01-01, negative ones included: 19723 gives "2024/01/01" and -1 gives
// "1969/12/31".
std::string day_folder(int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

// Reads the first 12 hex digits as milliseconds since 1970, the layout of a version 7 UUID: an id
// starting "018cc251-f400" gives 1704067200000, the start of 2024-01-01 UTC. The version digit is
// not checked. An accepted id holds only hex digits and hyphens, so it adds exactly one folder
// level in muse_session_path.
std::optional<uint64_t> muse_session_id_time(std::string_view id) {
  if (id.size() != 36) return std::nullopt;
  uint64_t ms = 0;
  int digits = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (id[i] != '-') return std::nullopt;
      continue;
    }
    int v = text::hex_value(id[i]);
    if (v < 0) return std::nullopt;
    // Digits after the twelfth are only checked to be hex. Twelve digits are 48 bits, so ms cannot
    // overflow.
    if (digits < 12) ms = ms * 16 + static_cast<uint64_t>(v);
    ++digits;
  }
  return ms;
}

std::optional<std::vector<std::filesystem::path>> muse_session_path(std::string_view session_id) {
  auto ms = muse_session_id_time(session_id);
  if (!ms) return std::nullopt;
  std::vector<std::filesystem::path> out;
  const int64_t day = static_cast<int64_t>(*ms / 86'400'000);
  // The id's UTC day comes first, being the likeliest; its neighbours cover a folder named by a
  // date up to one day off, as a local date can be.
  for (int64_t d : {day, day - 1, day + 1})
    out.push_back(std::filesystem::path("sessions") / day_folder(d) / std::string(session_id) / "session.jsonl");
  return out;
}

std::vector<std::filesystem::path> muse_journal_candidates(const std::filesystem::path& data_dir,
                                                           std::string_view session_id) {
  std::vector<std::filesystem::path> out;
  if (auto rel = muse_session_path(session_id))
    for (auto& p : *rel) out.push_back(data_dir / p);
  return out;
}

std::optional<std::filesystem::path> muse_journal_find(const std::filesystem::path& data_dir,
                                                       std::string_view session_id) {
  for (auto& p : muse_journal_candidates(data_dir, session_id)) {
    // With the error code overload, a missing or unreachable path just moves on to the next
    // candidate instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// Builds 6 bytes of time, most significant first, and 10 random bytes, so ids of different
// milliseconds sort by time as text. For times below 2^48, muse_session_id_time gives unix_ms
// back.
std::string uuid_v7(uint64_t unix_ms) {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(std::span<uint8_t>(b.data() + 6, 10));
  // The shifts run from 40 down to 0; bits above the 48th are dropped.
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  // The version and variant bits overwrite random ones: the high half of byte 6 becomes 7, and the
  // top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b.
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
  std::string hex = crypto::hex_lower(std::span<const uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- reading

namespace {

// A signal that interrupts the call before any data arrives is not an error, so the read is
// repeated. A result shorter than n is passed on, and callers loop.
ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t pread_some(int fd, char* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

std::string_view journal_read_end_name(JournalReadEnd e) {
  switch (e) {
    case JournalReadEnd::done: return "done";
    case JournalReadEnd::no_journal: return "no_journal";
    case JournalReadEnd::open_failed: return "open_failed";
    case JournalReadEnd::stat_failed: return "stat_failed";
    case JournalReadEnd::too_large: return "too_large";
    case JournalReadEnd::read_error: return "read_error";
    case JournalReadEnd::bad_utf8: return "bad_utf8";
  }
  return "?";
}

JournalReadEnd muse_journal_read_lines(const std::filesystem::path& journal, const JournalLineRules& rules,
                                       const std::function<void(std::string_view line)>& on_line) {
  // The views given to on_line point into buffers reused for later lines, so a callback must copy
  // what it wants to keep.
  os::Fd f(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return JournalReadEnd::open_failed;
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) return JournalReadEnd::stat_failed;
  // A folder or a device has no size to judge; only a journal file is read.
  if (!S_ISREG(sb.st_mode)) return JournalReadEnd::open_failed;
  if (static_cast<uint64_t>(sb.st_size) > kJournalReadLimit) return JournalReadEnd::too_large;

  std::string fixed;  // a replacement-decoded line
  // Hands one line out under the rules; false ends the reading.
  auto emit = [&](std::string_view line) {
    // Done before the UTF-8 check, and for one trailing '\r' at most.
    if (rules.strip_cr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::utf8_valid(line)) {
      // A bad line ends the whole read, is dropped alone, or goes out as a repaired copy. Only the
      // first of these leads to bad_utf8.
      switch (rules.utf8) {
        case JournalUtf8::stop: return false;
        case JournalUtf8::skip: return true;
        case JournalUtf8::replace:
          fixed = text::utf8_lossy(line);
          on_line(fixed);
          return true;
      }
    }
    on_line(line);
    return true;
  };

  // No larger than the file needs (most journals are small), never zeroed.
  const size_t buf_size = static_cast<size_t>(std::min<uint64_t>(kJournalReadBuffer, static_cast<uint64_t>(sb.st_size) + 1));
  // Page-aligned: the kernel's copy into a buffer that is not runs at a
  // fraction of its speed on some processors.
  std::unique_ptr<char, decltype(&std::free)> buf_mem(
      static_cast<char*>(std::aligned_alloc(4096, (buf_size + 4095) / 4096 * 4096)), &std::free);
  if (!buf_mem) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment, so 5000 bytes are allocated as 8192; the span
  // keeps to the size asked for.
  std::span<char> buf(buf_mem.get(), buf_size);
  std::string partial;  // a line that runs past the buffer
  // The file may grow while it is read (the harness appends); a scan sees a
  // prefix of it, never more than the limit.
  uint64_t total = 0;
  while (total < kJournalReadLimit) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size(), kJournalReadLimit - total));
    ssize_t n = read_some(f.get(), buf.data(), room);
    if (n < 0) return JournalReadEnd::read_error;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        // The start of a line waits here for the next read: "ab\ncd" followed by "ef\n" gives "ab"
        // and then "cdef".
        partial.append(p, end);
        break;
      }
      bool go;
      // A line that lies wholly in the buffer is handed out without a copy.
      if (partial.empty()) {
        go = emit(std::string_view(p, static_cast<size_t>(nl - p)));
      } else {
        partial.append(p, nl);
        go = emit(partial);
        partial.clear();
      }
      if (!go) return JournalReadEnd::bad_utf8;
      p = nl + 1;
    }
  }
  // A last line without a newline is handed out too, unlike in muse_journal_tail_read. It may be
  // half a record if the writer is in the middle of an append or the limit cut it off.
  if (!partial.empty() && !emit(partial)) return JournalReadEnd::bad_utf8;
  return JournalReadEnd::done;
}

// A plain substring test that saves parsing most unwanted lines. A marker can also turn up inside
// some text value, so a callback still has to check the record's fields. An empty markers_any asks
// for nothing.
bool journal_line_wanted(std::string_view line, const JournalScanRules& rules) {
  for (auto& m : rules.markers_all)
    if (line.find(m) == std::string_view::npos) return false;
  if (rules.markers_any.empty()) return true;
  for (auto& m : rules.markers_any)
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

JournalReadEnd muse_journal_scan_file(const std::filesystem::path& journal, const JournalScanRules& rules,
                                      const JournalRecordFn& on_record) {
  // One parser for the whole scan: its buffers are reused line after line.
  boost::json::parser parser;
  JournalLineRules lr{rules.utf8, rules.strip_cr};
  return muse_journal_read_lines(journal, lr, [&](std::string_view line) {
    if (!journal_line_wanted(line, rules)) return;
    // Clears what the previous line left behind, including the state after a failed parse.
    parser.reset();
    boost::system::error_code ec;
    // The text must be one complete JSON value, so a half-written last line sets the error and is
    // skipped, as is any other malformed line.
    parser.write(line.data(), line.size(), ec);
    if (ec) return;
    boost::json::value v = parser.release();
    // The record lives only until the callback returns.
    if (auto* o = v.if_object()) on_record(line, *o);
  });
}

JournalReadEnd muse_journal_scan(const std::filesystem::path& data_dir, std::string_view session_id,
                                 const JournalScanRules& rules, const JournalRecordFn& on_record) {
  auto path = muse_journal_find(data_dir, session_id);
  if (!path) return JournalReadEnd::no_journal;
  return muse_journal_scan_file(*path, rules, on_record);
}

// Returns the complete lines added since the last call, or an empty string if there are none. The
// path is looked up until it is found and then kept, so a journal that does not exist yet is
// simply tried again.
std::string muse_journal_tail_read(MuseJournalTail& t) {
  if (!t.path) {
    t.path = muse_journal_find(t.data_dir, t.session_id);
    if (!t.path) return {};
  } else {
    // Most calls (one per notification of the harness) find nothing new:
    // one look at the size answers them without opening the file.
    struct stat pre {};
    if (::stat(t.path->c_str(), &pre) == 0 && static_cast<uint64_t>(pre.st_size) == t.offset) return {};
  }
  os::Fd f(::open(t.path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return {};
  struct stat sb {};
  if (::fstat(f.get(), &sb) != 0) {
    t.offset = 0;
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  if (size < t.offset) {
    // Replaced or cut: what is there now was never ours to hand out again.
    t.offset = size;
    return {};
  }
  if (size == t.offset) return {};
  // One call reads at most one chunk, so more may be waiting after a call that returned text.
  const uint64_t want = std::min(size - t.offset, kJournalTailChunk);
  std::string out(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread_some(f.get(), out.data() + got, want - got, static_cast<off_t>(t.offset + got));
    // The offset has not moved, so the next call reads the same range again.
    if (n < 0) return {};
    if (n == 0) break;  // cut while we read: the next call sees the new size
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  auto nl = out.rfind('\n');
  // Only text up to the last newline is taken. With offset 100 and {"a":1}\n{"b read, the first 8
  // bytes are returned and the offset becomes 108; the unfinished rest is read again next time.
  if (nl != std::string::npos) {
    out.resize(nl + 1);
    t.offset += nl + 1;
    return out;
  }
  // A full chunk without a newline would be read again forever, so it is skipped, and the rest of
  // that long line later comes out starting mid-record. Anything shorter is a line still being
  // written, and the offset stays.
  if (size - t.offset >= kJournalTailChunk) t.offset += kJournalTailChunk;
  return {};
}

// ---- record times

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (months March-based
// inside 400-year eras); takes out-of-range months and days as they come.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the year before, which puts the leap day at the very
  // end of a year.
  y -= m <= 2;
  // Rounds down for negative years as well, so that yoe is always 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The 153 formula gives the days before a month counted from March: 0 for March, 31 for April,
  // 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the parts are era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; without this the last days of a year could
  // fall into the next one. For day 0, doe is 135080, which gives yoe 369 and, below, doy 306:
  // January 1 of 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// A fixed-width field: digits with at most one "+" in front.
std::optional<int64_t> field(std::string_view s) {
  // The bound makes sure the value fits the signed type it is cast to.
  auto v = text::decimal_value(s, INT64_MAX);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

std::string muse_time_text(uint64_t micros) {
  constexpr uint64_t kDay = 86'400'000'000ULL;
  const int64_t days = static_cast<int64_t>(micros / kDay);
  const uint64_t rest = micros % kDay;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const uint64_t secs = rest / 1'000'000;
  const auto hour = static_cast<unsigned>(secs / 3600), minute = static_cast<unsigned>(secs / 60 % 60),
             second = static_cast<unsigned>(secs % 60), fraction = static_cast<unsigned>(rest % 1'000'000);
  // The count of microseconds reaches far past year 9999, where the four-place field below would
  // lose the leading digits.
  if (y > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ", static_cast<long long>(y), m, d, hour,
                  minute, second, fraction);
    return buf;
  }
  // Every transcript item carries one: written by hand, a formatted print
  // costs more than the rest of the item.
  std::string out(27, '\0');
  char* o = out.data();
  // Fills the field from its last digit backwards, padding with zeros, then moves the cursor past
  // it: put(7, 2) writes "07".
  auto put = [&o](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      o[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    o += width;
  };
  put(static_cast<unsigned>(y), 4);
  *o++ = '-';
  put(m, 2);
  *o++ = '-';
  put(d, 2);
  *o++ = 'T';
  put(hour, 2);
  *o++ = ':';
  put(minute, 2);
  *o++ = ':';
  put(second, 2);
  *o++ = '.';
  put(fraction, 6);
  *o = 'Z';
  return out;
}

std::optional<uint64_t> muse_time_parse(std::string_view s) {
  // The minimum length makes every fixed position up to s[19] readable, so it has to be tested
  // first.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = field(s.substr(0, 4)), month = field(s.substr(5, 2)), day = field(s.substr(8, 2));
  auto hour = field(s.substr(11, 2)), minute = field(s.substr(14, 2)), second = field(s.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  uint64_t fraction = 0;
  size_t zone = 19;
  if (s[19] == '.') {
    size_t i = 20;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the sixth are read but dropped, and missing ones are filled with zeros below:
      // ".5" is 500000 and ".1234567" is 123456.
      if (digits < 6) {
        fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        ++digits;
      }
      ++i;
    }
    for (; digits < 6; ++digits) fraction *= 10;
    zone = i;
  }
  auto z = s.substr(zone);
  // Only UTC is accepted. A time with another offset counts as unreadable, so
  // muse_merge_commentary treats its item as having no time.
  if (z != "Z" && z != "+00:00") return std::nullopt;
  // Month and day ranges are not checked, and excess days run on: 2024-02-30 reads as March 1.
  const int64_t secs = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second;
  // Times before 1970 have no unsigned value.
  if (secs < 0) return std::nullopt;
  const uint64_t u = static_cast<uint64_t>(secs);
  // Tested before multiplying, so neither the product nor the added fraction can wrap around.
  if (u > (UINT64_MAX - fraction) / 1'000'000) return std::nullopt;
  return u * 1'000'000 + fraction;
}

}  // namespace quorrin::muse
