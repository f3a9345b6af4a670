// Reading a few named members of a record straight from its text, without
// building a tape: for a hot path that keeps most of a record as the text it
// came in (a member read as a `std::string_view` is the exact span of its
// value). Everything the reader passes over is still checked as strict JSON
// (UTF-8, escapes and paired surrogates, numbers, literals); it answers false
// on the first fault, and on anything it does not take (a repeated key, a
// number with a sign, a fraction or past the member's range), so a caller
// can hand the text to the general reader to judge.
//
//   struct Head { uint32_t v = 0; std::optional<std::string> agent_id; std::string_view msg; };
//   constexpr auto json_raw_record(std::type_identity<Head>) {
//     using namespace quorrin::json;
//     return raw_record<Head>(RawForms{.positional = true},
//                             field("v", &Head::v), field("agentId", &Head::agent_id, optional),
//                             field("msg", &Head::msg));
//   }
//
// Members read as: `std::string_view` (the value's raw text), `std::string`
// (a string, unescaped), `std::optional<std::string>` (null or a string),
// unsigned integers (a plain non-negative integer within the type), another
// raw record (read in place), or any type with an ADL `raw_read(RawScanner&,
// T&)`. `Need` is fields.h's: required members must be there, optional ones
// may be absent from the object form, defaulted ones may also be left off the
// end of the positional form.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json/fields.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace quorrin::json {

// A forward scanner over one text that checks JSON syntax without building
// anything. Every method answers false on the first fault and leaves the
// scanner wherever it was.
class RawScanner {
 public:
  explicit RawScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }

  // Whether a string since the last reset could unescape to "__proto__":
  // one that is exactly those bytes, or one with a \u escape.
  bool proto_hint() const { return proto_hint_; }
  void reset_proto_hint() { proto_hint_ = false; }

  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // After blanks: whether the next byte is `c`, taking it if so.
  bool take(char c) {
    blanks();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool peek(char c) {
    blanks();
    return p_ < end_ && *p_ == c;
  }

  // A string: checked, and its unescaped text appended to `out` when given.
  bool string(std::string* out) {
    blanks();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    const char* run = p_;
    for (;;) {
      skip_plain();
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, static_cast<size_t>(p_ - run));
        if (p_ - start == 9 && std::memcmp(start, "__proto__", 9) == 0) proto_hint_ = true;
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (out) out->append(run, static_cast<size_t>(p_ - run));
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        if (!utf8_sequence()) return false;
      } else {
        ++p_;
      }
    }
  }

  // null or a string.
  bool optional_string(std::optional<std::string>& out) {
    blanks();
    if (p_ < end_ && *p_ == 'n') {
      out.reset();
      return literal("null");
    }
    return string(&out.emplace());
  }

  // A plain non-negative integer of at most `max`: anything else (a sign,
  // a fraction, an exponent, an overflow) is declined.
  bool unsigned_int(uint64_t& out, uint64_t max) {
    blanks();
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = v;
    return true;
  }

  // Passes over one value of any depth. Open containers are kept on a list
  // of their own rather than on the call stack, so no record is too deep.
  bool skip_value() {
    open_.clear();
    for (;;) {
      blanks();
      if (p_ >= end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (take('}')) break;
          open_.push_back('}');
          if (!key_and_colon()) return false;
          continue;
        case '[':
          ++p_;
          if (take(']')) break;
          open_.push_back(']');
          continue;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      // A value ended: close what it ends, or go on to the next member.
      for (;;) {
        if (open_.empty()) return true;
        blanks();
        if (p_ >= end_) return false;
        char c = *p_++;
        if (c == open_.back()) {
          open_.pop_back();
          continue;
        }
        if (c != ',') return false;
        if (open_.back() == '}' && !key_and_colon()) return false;
        break;
      }
    }
  }

  // One value passed over, its text (without the blanks before it) in `out`.
  bool raw_value(std::string_view& out) {
    blanks();
    const char* start = p_;
    if (!skip_value()) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool key_and_colon() { return string(nullptr) && take(':'); }

  // The unescaped key of a member and its colon; `key` is cleared first, so
  // one buffer serves a whole record.
  bool key(std::string& key) {
    key.clear();
    return string(&key) && take(':');
  }

  // A literal word (true, false, null) at the scanner, taken.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A number as JSON writes it, taken.
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // Moves past bytes that need no attention inside a string: anything but
  // a quote, a backslash, a control character or a non-ASCII byte.
  void skip_plain() {
#ifdef __SSE2__
    while (end_ - p_ >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes of 0x80 and up count as below 0x20.
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = text::hex_value(c);
      if (d < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  // An escape at the backslash; surrogates must come in pairs, as the
  // strict reader wants them.
  bool escape(std::string* out) {
    ++p_;
    if (p_ >= end_) return false;
    char c = *p_++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        proto_hint_ = true;
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xdc00 && cp <= 0xdfff) return false;
        if (cp >= 0xd800 && cp <= 0xdbff) {
          uint32_t low;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out) text::utf8_append(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence: no overlong form, no
  // surrogate, nothing above U+10FFFF.
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    unsigned char c = s[0];
    size_t len;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) len = 2, min = 0x80, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, min = 0x800, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, min = 0x10000, cp = c & 0x07;
    else return false;
    if (static_cast<size_t>(end_ - p_) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((s[i] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p_ += len;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string open_;  // closing bytes of the containers skip_value is inside
  bool proto_hint_ = false;
};

// Which forms of a raw record are read: the object always; the array of its
// members in declaration order when `positional`. A member the table does
// not name is passed over (checked), or, when `refuse_unknown`, declined.
struct RawForms {
  bool positional = false;
  bool refuse_unknown = false;
};

template <class T, class... F>
struct RawRecordDef {
  RawForms forms;
  std::tuple<F...> fields;
  static constexpr size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr auto raw_record(RawForms forms, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, T> && ...), "every field must belong to the record");
  return RawRecordDef<T, F...>{forms, {fields...}};
}

template <class T>
concept RawRecord = requires { json_raw_record(std::type_identity<T>{}); };

template <RawRecord T>
inline constexpr auto raw_record_of = json_raw_record(std::type_identity<T>{});

template <class T>
concept RawReadable = requires(RawScanner& s, T& v) {
  { raw_read(s, v) } -> std::same_as<bool>;
};

template <RawRecord T>
bool read_raw_record(RawScanner& s, T& out);

namespace raw_detail {

template <class M>
bool read_member(RawScanner& s, M& m) {
  if constexpr (std::is_same_v<M, std::string_view>) return s.raw_value(m);
  else if constexpr (std::is_same_v<M, std::string>) return s.string(&m);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return s.optional_string(m);
  else if constexpr (std::is_unsigned_v<M> && !std::is_same_v<M, bool>) {
    uint64_t v = 0;
    if (!s.unsigned_int(v, std::numeric_limits<M>::max())) return false;
    m = static_cast<M>(v);
    return true;
  }
  else if constexpr (RawRecord<M>) return read_raw_record(s, m);
  else if constexpr (RawReadable<M>) return raw_read(s, m);
  else static_assert(!sizeof(M), "no raw reading of this member type: give it a raw_read");
}

// The member at position `k` of the table, read into `out`.
template <class T, class Def, size_t... I>
bool read_at(RawScanner& s, const Def& def, size_t k, T& out, std::index_sequence<I...>) {
  bool ok = false;
  (void)((k == I ? (ok = read_member(s, out.*(std::get<I>(def.fields).member)), true) : false) || ...);
  return ok;
}

template <class Def, size_t... I>
size_t index_of(const Def& def, std::string_view key, std::index_sequence<I...>) {
  size_t k = Def::size;
  (void)((std::get<I>(def.fields).key == key ? (k = I, true) : false) || ...);
  return k;
}

template <class Def, size_t... I>
bool required_seen(const Def& def, const bool* seen, std::index_sequence<I...>) {
  return ((std::get<I>(def.fields).need != Need::required || seen[I]) && ...);
}

// How many leading members the positional form must hold: up to the last
// one that is not defaulted.
template <class Def, size_t... I>
constexpr size_t positional_floor(const Def& def, std::index_sequence<I...>) {
  size_t n = 0;
  ((std::get<I>(def.fields).need != Need::defaulted ? (n = I + 1) : n), ...);
  return n;
}

}  // namespace raw_detail

template <RawRecord T>
bool read_raw_record(RawScanner& s, T& out) {
  constexpr auto& def = raw_record_of<T>;
  using Def = std::remove_cvref_t<decltype(def)>;
  constexpr auto seq = std::make_index_sequence<Def::size>{};
  if (def.forms.positional && s.take('[')) {
    size_t k = 0;
    if (!s.peek(']')) {
      for (; k < Def::size; ++k) {
        if (k > 0 && !s.take(',')) break;
        if (!raw_detail::read_at(s, def, k, out, seq)) return false;
      }
    }
    return k >= raw_detail::positional_floor(def, seq) && s.take(']');
  }
  if (!s.take('{')) return false;
  bool seen[Def::size > 0 ? Def::size : 1] = {};
  if (!s.take('}')) {
    std::string key;
    do {
      if (!s.key(key)) return false;
      size_t k = raw_detail::index_of(def, key, seq);
      if (k == Def::size) {
        if (def.forms.refuse_unknown || !s.skip_value()) return false;
        continue;
      }
      if (seen[k]) return false;
      seen[k] = true;
      if (!raw_detail::read_at(s, def, k, out, seq)) return false;
    } while (s.take(','));
    if (!s.take('}')) return false;
  }
  return raw_detail::required_seen(def, seen, seq);
}

// The whole text as one raw record, blanks around it allowed.
template <RawRecord T>
bool read_raw_record(std::string_view text, T& out) {
  RawScanner s(text);
  if (!read_raw_record(s, out)) return false;
  s.blanks();
  return s.at_end();
}

}  // namespace quorrin::json
