/*
 * Converts between microseconds since 1970 and UTC text, and reads session journals line by line
 * in two ways. The tail reader returns the complete lines added since its last call and keeps its
 * position in the caller's MuseJournalTail. The scan goes through a whole journal once and hands
 * over each line that scan_rule_record accepts, together with its parsed object. Both find the
 * file through muse_journal_find, and a journal that is absent or can't be opened yields nothing
 * instead of an error.
 */
#include "engine/harness/muse/scan_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "engine/harness/muse/journal.h"
#include "engine/harness/muse/scans.h"

namespace quorrin::muse {

// Splits the value into whole days, the seconds of the day and the microseconds. For
// 1700000000000000 that is day 19675, second 80000 and fraction 0, giving
// 2023-11-14T22:13:20.000000Z.
std::string muse_time_text(uint64_t us) {
  uint64_t secs = us / 1'000'000, frac = us % 1'000'000;
  int64_t days = static_cast<int64_t>(secs / 86400);
  uint64_t rem = secs % 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%06uZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rem / 3600),
                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60), static_cast<unsigned>(frac));
  return buf;
}

std::optional<uint64_t> muse_time_parse(std::string_view t) {
  // At least 20 characters, so t[19] below can be read: the shortest form is
  // "1970-01-01T00:00:00Z".
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto num = [&](size_t a, size_t b) -> std::optional<int64_t> {
    if (t[a] == '+') ++a;
    if (a >= b) return std::nullopt;
    int64_t v = 0;
    for (size_t i = a; i < b; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 7), d = num(8, 10), h = num(11, 13), mi = num(14, 16), s = num(17, 19);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  uint64_t frac = 0;
  size_t z = 19;
  if (t[19] == '.') {
    size_t i = 20;
    int digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Six digits are kept and later ones are skipped without rounding. Shorter fractions are
      // filled up with zeros, so ".5" becomes 500000 and ".1234567" becomes 123456.
      if (digits < 6) frac = frac * 10 + static_cast<uint64_t>(t[i] - '0'), ++digits;
      ++i;
    }
    while (digits < 6) frac *= 10, ++digits;
    z = i;
  }
  std::string_view zone = t.substr(z);
  if (zone != "Z" && zone != "+00:00") return std::nullopt;
  // Counts years from March, so that a leap day falls at the end of a year. For 1970-01-01, yy is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
  int64_t yy = *y - (*mo <= 2);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t mp = (*mo + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s;
  // The result is unsigned, so times before 1970 have no value.
  if (secs < 0) return std::nullopt;
  return static_cast<uint64_t>(secs) * 1000000 + frac;
}

std::string muse_journal_tail_read(MuseJournalTail& t) {
  // Looked up until it is found, then kept for later calls.
  if (!t.path) t.path = muse_journal_find(t.data_dir, t.session_id);
  if (!t.path) return {};
  int fd = ::open(t.path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    t.offset = 0;
    ::close(fd);
    return {};
  }
  uint64_t size = static_cast<uint64_t>(sb.st_size);
  // Nothing new, or the file has shrunk. Reading then goes on from its present end.
  if (size <= t.offset) {
    t.offset = size;
    ::close(fd);
    return {};
  }
  uint64_t want = std::min<uint64_t>(size - t.offset, 8388608);
  std::string buf(want, '\0');
  ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(t.offset));
  ::close(fd);
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  size_t nl = buf.rfind('\n');
  if (nl == std::string::npos) {
    // A full 8 MiB window without a newline is skipped, or later calls would read the same bytes
    // for good. With less than that the line is still being written, and the offset stays until
    // its newline arrives.
    if (size - t.offset > 8388607) t.offset += 8388608;
    return {};
  }
  // Cuts off an unfinished last line. The offset stops right after the last newline, so the next
  // call reads that line from its start.
  buf.resize(nl + 1);
  t.offset += nl + 1;
  return buf;
}

void muse_journal_scan(const std::filesystem::path& data_dir, std::string_view session_id, const ScanRule& rule,
                       const std::function<void(std::string_view, const boost::json::object&)>& on_record) {
  auto path = muse_journal_find(data_dir, session_id);
  if (!path) return;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat sb {};
  // A journal above 64 MiB isn't scanned at all; the caller sees no records.
  if (::fstat(fd, &sb) != 0 || sb.st_size > 67108864) {
    ::close(fd);
    return;
  }
  // Holds the start of a line that runs over the end of a read. Lines lying within one buffer are
  // passed on without a copy, so the view given to `on_record` is valid during that call only.
  std::string carry;
  char buf[8192];
  auto line = [&](std::string_view l) {
    if (auto r = scan_rule_record(rule, l)) on_record(l, *r);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = chunk.find('\n')) != std::string_view::npos) {
      if (carry.empty()) {
        line(chunk.substr(0, pos));
      } else {
        carry.append(chunk.substr(0, pos));
        line(carry);
        carry.clear();
      }
      chunk.remove_prefix(pos + 1);
    }
    carry.append(chunk);
  }
  // The last line may lack its newline; unlike the tail reader, the scan still takes it.
  if (!carry.empty()) line(carry);
  ::close(fd);
}

}  // namespace quorrin::muse
