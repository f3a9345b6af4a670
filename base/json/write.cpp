#include "base/json/write.h"

namespace quorrin::json {

namespace {

// Bytes a number's text may hold.
bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Keeps what write_f64 writes, which is never long.
struct SmallSink {
  char buf[64];
  size_t n = 0;
  void put(char c) {
    if (n < sizeof buf) buf[n++] = c;
  }
  void append(const char* p, size_t k) {
    size_t room = sizeof buf - n;
    std::memcpy(buf + n, p, std::min(k, room));
    n += std::min(k, room);
  }
  std::string_view view() const { return {buf, n}; }
};

// Whether a number's text is what the writer writes for the number the
// reader makes of it: an integer that fits 64 bits as it stands ("-0" is a
// double), any other number as the shortest form of its correctly rounded
// double.
bool number_as_written(std::string_view n) {
  const char* b = n.data();
  const char* e = b + n.size();
  if (n.find_first_of(".eE") == std::string_view::npos) {
    if (n == "-0") return false;
    if (n.front() == '-') {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return true;
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) return true;
    }
  }
  double d;
  auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e) return false;
  SmallSink s;
  write_f64(s, d);
  return s.view() == n;
}

// The string whose opening quote is at `p`, moved past: whether its escapes
// are those write_string writes (quote, backslash, \b \t \n \f \r, and
// \u00xx in lowercase for the other control characters), every other byte
// standing as it is.
bool string_as_written(const char*& p, const char* end) {
  ++p;
  for (;;) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (detail::word_needs_escape(w)) break;
      p += 8;
    }
    while (p < end && detail::escape_table[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p >= end) return false;
    const char c = *p;
    if (c == '"') {
      ++p;
      return true;
    }
    if (c != '\\' || end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r': p += 2; continue;
      case 'u': {
        if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
        const char h = p[5];
        unsigned low;
        if (h >= '0' && h <= '9') low = static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') low = static_cast<unsigned>(h - 'a' + 10);
        else return false;
        // \b and its kind are written short.
        if (detail::escape_table[(p[4] - '0') * 16 + low] != 'u') return false;
        p += 6;
        continue;
      }
      default: return false;  // "\/" and every \u past U+001F are written as the character
    }
  }
}

bool literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
  p += word.size();
  return true;
}

}  // namespace

bool is_compact_form(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;
  while (p < end) {
    switch (*p) {
      case '{':
      case '}':
      case '[':
      case ']':
      case ':':
      case ',': ++p; break;
      case '"':
        if (!string_as_written(p, end)) return false;
        break;
      case 't':
        if (!literal(p, end, "true")) return false;
        break;
      case 'f':
        if (!literal(p, end, "false")) return false;
        break;
      case 'n':
        if (!literal(p, end, "null")) return false;
        break;
      default: {
        if (*p != '-' && (*p < '0' || *p > '9')) return false;  // white space, or not JSON
        const char* q = p;
        while (q < end && number_byte(*q)) ++q;
        if (!number_as_written(std::string_view(p, static_cast<size_t>(q - p)))) return false;
        p = q;
      }
    }
  }
  return true;
}

}  // namespace quorrin::json
