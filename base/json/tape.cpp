#include "base/json/tape.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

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
      // A member that is passed over nests under the same limit as one that
      // is kept: the parser descends into it all the same, and outside bytes
      // nested deeply enough would otherwise exhaust the thread's stack.
      if (depth + skip_level >= opts->max_depth) return fail(ec, Error::recursion({}));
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

std::expected<void, Error> parse_tape_into(Tape& tape, std::string_view text, const ParseOptions& opts) {
  bj::parse_options po;
  po.max_depth = std::size_t(-1) >> 1;  // our own limit applies to what is kept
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
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  std::expected<void, Error> result;
  if (h.failure) {
    Error e = std::move(*h.failure);
    e.set_pos(position_of(text, n));
    result = std::unexpected(std::move(e));
  } else if (ec) {
    result = std::unexpected(syntax_error(text, n, h, ec));
  } else if (n < text.size()) {
    result = std::unexpected(Error::trailing(position_of(text, n)));
  }
  tape = std::move(h.tape);
  return result;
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

std::expected<boost::json::value, Error> parse_value(std::string_view text, const ParseOptions& opts) {
  auto tape = parse_tape(text, opts);
  if (!tape) return std::unexpected(std::move(tape.error()));
  return tape_value(*tape, 0);
}

}  // namespace quorrin::json
