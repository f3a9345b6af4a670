// The one compact writer: no white space; members in declared order, a
// union's tag member first; quote and backslash escaped, control characters
// below U+0020 as \b \t \n \f \r or \u00xx (lowercase hex), everything else
// as raw UTF-8; integers in decimal; other numbers in their shortest
// round-trip form ("1.0", "1e21"); non-finite numbers as null.
//
// Writers take a sink with put(char) and append(const char*, size_t), so the
// same code writes into a string or into a bounded buffer.
#pragma once

#include <boost/json/value.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/fields.h"
#include "base/json/read.h"

namespace quorrin::json {

struct StringSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void append(const char* p, size_t n) { s.append(p, n); }
};

// A faster sink for whole texts: writes past the string's end into room it
// grows ahead, and trims the string to what was written when it goes away.
// The string must not be read or changed while the sink lives.
class BufferSink {
 public:
  explicit BufferSink(std::string& s) : s_(s), len_(s.size()) {}
  BufferSink(const BufferSink&) = delete;
  BufferSink& operator=(const BufferSink&) = delete;
  ~BufferSink() { s_.resize(len_); }
  [[gnu::always_inline]] void put(char c) {
    if (len_ == s_.size()) [[unlikely]]
      grow(1);
    s_.data()[len_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, size_t n) {
    if (s_.size() - len_ < n) [[unlikely]]
      grow(n);
    std::memcpy(s_.data() + len_, p, n);
    len_ += n;
  }
  // Room for at least `n` bytes at the write position; `commit` says how
  // far was written.
  [[gnu::always_inline]] char* ensure(size_t n) {
    if (s_.size() - len_ < n) [[unlikely]]
      grow(n);
    return s_.data() + len_;
  }
  [[gnu::always_inline]] void commit(char* end) { len_ = static_cast<size_t>(end - s_.data()); }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    // The new room is written before it is read: leave it uninitialised.
    // Powers of two, so that large texts land on sizes the allocator reuses.
    // Room reserved ahead is used first.
    size_t want = len_ + n <= s_.capacity() ? s_.capacity() : std::bit_ceil(std::max<size_t>(len_ + n, 256));
    s_.resize_and_overwrite(want, [](char*, size_t size) { return size; });
  }
  std::string& s_;
  size_t len_;
};

// A JSON text to be written as it stands (already valid JSON).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace detail {

// 0: written as is; otherwise the letter after the backslash ('u' for \u00xx).
inline constexpr auto escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class T>
bool is_absent(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (is_vector<T>::value || is_map<T>::value || std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, std::shared_ptr<const boost::json::value>>) return !v;
  else return false;
}

}  // namespace detail

template <class S, class T>
concept CustomWrite = requires(S& s, const T& t) { json_write(s, t); };

namespace detail {

// Whether any of the eight bytes needs an escape: below 0x20, '"' or '\\'.
inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  uint64_t q = w ^ (ones * '"');
  uint64_t quote = (q - ones) & ~q & highs;
  uint64_t b = w ^ (ones * '\\');
  uint64_t backslash = (b - ones) & ~b & highs;
  return (below_space | quote | backslash) != 0;
}

}  // namespace detail

namespace detail {

template <class S>
concept DirectSink = requires(S& s, char* p) {
  { s.ensure(size_t{}) } -> std::same_as<char*>;
  s.commit(p);
};

// Writes the escape of one byte that needs it; returns the new end.
inline char* write_escape(char* d, unsigned char c, char e) {
  static constexpr char hex[] = "0123456789abcdef";
  *d++ = '\\';
  *d++ = e;
  if (e == 'u') {
    *d++ = '0';
    *d++ = '0';
    *d++ = hex[c >> 4];
    *d++ = hex[c & 15];
  }
  return d;
}

}  // namespace detail

template <class S>
void write_string(S& s, std::string_view v) {
  const char* p = v.data();
  const char* end = p + v.size();
  if constexpr (detail::DirectSink<S>) {
    // Room for the text as it stands; an escape makes room for itself.
    char* d = s.ensure(v.size() + 2);
    *d++ = '"';
    while (p < end) {
#ifdef __SSE2__
      // Sixteen bytes at a time; the room left always covers the rest of
      // the input, so a whole block may be stored before the escape in it.
      while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        int mask = _mm_movemask_epi8(bad);
        if (mask == 0) {
          p += 16;
          d += 16;
          continue;
        }
        int k = __builtin_ctz(static_cast<unsigned>(mask));
        p += k;
        d += k;
        break;
      }
#endif
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (detail::word_needs_escape(w)) break;
        std::memcpy(d, p, 8);
        p += 8;
        d += 8;
      }
      if (p >= end) break;
      unsigned char c = static_cast<unsigned char>(*p++);
      char e = detail::escape_table[c];
      if (e == 0) {
        *d++ = static_cast<char>(c);
      } else {
        s.commit(d);
        d = detail::write_escape(s.ensure(static_cast<size_t>(end - p) + 8), c, e);
      }
    }
    *d++ = '"';
    s.commit(d);
  } else {
    s.put('"');
    const char* run = p;
    while (p < end) {
      // Most text needs no escape: pass over it eight bytes at a time.
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (detail::word_needs_escape(w)) break;
        p += 8;
      }
      if (p >= end) break;
      unsigned char c = static_cast<unsigned char>(*p);
      char e = detail::escape_table[c];
      if (e == 0) {
        ++p;
        continue;
      }
      if (p > run) s.append(run, static_cast<size_t>(p - run));
      char buf[6];
      s.append(buf, static_cast<size_t>(detail::write_escape(buf, c, e) - buf));
      run = ++p;
    }
    if (end > run) s.append(run, static_cast<size_t>(end - run));
    s.put('"');
  }
}

template <class S>
void write_u64(S& s, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
}

template <class S>
void write_i64(S& s, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
}

template <class S>
void write_f64(S& s, double d) {
  if (!std::isfinite(d)) {
    s.append("null", 4);
    return;
  }
  // Whole numbers of moderate size are common (sort orders, times): skip
  // the general formatter for them.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
    write_i64(s, static_cast<int64_t>(d));
    s.append(".0", 2);
    return;
  }
  std::string t = format_double(d);
  s.append(t.data(), t.size());
}

// About how many bytes write_value gives for `v`, escapes aside (numbers
// counted at their widest). Writers of large texts reserve this once: a
// buffer grown step by step is copied and faulted in again at every step.
inline size_t compact_size_hint(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_: return 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return 24;
    case boost::json::kind::string: return v.get_string().size() + 2;
    case boost::json::kind::array: {
      size_t n = 2;
      for (const auto& e : v.get_array()) n += compact_size_hint(e) + 1;
      return n;
    }
    case boost::json::kind::object: {
      size_t n = 2;
      for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + compact_size_hint(kv.value());
      return n;
    }
  }
  return 0;
}

template <class S>
void write_value(S& s, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: s.append("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool()) s.append("true", 4);
      else s.append("false", 5);
      return;
    case boost::json::kind::int64: write_i64(s, v.get_int64()); return;
    case boost::json::kind::uint64: write_u64(s, v.get_uint64()); return;
    case boost::json::kind::double_: write_f64(s, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& str = v.get_string();
      write_string(s, std::string_view(str.data(), str.size()));
      return;
    }
    case boost::json::kind::array: {
      s.put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) s.put(',');
        first = false;
        write_value(s, e);
      }
      s.put(']');
      return;
    }
    case boost::json::kind::object: {
      s.put('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) s.put(',');
        first = false;
        write_string(s, std::string_view(kv.key().data(), kv.key().size()));
        s.put(':');
        write_value(s, kv.value());
      }
      s.put('}');
      return;
    }
  }
}

// Whether `text` is already what write_value writes for the value read from
// it, so that a writer may copy it as it stands: no white space, every
// string escaped as write_string escapes it, every number in the writer's
// form of it. `text` must be one the strict reader takes with no key given
// twice (as a Sourced text is): a key named twice would be folded.
bool is_compact_form(std::string_view text);

template <class S, class T>
void write(S& s, const T& v);

template <class S>
void write_key(S& s, bool& first, std::string_view key) {
  if (!first) s.put(',');
  first = false;
  write_string(s, key);
  s.put(':');
}

namespace detail {

// The value-initialised record that omit_default compares against.
template <class T>
const T& default_record() {
  static const T d{};
  return d;
}

}  // namespace detail

// The members of a record after an already opened "{"; `first` says whether
// a member was written before.
template <class S, Record T>
void write_members(S& s, const T& r, bool first) {
  constexpr auto& def = record_of<T>;
  auto write_unknown = [&] {
    if constexpr (def.keeps_unknown) {
      for (const auto& kv : r.*(def.unknown)) {
        write_key(s, first, std::string_view(kv.key().data(), kv.key().size()));
        write_value(s, kv.value());
      }
    }
  };
  // Presence is known at compile time, so each field compiles only its own
  // rule (omit_default needs == on the member, which not every type has).
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& f = std::get<I>(def.fields);
          const auto& m = r.*(f.member);
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (f.presence == Presence::always || f.presence == Presence::null_absent) {
            write_key(s, first, f.key);
            write(s, m);
          } else if constexpr (f.presence == Presence::omit_absent) {
            if (!detail::is_absent(m)) {
              write_key(s, first, f.key);
              write(s, m);
            }
          } else if constexpr (f.presence == Presence::only_true) {
            static_assert(std::is_same_v<M, bool> || std::is_same_v<M, std::optional<bool>>,
                          "only_true is for flags");
            if (m == true) {
              write_key(s, first, f.key);
              s.append("true", 4);
            }
          } else {
            if (!(m == detail::default_record<T>().*(f.member))) {
              write_key(s, first, f.key);
              write(s, m);
            }
          }
          if (I == def.unknown_after) write_unknown();
        }(),
        ...);
  }(std::make_index_sequence<def.size>{});
  if (def.unknown_after >= def.size) write_unknown();
}

template <class S, Record T>
void write_record(S& s, const T& r) {
  s.put('{');
  write_members(s, r, true);
  s.put('}');
}

template <class S, Union V>
void write_union(S& s, const V& v) {
  constexpr auto& def = union_of<V>;
  s.put('{');
  write_string(s, def.tag_key);
  s.put(':');
  write_string(s, def.words[v.index()]);
  std::visit([&](const auto& a) { write_members(s, a, false); }, v);
  s.put('}');
}

template <class S, class T>
void write(S& s, const T& v) {
  if constexpr (CustomWrite<S, T>) {
    json_write(s, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) s.append("true", 4);
    else s.append("false", 5);
  } else if constexpr (std::is_unsigned_v<T>) {
    write_u64(s, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_i64(s, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_f64(s, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_string(s, v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // The path's bytes as they are: callers that may hold paths that are not
    // UTF-8 check them before writing.
    write_string(s, v.native());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    s.append(v.text.data(), v.text.size());
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) write(s, *v);
    else s.append("null", 4);
  } else if constexpr (detail::is_vector<T>::value) {
    s.put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) s.put(',');
      first = false;
      write(s, e);
    }
    s.put(']');
  } else if constexpr (detail::is_map<T>::value) {
    s.put('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      write_key(s, first, k);
      write(s, e);
    }
    s.put('}');
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    write_value(s, v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    s.put('{');
    bool first = true;
    for (const auto& kv : v) {
      write_key(s, first, std::string_view(kv.key().data(), kv.key().size()));
      write_value(s, kv.value());
    }
    s.put('}');
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const boost::json::value>>) {
    if (v) write_value(s, *v);
    else s.append("null", 4);
  } else if constexpr (Record<T>) {
    write_record(s, v);
  } else if constexpr (Union<T>) {
    write_union(s, v);
  } else {
    static_assert(sizeof(T) == 0, "no writer for this type");
  }
}

// Appends the compact text of `v` to `out`.
template <class T>
void append_json(std::string& out, const T& v) {
  BufferSink s{out};
  write(s, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// The value a record (or any writable type) writes, as a plain value with
// members in written order.
template <class T>
boost::json::value to_value(const T& v) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    std::string text = to_text(v);
    auto parsed = parse_value(text, ParseOptions{.max_depth = 100000});
    return parsed ? std::move(*parsed) : boost::json::value();
  }
}

// The same value with its texts as they were written: a text that is not
// UTF-8 (a path, a process's command line) passes through as it stands, as
// in a value built by hand, and never turns the whole into null.
template <class T>
boost::json::value written_value(const T& v) {
  std::string text = to_text(v);
  auto parsed = parse_value(text, ParseOptions{.max_depth = 100000, .utf8_checked = true});
  return parsed ? std::move(*parsed) : boost::json::value();
}

// Indented form of a plain value: `step` spaces per level, one member or
// element per line, ": " between key and value, "{}" and "[]" for empty
// containers, no newline after the last character. Scalars are written as
// the compact writer writes them.
template <class S>
void write_pretty(S& s, const boost::json::value& v, size_t step = 2, size_t level = 0) {
  auto newline = [&](size_t lv) {
    s.put('\n');
    for (size_t i = 0; i < lv * step; ++i) s.put(' ');
  };
  if (v.is_object() && !v.get_object().empty()) {
    s.put('{');
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) s.put(',');
      first = false;
      newline(level + 1);
      write_string(s, std::string_view(kv.key().data(), kv.key().size()));
      s.append(": ", 2);
      write_pretty(s, kv.value(), step, level + 1);
    }
    newline(level);
    s.put('}');
  } else if (v.is_array() && !v.get_array().empty()) {
    s.put('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) s.put(',');
      first = false;
      newline(level + 1);
      write_pretty(s, e, step, level + 1);
    }
    newline(level);
    s.put(']');
  } else {
    write_value(s, v);
  }
}

inline std::string to_pretty_text(const boost::json::value& v, size_t step = 2) {
  std::string out;
  StringSink s{out};
  write_pretty(s, v, step);
  return out;
}

// A sink that takes compact JSON (the writers' own output: no white space)
// and passes on write_pretty's indented form of it as it comes, holding
// only the nesting depth: a large document reaches its file indented
// without its text or a value tree of it in memory.
template <class Out>
class PrettySink {
 public:
  explicit PrettySink(Out& out, size_t step = 2) : out_(out), step_(step) {}
  void put(char c) { append(&c, 1); }
  void append(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
      if (!in_string_) {
        structural(*p++);
        continue;
      }
      const char* q = p;
      while (q < end) {
        char c = *q++;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          break;
        }
      }
      out_.append(p, static_cast<size_t>(q - p));
      p = q;
    }
  }

 private:
  void newline() {
    out_.put('\n');
    for (size_t i = 0; i < depth_ * step_; ++i) out_.put(' ');
  }
  void structural(char c) {
    if (open_) {
      char open = std::exchange(open_, '\0');
      if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
        out_.put(open);
        out_.put(c);
        return;
      }
      out_.put(open);
      ++depth_;
      newline();
    }
    switch (c) {
      case '{':
      case '[': open_ = c; return;
      case '}':
      case ']':
        --depth_;
        newline();
        out_.put(c);
        return;
      case ',':
        out_.put(',');
        newline();
        return;
      case ':': out_.append(": ", 2); return;
      case '"':
        in_string_ = true;
        out_.put(c);
        return;
      default: out_.put(c);
    }
  }
  Out& out_;
  size_t step_;
  size_t depth_ = 0;
  char open_ = '\0';  // a '{' or '[' not yet written: "{}" when it closes at once
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace quorrin::json
