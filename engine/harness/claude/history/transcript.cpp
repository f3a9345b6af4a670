/*
 * Reads a transcript line by line and gathers what the history needs from each JSON record.
 * transcript_read_lines hands complete lines to a callback; transcript_record_collect and
 * transcript_scan_cwd_branch each take one such line, parse it through record_fields and merge the
 * result into what earlier lines left. The order of lines matters, since some values keep the
 * first one seen and others the last. Parsing reuses one tape per thread, so field views are
 * copied into strings before the next line is parsed. The UTF-8 and date helpers work without
 * allocating.
 */
#include "engine/harness/claude/history/transcript.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/json/tape.h"
#include "base/os/os.h"

namespace quorrin::history {

// Needs i < s.size() and moves i on by at least one byte, so loops over malformed text still end.
// A stray byte, or a sequence cut off by the end of the text, is returned as a single byte's
// value. Bytes E2 82 AC give 0x02, then 0x82, then 0x20AC.
char32_t utf8_next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

namespace {

char32_t next_cp(std::string_view s, size_t& i) { return utf8_next(s, i); }

// The same eight keys that record_fields tests for; keep the two in step when a field is added.
const std::string_view kRecordKeys[] = {"cwd",    "gitBranch", "timestamp", "type",
                                        "aiTitle", "customTitle", "isMeta", "message"};

// The views come from the tape and the line, so they last only until the next parse on this
// thread.
struct Fields {
  std::optional<std::string_view> cwd, branch, timestamp, type, ai_title, custom_title, content;
  std::optional<bool> is_meta;
};

// Whether a text reads as a person's words: something before any tag.
bool prompt_like(std::string_view text) {
  std::string_view rest = trim_unicode_start(text);
  return !rest.empty() && rest.front() != '<';
}

// A message's content given as blocks (as a client sending stream-json
// writes it): the first text block that reads as a person's words. A
// message carrying a tool's result is no prompt at all.
std::optional<std::string_view> block_prompt(const json::Tape& tape, size_t array) {
  const auto& toks = tape.toks;
  std::optional<std::string_view> first;
  // A container token's x is the index just past its contents, and end_of skips a whole nested
  // value. Inside an object, keys and values alternate, so the next key is at end_of(m + 1).
  for (size_t b = array + 1, end = toks[array].x; b < end; b = tape.end_of(b)) {
    if (toks[b].k != json::Tk::object) continue;
    std::optional<std::string_view> type, text;
    for (size_t m = b + 1, mend = toks[b].x; m < mend; m = tape.end_of(m + 1)) {
      const std::string_view key = tape.str(toks[m]);
      if (toks[m + 1].k != json::Tk::string) continue;
      if (key == "type") type = tape.str(toks[m + 1]);
      else if (key == "text") text = tape.str(toks[m + 1]);
    }
    // The loop goes on after a prompt is found because a tool result in a later block still rules
    // out the whole message.
    if (type == "tool_result") return std::nullopt;
    if (!first && type == "text" && text && prompt_like(*text)) first = text;
  }
  return first;
}

// Parses one record line into its top-level fields of interest; false when
// the line is not a JSON object. A repeated key keeps its last value.
bool record_fields(std::string_view line, json::Tape& tape, Fields& f) {
  json::ParseOptions opts;
  opts.root_keys = kRecordKeys;
  if (!json::parse_tape_into(tape, line, opts)) return false;
  if (tape.toks.empty() || tape.toks[0].k != json::Tk::object) return false;
  const auto& toks = tape.toks;
  auto text_at = [&](size_t j) -> std::optional<std::string_view> {
    // A value of another type gives none, so a repeated key whose last value is not a string
    // clears the earlier one.
    if (toks[j].k != json::Tk::string) return std::nullopt;
    return tape.str(toks[j]);
  };
  for (size_t j = 1, end = toks[0].x; j < end;) {
    std::string_view key = tape.str(toks[j]);
    size_t v = j + 1;
    if (key == "cwd") f.cwd = text_at(v);
    else if (key == "gitBranch") f.branch = text_at(v);
    else if (key == "timestamp") f.timestamp = text_at(v);
    else if (key == "type") f.type = text_at(v);
    else if (key == "aiTitle") f.ai_title = text_at(v);
    else if (key == "customTitle") f.custom_title = text_at(v);
    else if (key == "isMeta") f.is_meta = toks[v].k == json::Tk::boolean ? std::optional<bool>(toks[v].x != 0) : std::nullopt;
    else if (key == "message") {
      // Cleared first so that a repeated message without usable content does not keep the earlier
      // message's text.
      f.content.reset();
      if (toks[v].k == json::Tk::object) {
        for (size_t m = v + 1, mend = toks[v].x; m < mend;) {
          if (tape.str(toks[m]) == "content")
            f.content = toks[m + 1].k == json::Tk::array ? block_prompt(tape, m + 1) : text_at(m + 1);
          m = tape.end_of(m + 1);
        }
      }
    }
    j = tape.end_of(v);
  }
  return true;
}

json::Tape& line_tape() {
  thread_local json::Tape tape;
  return tape;
}

}  // namespace

// Takes in the no-break spaces U+00A0 and U+202F, but not the zero width space U+200B.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t k = i;
    if (!unicode_space(next_cp(s, k))) break;
    i = k;
  }
  return s.substr(i);
}

std::string_view trim_unicode(std::string_view s) {
  s = trim_unicode_start(s);
  // From the end, one character at a time: a record line is not walked whole.
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character, since a space such as
    // U+3000 takes three bytes.
    size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    size_t i = k;
    if (!unicode_space(next_cp(s, i))) break;
    s = s.substr(0, k);
  }
  return s;
}

// Keeps at most n bytes without splitting a character: "aé" is three bytes, and a cut at 2 moves
// back to 1 and gives "a".
std::string_view utf8_cut(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a continuation byte, which is one per character in valid UTF-8.
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// Lines are passed without their newline, as views to be used only during the callback. A last
// line with no newline is not passed on: for "ab\ncd" the callback gets "ab", consumed is 3 and
// read is 5. A caller can thus start again at consumed once the line is complete. On a read error
// the counts are lost, but lines already handed over stay so.
std::expected<ReadResult, std::error_code> transcript_read_lines(int fd, const ProgressFn& progress,
                                                                 const LineFn& line) {
  os::Fd owned(fd);
  ReadResult r;
  std::string buf;
  bool skipping = false;
  std::unique_ptr<char[]> block(new char[kReadBlock]);  // left unzeroed: only what a read wrote is looked at
  uint64_t pos = 0;  // bytes from the start position
  for (;;) {
    ssize_t n = ::read(fd, block.get(), kReadBlock);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(os::errno_code());
    }
    if (n == 0) return r;
    std::string_view b(block.get(), static_cast<size_t>(n));
    while (!b.empty()) {
      size_t nl = b.find('\n');
      if (nl != std::string_view::npos && buf.empty() && !skipping) {
        // A whole line inside this read is handed over where it lies.
        line(b.substr(0, nl));
        pos += nl + 1;
        r.consumed = pos;
        if (progress) progress(nl + 1);
        r.read += nl + 1;
        b.remove_prefix(nl + 1);
        continue;
      }
      std::string_view piece = nl == std::string_view::npos ? b : b.substr(0, nl);
      if (!skipping) {
        // An overlong line is dropped and its memory released, and the rest is skipped up to its
        // newline. This bounds what the buffer can hold.
        if (buf.size() + piece.size() > kLineLimit) {
          buf.clear();
          buf.shrink_to_fit();
          skipping = true;
        } else {
          buf.append(piece);
        }
      }
      size_t handled = nl == std::string_view::npos ? b.size() : nl + 1;
      pos += handled;
      if (nl != std::string_view::npos) {
        if (skipping) {
          ++r.oversize;
        } else {
          line(buf);
        }
        // Moves past a skipped line too, so a later read from here does not meet it again.
        r.consumed = pos;
        buf.clear();
        skipping = false;
      }
      if (progress) progress(handled);
      r.read += handled;
      b.remove_prefix(handled);
    }
  }
}

void transcript_record_collect(FileEntry& e, std::string_view line) {
  Fields f;
  if (!record_fields(line, line_tape(), f)) return;
  // The first folder seen is kept, while branch and titles below take the latest one that is not
  // empty.
  if (!e.c && f.cwd && !f.cwd->empty()) e.c = std::string(*f.cwd);
  if (f.branch && !f.branch->empty()) e.b = std::string(*f.branch);
  if (f.timestamp) {
    if (auto t = transcript_timestamp_ms(*f.timestamp)) {
      // Earliest and latest are compared rather than taken from position, so records out of time
      // order still give the right range.
      if (!e.f || *t < *e.f) e.f = *t;
      if (!e.l || *t > *e.l) e.l = *t;
    }
  }
  if (!f.type) return;
  if (*f.type == "ai-title") {
    if (f.ai_title && !f.ai_title->empty()) e.a = std::string(*f.ai_title);
  } else if (*f.type == "custom-title") {
    if (f.custom_title && !f.custom_title->empty()) e.r = std::string(*f.custom_title);
  } else if (*f.type == "user") {
    // A record without isMeta, or with one that is not a boolean, counts as an ordinary message.
    // Its folder, branch and time have been taken by now either way.
    if (f.is_meta == true) return;
    if (!f.content || !prompt_like(*f.content)) return;
    e.p.emplace_back(utf8_cut(*f.content, kPromptCut));
  }
}

// Follows the same first-folder, last-branch rule as transcript_record_collect; the caller keeps
// both values between lines.
void transcript_scan_cwd_branch(std::optional<std::string>& cwd, std::optional<std::string>& branch,
                                std::string_view line) {
  Fields f;
  if (!record_fields(line, line_tape(), f)) return;
  if (!cwd && f.cwd && !f.cwd->empty()) cwd = std::string(*f.cwd);
  if (f.branch && !f.branch->empty()) branch = std::string(*f.branch);
}

std::optional<uint64_t> parse_decimal_span(std::string_view s, size_t start, size_t end) {
  // Refuses a span past the end of the text, so callers may pass offsets without checking the
  // length first.
  if (end > s.size() || start > end) return std::nullopt;
  auto boundary = [&](size_t i) { return i == s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80; };
  if (!boundary(start) || !boundary(end)) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = start; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down and yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> transcript_timestamp_ms(std::string_view s) {
  const size_t n = s.size();
  // The length test comes first because the fixed positions up to 18 are read without further
  // checks.
  if (n < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T' && s[10] != 't')) return std::nullopt;
  if (s[13] != ':' || s[16] != ':') return std::nullopt;
  // Every field here lies between ASCII separators (or the end of the
  // text), so a span of digits is always whole characters: the digits are
  // read without parse_decimal_span's character-boundary checks, with the
  // same outcome (a byte that is no digit refuses the stamp).
  auto digits = [&s](size_t start, size_t end) -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (size_t i = start; i < end; ++i) {
      const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 7), day = digits(8, 10);
  auto hour = digits(11, 13), minute = digits(14, 16), second = digits(17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is accepted for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  size_t z = 19;
  int64_t ms = 0;
  if (z < n && s[z] == '.') {
    ++z;
    int digits = 0;
    while (z < n && s[z] >= '0' && s[z] <= '9') {
      // Digits past the third are read but dropped, not rounded: ".123456" gives 123, and ".5" is
      // padded to 500 below.
      if (digits < 3) ms = ms * 10 + (s[z] - '0');
      ++digits;
      ++z;
    }
    for (int k = digits; k < 3; ++k) ms *= 10;
    if (digits == 0) ms = 0;
  }
  // A stamp without a zone is taken as UTC, the same as one ending in Z.
  int64_t offset_min = 0;
  if (z < n) {
    char c = s[z];
    if (c == 'Z' || c == 'z') {
    } else if (c == '+' || c == '-') {
      // Hours and minutes are both needed: "+02" alone fails because the minute span runs past the
      // end.
      auto h = parse_decimal_span(s, z + 1, z + 3), m = parse_decimal_span(s, z + 4, z + 6);
      if (!h || !m) return std::nullopt;
      offset_min = static_cast<int64_t>(*h * 60 + *m) * (c == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  int64_t days = days_from_civil(static_cast<int64_t>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 is 7200 - 120 * 60, which
  // gives 0.
  int64_t secs = days * 86400 + static_cast<int64_t>(*hour * 3600 + *minute * 60 + *second) - offset_min * 60;
  return secs * 1000 + ms;
}

}  // namespace quorrin::history
