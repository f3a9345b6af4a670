#include "base/json/tape.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace quorrin::json {

namespace {

namespace bj = boost::json;

// What the parser is inside of, for naming syntax faults the way the
// peers' readers do.
enum class Ctx : uint8_t { object_key, object_value, array };

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Tape tape;
  const ParseOptions* opts = nullptr;

  // Open containers that are kept: index of their token and what comes next.
  struct Open {
    size_t tok;
    Ctx ctx;
    uint32_t kept = 0;  // members kept (objects may drop some)
  };
  std::vector<Open> stack;
  uint32_t depth = 0;  // of kept containers

  // Passing over a value that is not kept.
  bool skipping = false;
  uint32_t skip_level = 0;
  bool skip_next_value = false;  // set by a root key not in root_keys
  bool walked = false;      // the root members to pass over were found first
  bool met_too_deep = false;  // a pass without that walk met one nested too deep

  // Strings and keys may arrive in parts.
  bool in_string = false;
  size_t str_start = 0;
  std::string num;  // number text arriving in parts

  // Tag watch state.
  size_t watch_tok = size_t(-1);  // token of the watched container
  bool watch_next_container = false;
  bool tag_pending = false;  // the next value of the watched container is the tag
  bool tag_seen = false;
  std::optional<Error> failure;  // our own error that stopped the parse
  size_t failure_extra = 0;

  bool fail(bj::error_code& ec, Error e) {
    failure = std::move(e);
    ec = bj::make_error_code(bj::error::exception);
    return false;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  // After a kept value's first token was pushed at index `i`.
  bool after_value_token(bj::error_code& ec, size_t i) {
    if (!stack.empty()) {
      Open& top = stack.back();
      if (top.ctx == Ctx::object_value) top.ctx = Ctx::object_key;
      if (top.tok == watch_tok && opts->tag) {
        const Tok& c = tape.toks[watch_tok];
        bool is_tag = c.k == Tk::object ? tag_pending : (i == watch_tok + 1);
        if (is_tag) {
          tag_pending = false;
          if (auto e = opts->tag->check(tape, i)) return fail(ec, std::move(*e));
        }
      }
    }
    return true;
  }

  void skip_done() {
    skipping = false;
    if (!stack.empty() && stack.back().ctx == Ctx::object_value) stack.back().ctx = Ctx::object_key;
  }

  bool scalar_skipped() {
    if (skipping && skip_level == 0) skip_done();
    return true;
  }

  bool begin_skip_if_wanted() {
    if (skip_next_value) {
      skip_next_value = false;
      skipping = true;
      skip_level = 0;
    }
    return skipping;
  }

  bool push_scalar(bj::error_code& ec, Tok t) {
    if (begin_skip_if_wanted()) return scalar_skipped();
    tape.toks.push_back(t);
    return after_value_token(ec, tape.toks.size() - 1);
  }

  bool open(bj::error_code& ec, Tk k) {
    if (begin_skip_if_wanted()) {
      // The parser descends into a member passed over as into any other, by
      // recursion, so it goes no deeper than the limit: there the parse
      // starts again with the walk that keeps such members from the parser
      // (find_holes). A member that reaches it all the same is refused.
      if (depth + skip_level >= opts->max_depth) {
        if (!walked) met_too_deep = true;
        return fail(ec, Error::recursion({}));
      }
      ++skip_level;
      return true;
    }
    if (depth >= opts->max_depth) return fail(ec, Error::recursion({}));
    ++depth;
    size_t i = tape.toks.size();
    tape.toks.push_back(Tok{k, 0, 0});
    if (!after_value_token(ec, i)) return false;
    stack.push_back(Open{i, k == Tk::object ? Ctx::object_key : Ctx::array, 0});
    if (opts->tag && watch_tok == size_t(-1)) {
      if (opts->tag->root_key.empty() ? depth == 1 : watch_next_container) watch_tok = i;
    }
    watch_next_container = false;
    return true;
  }


  bool close(size_t n) {
    if (skipping) {
      if (--skip_level == 0) skip_done();
      return true;
    }
    Open o = stack.back();
    stack.pop_back();
    --depth;
    Tok& t = tape.toks[o.tok];
    t.n = t.k == Tk::object ? o.kept : static_cast<uint32_t>(n);
    t.x = tape.toks.size();
    if (t.k == Tk::object && o.kept > 1 && tape.duplicate_keys == false) tape.duplicate_keys = has_duplicate_key(o.tok);
    return true;
  }

  // Whether the object just closed at token `obj` names a key twice.
  bool has_duplicate_key(size_t obj) {
    const size_t end = tape.toks.size();
    const uint32_t members = tape.toks[obj].n;
    if (members <= 12) {
      // Few members, as in most records: comparing each pair costs less
      // than gathering and sorting them.
      for (size_t a = obj + 1; a < end; a = tape.end_of(a + 1)) {
        std::string_view ka = tape.str(tape.toks[a]);
        for (size_t b = tape.end_of(a + 1); b < end; b = tape.end_of(b + 1))
          if (tape.toks[b].n == ka.size() && tape.str(tape.toks[b]) == ka) return true;
      }
      return false;
    }
    keys.clear();
    for (size_t a = obj + 1; a < end; a = tape.end_of(a + 1)) keys.push_back(tape.str(tape.toks[a]));
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  std::vector<std::string_view> keys;  // has_duplicate_key's room

  bool on_object_begin(bj::error_code& ec) { return open(ec, Tk::object); }
  bool on_object_end(std::size_t n, bj::error_code&) { return close(n); }
  bool on_array_begin(bj::error_code& ec) { return open(ec, Tk::array); }
  bool on_array_end(std::size_t n, bj::error_code&) { return close(n); }

  void str_part(bj::string_view s) {
    if (!in_string) {
      in_string = true;
      str_start = tape.chars.size();
    }
    tape.chars.append(s.data(), s.size());
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!skipping) str_part(s);
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skipping) return true;
    str_part(s);
    in_string = false;
    size_t len = tape.chars.size() - str_start;
    std::string_view key(tape.chars.data() + str_start, len);
    Open& top = stack.back();
    top.ctx = Ctx::object_value;
    if (depth == 1 && !opts->root_keys.empty()) {
      auto& keys = opts->root_keys;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        // Not kept: drop the key and pass over its value.
        tape.chars.resize(str_start);
        skip_next_value = true;
        return true;
      }
    }
    if (opts->tag) {
      if (depth == 1 && !opts->tag->root_key.empty() && watch_tok == size_t(-1)) {
        watch_next_container = key == opts->tag->root_key;
      }
      if (top.tok == watch_tok && key == opts->tag->tag_key) {
        if (tag_seen) return fail(ec, Error::duplicate_field(key));
        tag_seen = true;
        tag_pending = true;
      }
    }
    tape.toks.push_back(Tok{Tk::key, static_cast<uint32_t>(len), str_start});
    ++top.kept;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!skipping && !skip_next_value) str_part(s);
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_next_value) {
      skip_next_value = false;
      skip_done();
      return true;
    }
    if (skipping) return true;
    str_part(s);
    in_string = false;
    size_t len = tape.chars.size() - str_start;
    return push_scalar(ec, Tok{Tk::string, static_cast<uint32_t>(len), str_start});
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    num.append(s.data(), s.size());
    return true;
  }

  std::string_view number_text(bj::string_view s) {
    if (num.empty()) return {s.data(), s.size()};
    num.append(s.data(), s.size());
    return num;
  }

  bool on_int64(int64_t i, bj::string_view s, bj::error_code& ec) {
    std::string_view text = number_text(s);
    Tok t{};
    if (i >= 0) {
      if (i == 0 && !text.empty() && text.front() == '-') {
        t = Tok{Tk::f64, 0, std::bit_cast<uint64_t>(-0.0)};  // "-0" is not an integer
      } else {
        t = Tok{Tk::u64, 0, static_cast<uint64_t>(i)};
      }
    } else {
      t = Tok{Tk::i64, 0, static_cast<uint64_t>(i)};
    }
    num.clear();
    return push_scalar(ec, t);
  }

  bool on_uint64(uint64_t u, bj::string_view, bj::error_code& ec) {
    num.clear();
    return push_scalar(ec, Tok{Tk::u64, 0, u});
  }

  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    std::string_view text = number_text(s);
    // A number beyond the largest double is refused rather than kept as
    // infinity, which would be written back as null.
    if (!std::isfinite(d)) {
      num.clear();
      return fail(ec, Error::syntax("number out of range", {}));
    }
    // Read the text again for the correctly rounded value.
    double exact = d;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) exact = d;
    num.clear();
    return push_scalar(ec, Tok{Tk::f64, 0, std::bit_cast<uint64_t>(exact)});
  }

  bool on_bool(bool b, bj::error_code& ec) { return push_scalar(ec, Tok{Tk::boolean, 0, b ? 1u : 0u}); }
  bool on_null(bj::error_code& ec) { return push_scalar(ec, Tok{Tk::null, 0, 0}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names a syntax fault from what was open and what stands at the fault.
Error syntax_error(std::string_view text, size_t at, const Handler& h, const bj::error_code& ec) {
  Pos pos = position_of(text, at);
  if (ec == bj::error::extra_data) return Error::trailing(pos);
  if (at >= text.size() || ec == bj::error::incomplete) {
    if (h.in_string) return Error::eof("EOF while parsing a string", pos);
    if (h.stack.empty()) return Error::eof("EOF while parsing a value", pos);
    return Error::eof(h.tape.toks[h.stack.back().tok].k == Tk::object ? "EOF while parsing an object"
                                                                       : "EOF while parsing a list",
                      pos);
  }
  if (h.in_string) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20) return Error::syntax("control character (\\u0000-\\u001F) found while parsing a string", pos);
    if (c == '\\') return Error::syntax("invalid escape", pos);
    return Error::syntax("invalid unicode code point", pos);
  }
  if (ec == bj::error::exponent_overflow) return Error::syntax("number out of range", pos);
  char c = text[at];
  size_t b = at;
  while (b > 0 && is_ws(text[b - 1])) --b;
  char prev = b > 0 ? text[b - 1] : '\0';
  auto value_fault = [&] {
    if (c == 't' || c == 'f' || c == 'n') return Error::syntax("expected ident", pos);
    return Error::syntax("expected value", pos);
  };
  if (h.stack.empty()) return value_fault();
  const Handler::Open& top = h.stack.back();
  bool obj = h.tape.toks[top.tok].k == Tk::object;
  if (obj) {
    if (top.ctx == Ctx::object_value) {
      if (prev == ':') return value_fault();
      return Error::syntax("expected `:`", pos);
    }
    // Expecting a key, a comma or the closing brace.
    if (prev == ',' && c == '}') return Error::syntax("trailing comma", pos);
    if (prev == ',' || prev == '{') return Error::syntax("key must be a string", pos);
    return Error::syntax("expected `,` or `}`", pos);
  }
  if (prev == ',' && c == ']') return Error::syntax("trailing comma", pos);
  if (prev == ',' || prev == '[') return value_fault();
  return Error::syntax("expected `,` or `]`", pos);
}

// ---- Members passed over
//
// boost's parser descends into nested values by recursion, so it must never
// see a value nested deeper than the limit. The root members that are not
// kept are therefore found and checked here, by a loop with a stack of one
// byte per open container, and the parser is handed a placeholder in their
// place: any depth is passed over and nothing it holds can exhaust a stack.

// A syntax fault inside a value passed over, at byte `at`.
struct SkipFault {
  size_t at;
  Error error;
};

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// Length of the UTF-8 sequence at `i` when it is a valid one (no overlong
// form, no surrogate, nothing past U+10FFFF), else 0.
size_t utf8_len(std::string_view t, size_t i) {
  auto b = [&](size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex4(std::string_view t, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = t[i + k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Checks the string whose opening quote is at `i`; the index past its
// closing quote, or the fault.
std::expected<size_t, SkipFault> skip_string(std::string_view t, size_t i) {
  ++i;
  for (;;) {
    if (i >= t.size()) return std::unexpected(SkipFault{i, Error::eof("EOF while parsing a string", {})});
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20)
      return std::unexpected(
          SkipFault{i, Error::syntax("control character (\\u0000-\\u001F) found while parsing a string", {})});
    if (c == '\\') {
      if (i + 1 >= t.size()) return std::unexpected(SkipFault{t.size(), Error::eof("EOF while parsing a string", {})});
      char e = t[i + 1];
      if (e == 'u') {
        size_t k = i + 2;
        for (size_t j = 0; j < 4; ++j, ++k) {
          if (k >= t.size()) return std::unexpected(SkipFault{k, Error::eof("EOF while parsing a string", {})});
          if (!is_hex(t[k])) return std::unexpected(SkipFault{k, Error::syntax("invalid escape", {})});
        }
        unsigned u = hex4(t, i + 2);
        // A surrogate escape must come as a high one followed by a low one,
        // as the parser of kept values requires.
        if (u >= 0xDC00 && u <= 0xDFFF)
          return std::unexpected(SkipFault{i, Error::syntax("invalid unicode code point", {})});
        if (u >= 0xD800 && u <= 0xDBFF) {
          static constexpr std::string_view lead = "\\u";
          for (size_t j = 0; j < 6; ++j) {
            if (k + j >= t.size())
              return std::unexpected(SkipFault{t.size(), Error::eof("EOF while parsing a string", {})});
            if (j < 2 ? t[k + j] != lead[j] : !is_hex(t[k + j]))
              return std::unexpected(SkipFault{k, Error::syntax("invalid unicode code point", {})});
          }
          if (unsigned low = hex4(t, k + 2); low < 0xDC00 || low > 0xDFFF)
            return std::unexpected(SkipFault{k, Error::syntax("invalid unicode code point", {})});
          k += 6;
        }
        i = k;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
        return std::unexpected(SkipFault{i + 1, Error::syntax("invalid escape", {})});
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_len(t, i);
    if (n == 0) {
      // A sequence the text cuts short is an early end, not a bad byte.
      bool cut = t.size() - i < 4 && utf8_len(std::string(t.substr(i)) + "\x80\x80\x80", 0) != 0;
      if (cut) return std::unexpected(SkipFault{t.size(), Error::eof("EOF while parsing a string", {})});
      return std::unexpected(SkipFault{i, Error::syntax("invalid unicode code point", {})});
    }
    i += n;
  }
}

// The wording of a text that ends inside the containers of `open`; outside
// them stands the root object whose member is being passed over.
Error eof_in(const std::string& open) {
  if (open.empty()) return Error::eof("EOF while parsing an object", {});
  return Error::eof(open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list", {});
}

// Checks the JSON value starting at `i` (white space before it skipped)
// without recursion; the index just past it, or the first fault.
std::expected<size_t, SkipFault> skip_value(std::string_view t, size_t i) {
  std::string open;  // '{' or '[' per open container
  enum class At : uint8_t { value, after_value, key } at = At::value;
  auto fault = [&](size_t k, Error e) { return std::unexpected(SkipFault{k, std::move(e)}); };
  for (;;) {
    i = skip_ws(t, i);
    if (at != At::value && open.empty()) return i;
    if (i >= t.size()) return fault(i, eof_in(open));
    const char c = t[i];
    if (at == At::key) {
      if (c != '"') return fault(i, Error::syntax("key must be a string", {}));
      auto s = skip_string(t, i);
      if (!s) return std::unexpected(std::move(s.error()));
      i = skip_ws(t, *s);
      if (i >= t.size()) return fault(i, eof_in(open));
      if (t[i] != ':') return fault(i, Error::syntax("expected `:`", {}));
      ++i;
      at = At::value;
      continue;
    }
    if (at == At::after_value) {
      const char close = open.back() == '{' ? '}' : ']';
      if (c == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (c != ',') return fault(i, Error::syntax(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`", {}));
      i = skip_ws(t, i + 1);
      if (i >= t.size()) return fault(i, eof_in(open));
      if (t[i] == close) return fault(i, Error::syntax("trailing comma", {}));
      at = close == '}' ? At::key : At::value;
      continue;
    }
    // A value.
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = skip_ws(t, i + 1);
      if (i >= t.size()) return fault(i, eof_in(open));
      if (t[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
        at = At::after_value;
      } else {
        at = c == '{' ? At::key : At::value;
      }
      continue;
    }
    if (c == '"') {
      auto s = skip_string(t, i);
      if (!s) return std::unexpected(std::move(s.error()));
      i = *s;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (size_t k = 0; k < word.size(); ++k, ++i) {
        if (i >= t.size()) return fault(i, eof_in(open));
        if (t[i] != word[k]) return fault(i, Error::syntax("expected ident", {}));
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
      auto need_digit = [&](size_t k) -> std::optional<SkipFault> {
        if (k >= t.size()) return SkipFault{k, eof_in(open)};
        if (!digit(k)) return SkipFault{k, Error::syntax("invalid number", {})};
        return std::nullopt;
      };
      if (t[i] == '-') ++i;
      if (auto f = need_digit(i)) return std::unexpected(std::move(*f));
      if (t[i] == '0') {
        ++i;
      } else {
        while (digit(i)) ++i;
      }
      if (i < t.size() && t[i] == '.') {
        if (auto f = need_digit(++i)) return std::unexpected(std::move(*f));
        while (digit(i)) ++i;
      }
      if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (auto f = need_digit(i)) return std::unexpected(std::move(*f));
        while (digit(i)) ++i;
      }
      // "01" and the like: a digit may not follow a leading zero.
      if (digit(i)) return fault(i, Error::syntax("invalid number", {}));
    } else {
      return fault(i, Error::syntax("expected value", {}));
    }
    at = At::after_value;
  }
}

// Finds the end of the value at `i` without checking it (a value that is
// kept is checked by the parser itself); none when the text ends first.
std::optional<size_t> value_extent(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (i >= t.size()) return std::nullopt;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (depth == 0 && (c == ',' || is_ws(c))) {
      return i;
    } else {
      ++i;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return std::nullopt;
}

// A root member's value that the parser may be spared: its key is one the
// parse might not keep (it is not a kept key written without escapes).
struct Hole {
  size_t begin;
  size_t end;
  std::optional<SkipFault> fault;  // the value is not valid JSON
};

// Walks the root object's members and notes each value that may be passed
// over, checking it. Stops quietly where the root's own syntax is at fault:
// the parser reaches that place itself and names the fault.
std::vector<Hole> find_holes(std::string_view t, std::span<const std::string_view> keep) {
  std::vector<Hole> holes;
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return holes;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return holes;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return holes;
    auto k = skip_string(t, i);
    if (!k) return holes;
    std::string_view raw = t.substr(i + 1, *k - i - 2);
    bool plainly_kept = raw.find('\\') == std::string_view::npos && std::find(keep.begin(), keep.end(), raw) != keep.end();
    i = skip_ws(t, *k);
    if (i >= t.size() || t[i] != ':') return holes;
    i = skip_ws(t, i + 1);
    if (plainly_kept) {
      auto e = value_extent(t, i);
      if (!e) return holes;
      i = *e;
    } else {
      auto e = skip_value(t, i);
      if (!e) {
        holes.push_back(Hole{i, i, std::move(e.error())});
        return holes;
      }
      holes.push_back(Hole{i, *e, std::nullopt});
      i = *e;
    }
    i = skip_ws(t, i);
    if (i >= t.size() || t[i] != ',') return holes;
    i = skip_ws(t, i + 1);
  }
}

}  // namespace

Pos position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  Pos p;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start + 1;
  if (offset == text.size() && offset > line_start) p.column = offset - line_start;
  return p;
}

namespace {

// One parse of the text into `tape`; none when `walk` was not asked for and
// a root member that is not kept nests deeper than the limit.
std::optional<std::expected<void, Error>> parse_pass(Tape& tape, std::string_view text, const ParseOptions& opts,
                                                     bool walk) {
  bj::parse_options po;
  po.max_depth = std::size_t(-1) >> 1;  // our own limit applies to what is kept
  po.allow_invalid_utf8 = opts.utf8_checked;
  bj::basic_parser<Handler> p(po);
  Handler& h = p.handler();
  h.opts = &opts;
  tape.toks.clear();
  tape.chars.clear();
  tape.duplicate_keys.reset();
  if (opts.note_duplicate_keys && opts.root_keys.empty()) tape.duplicate_keys = false;
  h.tape = std::move(tape);
  h.tape.toks.reserve(text.size() / 6 + 4);
  h.tape.chars.reserve(text.size());
  // The parser reads the text in pieces: up to each root value that may be
  // passed over, then, when the handler has dropped its key, a placeholder
  // in its stead. `at` is the offset in `text` where the parse stopped.
  h.walked = walk || opts.root_keys.empty();
  std::vector<Hole> holes;
  if (walk) holes = find_holes(text, opts.root_keys);
  bj::error_code ec;
  size_t from = 0, at = 0;
  std::optional<SkipFault> skipped_fault;
  bool stopped = false;
  for (const Hole& hole : holes) {
    size_t n = p.write_some(true, text.data() + from, hole.begin - from, ec);
    at = from + n;
    if (ec || h.failure || n < hole.begin - from) {
      stopped = true;
      break;
    }
    from = hole.begin;
    if (!h.skip_next_value) continue;  // a key written with escapes that is kept after all
    if (hole.fault) {
      skipped_fault = hole.fault;
      stopped = true;
      break;
    }
    static constexpr std::string_view placeholder = "null";
    p.write_some(true, placeholder.data(), placeholder.size(), ec);
    if (ec || h.failure) {
      at = hole.begin;
      stopped = true;
      break;
    }
    from = hole.end;
  }
  if (!stopped) {
    size_t n = p.write_some(false, text.data() + from, text.size() - from, ec);
    at = from + n;
  }
  if (h.met_too_deep) {
    tape = std::move(h.tape);
    return std::nullopt;
  }
  std::expected<void, Error> result;
  if (skipped_fault) {
    Error e = std::move(skipped_fault->error);
    e.set_pos(position_of(text, skipped_fault->at));
    result = std::unexpected(std::move(e));
  } else if (h.failure) {
    Error e = std::move(*h.failure);
    e.set_pos(position_of(text, at));
    result = std::unexpected(std::move(e));
  } else if (ec) {
    result = std::unexpected(syntax_error(text, at, h, ec));
  } else if (at < text.size()) {
    result = std::unexpected(Error::trailing(position_of(text, at)));
  }
  tape = std::move(h.tape);
  return result;
}

}  // namespace

std::expected<void, Error> parse_tape_into(Tape& tape, std::string_view text, const ParseOptions& opts) {
  // The walk that finds the members to pass over costs a second look at the
  // whole text, and members nested past the limit are rare: the parse runs
  // without it first, and again with it only when it meets one.
  if (auto r = parse_pass(tape, text, opts, false)) return std::move(*r);
  return std::move(*parse_pass(tape, text, opts, true));
}

std::expected<Tape, Error> parse_tape(std::string_view text, const ParseOptions& opts) {
  Tape tape;
  if (auto r = parse_tape_into(tape, text, opts); !r) return std::unexpected(std::move(r.error()));
  return tape;
}

namespace {

// Pushes the value at token `i` onto `st`, children before their container,
// the order boost::json's value stack builds in: each container is then
// allocated once at its final size. A key given twice keeps the place of
// its first and the value of its last, as an insert-or-assign would.
void push_value(const Tape& tape, size_t i, bj::value_stack& st) {
  const Tok& t = tape.toks[i];
  switch (t.k) {
    case Tk::null: st.push_null(); return;
    case Tk::boolean: st.push_bool(t.x != 0); return;
    case Tk::u64: st.push_uint64(t.x); return;
    case Tk::i64: st.push_int64(static_cast<int64_t>(t.x)); return;
    case Tk::f64: st.push_double(std::bit_cast<double>(t.x)); return;
    case Tk::string:
    case Tk::key: st.push_string(tape.str(t)); return;
    case Tk::array: {
      size_t n = 0;
      for (size_t j = i + 1; j < t.x; j = tape.end_of(j), ++n) push_value(tape, j, st);
      st.push_array(n);
      return;
    }
    case Tk::object: {
      size_t n = 0;
      for (size_t j = i + 1; j < t.x; j = tape.end_of(j + 1), ++n) {
        st.push_key(tape.str(tape.toks[j]));
        push_value(tape, j + 1, st);
      }
      st.push_object(n);
      return;
    }
  }
}

}  // namespace

boost::json::value tape_value(const Tape& tape, size_t i) {
  const Tok& t = tape.toks[i];
  switch (t.k) {
    case Tk::null: return nullptr;
    case Tk::boolean: return t.x != 0;
    case Tk::u64: return t.x;
    case Tk::i64: return static_cast<int64_t>(t.x);
    case Tk::f64: return std::bit_cast<double>(t.x);
    case Tk::string:
    case Tk::key: return bj::string(tape.str(t));
    case Tk::object:
    case Tk::array: break;
  }
  // The stack's working room is kept from one value to the next.
  thread_local bj::value_stack st;
  st.reset();
  push_value(tape, i, st);
  return st.release();
}

Sourced tape_sourced(const Tape& tape, std::string text) {
  Sourced s(tape_value(tape, 0));
  if (tape.duplicate_keys == false) {
    s.text_ = std::move(text);
    s.has_text_ = true;
  }
  return s;
}

Sourced tape_sourced_head(const Tape& tape, std::string text, std::span<const std::string_view> keys) {
  if (tape.duplicate_keys != false || tape.toks.empty() || tape.toks[0].k != Tk::object || keys.empty())
    return tape_sourced(tape, std::move(text));
  // Root members are a key token and the value after it.
  constexpr size_t kMaxKept = 64;
  size_t kept[kMaxKept];
  size_t n_kept = 0;
  const size_t members = tape.toks[0].n;
  size_t i = 1;
  for (size_t m = 0; m < members; ++m) {
    std::string_view key = tape.str(tape.toks[i]);
    for (std::string_view k : keys) {
      if (k.size() == key.size() && k == key) {
        if (n_kept == kMaxKept) return tape_sourced(tape, std::move(text));
        kept[n_kept++] = i;
        break;
      }
    }
    i = tape.end_of(i + 1);
  }
  Sourced s;
  s.text_ = std::move(text);
  s.has_text_ = true;
  s.partial_ = n_kept != members;
  bj::object head;
  head.reserve(n_kept);
  for (size_t k = 0; k < n_kept; ++k) head.emplace(tape.str(tape.toks[kept[k]]), tape_value(tape, kept[k] + 1));
  s.value_ = std::move(head);
  return s;
}

Sourced::Sourced(const Sourced& o) : value_(o.value_), text_(o.text_), has_text_(o.has_text_), partial_(o.partial_) {
  if (const bj::value* w = o.whole_.load(std::memory_order_acquire)) whole_.store(new bj::value(*w));
}

Sourced::Sourced(Sourced&& o) noexcept
    : value_(std::move(o.value_)),
      text_(std::move(o.text_)),
      has_text_(std::exchange(o.has_text_, false)),
      partial_(std::exchange(o.partial_, false)),
      whole_(o.whole_.exchange(nullptr)) {}

Sourced& Sourced::operator=(const Sourced& o) {
  if (this != &o) *this = Sourced(o);
  return *this;
}

Sourced& Sourced::operator=(Sourced&& o) noexcept {
  if (this == &o) return *this;
  delete whole_.exchange(o.whole_.exchange(nullptr));
  value_ = std::move(o.value_);
  text_ = std::move(o.text_);
  has_text_ = std::exchange(o.has_text_, false);
  partial_ = std::exchange(o.partial_, false);
  return *this;
}

Sourced::~Sourced() { delete whole_.load(std::memory_order_relaxed); }

const bj::value& Sourced::value() const {
  if (!partial_) return value_;
  if (const bj::value* w = whole_.load(std::memory_order_acquire)) return *w;
  // The text was read strictly once and kept whole, so it parses again; a
  // racing reader's copy is dropped, both being the same value.
  auto parsed = parse_value(text_);
  auto* fresh = new bj::value(parsed ? std::move(*parsed) : value_);
  bj::value* expected = nullptr;
  if (whole_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *expected;
}

const bj::value& Sourced::whole() {
  if (!partial_) return value_;
  bj::value* w = whole_.exchange(nullptr);
  if (w) {
    value_ = std::move(*w);
    delete w;
  } else if (auto parsed = parse_value(text_)) {
    value_ = std::move(*parsed);
  }
  partial_ = false;
  return value_;
}

std::expected<boost::json::value, Error> parse_value(std::string_view text, const ParseOptions& opts) {
  auto tape = parse_tape(text, opts);
  if (!tape) return std::unexpected(std::move(tape.error()));
  return tape_value(*tape, 0);
}

namespace {

// Keys only: each open object's keys, every other value passed over without
// a copy of its text.
struct KeyHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::vector<std::unordered_set<std::string>> open;
  std::string key;
  bool repeated = false;
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key.append(s.data(), s.size());
    if (!open.back().insert(std::exchange(key, {})).second) {
      repeated = true;
      ec = bj::error::extra_data;  // the answer is known: stop here
      return false;
    }
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

bool text_repeats_a_key(std::string_view text) {
  bj::parse_options po;
  po.max_depth = std::size_t(-1) >> 1;
  bj::basic_parser<KeyHandler> p(po);
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().repeated;
}

}  // namespace quorrin::json
