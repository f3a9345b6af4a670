/*
 * Turns the kind and operands of a failed read into fixed message text, and lays out doubles as
 * decimal text. The makers for faults of type and value run the found operand through found_words,
 * which quotes strings and sends doubles to format_double. Four makers take a position at once;
 * the others leave it unset for at or set_pos, and text() joins it to the message only on request.
 */
#include "base/json/error.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorrin::json {

namespace {

// A string as the error texts quote it: double quotes, with quote, backslash
// and control characters escaped.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  // The byte is unsigned so that UTF-8 bytes from 0x80 up are not negative, fail the test below
  // 0x20 and pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string found_words(const Found& f) {
  std::string out;
  switch (f.kind) {
    case Found::Kind::null: return "null";
    case Found::Kind::boolean: return f.b ? "boolean `true`" : "boolean `false`";
    case Found::Kind::u64: return "integer `" + std::to_string(f.u) + "`";
    case Found::Kind::i64: return "integer `" + std::to_string(f.i) + "`";
    case Found::Kind::f64: return "floating point `" + format_double(f.d) + "`";
    case Found::Kind::string:
      out = "string ";
      append_quoted(out, f.s);
      return out;
    case Found::Kind::array: return "sequence";
    case Found::Kind::object: return "map";
  }
  // Reached only if kind holds no listed value.
  return out;
}

}  // namespace

std::string Error::text() const {
  if (!pos_) return text_;
  return text_ + " at line " + std::to_string(pos_->line) + " column " + std::to_string(pos_->column);
}

Error Error::syntax(std::string_view what, Pos p) { return Error(ErrorKind::syntax, std::string(what), p); }
Error Error::eof(std::string_view what, Pos p) { return Error(ErrorKind::eof, std::string(what), p); }
Error Error::recursion(Pos p) { return Error(ErrorKind::recursion, "recursion limit exceeded", p); }
Error Error::trailing(Pos p) { return Error(ErrorKind::trailing, "trailing characters", p); }

Error Error::missing_field(std::string_view key) {
  return Error(ErrorKind::missing_field, "missing field `" + std::string(key) + "`");
}

Error Error::duplicate_field(std::string_view key) {
  return Error(ErrorKind::duplicate_field, "duplicate field `" + std::string(key) + "`");
}

Error Error::unknown_variant(std::string_view word, const std::string_view* words, size_t count) {
  std::string t = "unknown variant `" + std::string(word) + "`, expected ";
  // An empty table would otherwise end the message in a bare "one of ".
  if (count == 0) {
    t += "no variants";
  } else {
    t += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) t += ", ";
      t += '`';
      t += words[i];
      t += '`';
    }
  }
  return Error(ErrorKind::unknown_variant, std::move(t));
}

Error Error::invalid_type(const Found& found, std::string_view expected) {
  return Error(ErrorKind::invalid_type, "invalid type: " + found_words(found) + ", expected " + std::string(expected));
}

Error Error::invalid_value(const Found& found, std::string_view expected) {
  return Error(ErrorKind::invalid_value, "invalid value: " + found_words(found) + ", expected " + std::string(expected));
}

Error Error::invalid_length(uint64_t count, std::string_view expected) {
  return Error(ErrorKind::invalid_length, "invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

Error Error::custom(std::string_view text) { return Error(ErrorKind::custom, std::string(text)); }

std::string length_text(std::string_view type_word, size_t fields) {
  // Only exactly one is singular: zero gives "0 elements".
  return std::string(type_word) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string length_text_in_sequence(size_t fields) {
  return std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
}

std::string format_double(double d) {
  // Infinity and NaN have no digits and exponent for the steps below to take apart.
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits, then laid out as: plain decimal with ".0"
  // for whole numbers below 1e16, plain decimals down to 1e-5, and
  // exponent form ("1e21", "1.5e-7") beyond.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  std::string out;
  // Zero keeps its sign here too: -0.0 comes out as "-0.0".
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // std::from_chars takes a minus sign but no plus, so the plus of "1e+21" is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int len = static_cast<int>(digits.size());
  // 123456.789 has digits 123456789 and exponent 5, so the point stands after the sixth digit.
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (len <= kk && kk <= 16) {
    out += digits;
    // 1e15 has one digit and kk 16, so 15 zeros follow; 1e16 has kk 17 and takes the exponent
    // form.
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    // 1.25e-5 has kk -4: four zeros, then 125, give "0.0000125"; 1.25e-6 has kk -5 and falls to
    // the exponent form.
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // std::to_string writes no plus, so large values read "1e21".
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace quorrin::json
