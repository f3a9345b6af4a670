#include "base/json/raw_head.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/json/raw.h"
#include "base/json/tape.h"

namespace quorrin::json {

namespace bj = boost::json;

namespace {

// Keys an object may have before the reader leaves it to the tape (which
// looks for a repeated one faster than a walk over all of them), and keys
// of all open objects together.
constexpr size_t kMaxKeysPerObject = 32;
constexpr size_t kMaxOpenKeys = 256;
// Root members kept at most (a head names few).
constexpr size_t kMaxKept = 64;
// Digits a number may have: a number of at most 18 and no exponent is one
// the strict reader always takes.
constexpr size_t kMaxNumberDigits = 18;

struct Open {
  char close;
  uint32_t keys_from;  // the object's first key in `keys`
};

// Spans of the text, left uninitialised in the reader's arrays.
struct Span {
  const char* p;
  size_t n;
  std::string_view view() const { return {p, n}; }
};

struct Kept {
  Span key;
  Span value;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The string starting at the quote at `p`: its end (past the closing quote),
// or null on a fault. Most strings hold nothing but plain ASCII and are
// passed over here; one with an escape, a control character or a non-ASCII
// byte is left to RawScanner's full check. `escaped`: whether it held an escape.
const char* string_end(const char* p, const char* end, bool& escaped) {
  RawScanner plain(std::string_view(p + 1, static_cast<size_t>(end - p - 1)));
  plain.skip_plain();
  const char* q = plain.pos();
  if (q < end && *q == '"') {
    escaped = false;
    return q + 1;
  }
  if (q >= end) return nullptr;
  RawScanner s(std::string_view(p, static_cast<size_t>(end - p)));
  if (!s.string(nullptr)) return nullptr;
  escaped = std::memchr(q, '\\', static_cast<size_t>(s.pos() - q)) != nullptr;
  return s.pos();
}

bool plain_number(std::string_view n) {
  size_t digits = 0;
  for (char c : n) {
    if (c == 'e' || c == 'E') return false;
    if (c >= '0' && c <= '9') ++digits;
  }
  return digits <= kMaxNumberDigits;
}

std::optional<bj::value> kept_value(std::string_view v) {
  switch (v.front()) {
    case '"': {
      std::string_view inner = v.substr(1, v.size() - 2);
      if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) return bj::value(bj::string(inner));
      std::string out;
      RawScanner s(v);
      if (!s.string(&out)) return std::nullopt;
      return bj::value(bj::string(out));
    }
    case 't': return bj::value(true);
    case 'f': return bj::value(false);
    case 'n': return bj::value(nullptr);
    default: {
      auto parsed = parse_value(v);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
  }
}

}  // namespace

std::optional<RawHead> read_raw_head(std::string_view text, std::span<const std::string_view> wanted,
                                     uint32_t max_depth) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto blanks = [&] {
    while (p < end && blank(*p)) ++p;
  };
  // Open containers, the root first; the keys of the open objects.
  Open open[128];
  size_t depth = 0;
  Span keys[kMaxOpenKeys];
  size_t n_keys = 0;
  Kept kept[kMaxKept];
  size_t n_kept = 0;
  size_t members = 0;
  bool keep = false;
  const char* kept_start = nullptr;
  const size_t max_open = std::min<size_t>(max_depth, std::size(open));

  // A member's key and its colon, in the innermost object.
  auto key = [&]() -> bool {
    blanks();
    if (p >= end || *p != '"') return false;
    bool escaped = false;
    const char* at = p;
    p = string_end(p, end, escaped);
    if (!p || escaped) return false;
    const Span k{at + 1, static_cast<size_t>(p - at) - 2};
    const size_t from = open[depth - 1].keys_from;
    if (n_keys - from >= kMaxKeysPerObject || n_keys == kMaxOpenKeys) return false;
    for (size_t i = from; i < n_keys; ++i)
      if (keys[i].n == k.n && std::memcmp(keys[i].p, k.p, k.n) == 0) return false;
    keys[n_keys++] = k;
    if (depth == 1) {
      ++members;
      bool named = false;
      for (std::string_view w : wanted) {
        if (w.size() == k.n && std::memcmp(w.data(), k.p, k.n) == 0) {
          named = true;
          break;
        }
      }
      keep = named;
      if (keep) {
        if (n_kept == kMaxKept) return false;
        kept[n_kept].key = k;
      }
    }
    blanks();
    if (p >= end || *p != ':') return false;
    ++p;
    return true;
  };

  blanks();
  if (p >= end || *p != '{' || max_open < 1) return std::nullopt;
  ++p;
  open[depth++] = {'}', 0};
  blanks();
  if (p < end && *p == '}') {
    ++p;
    depth = 0;
  } else if (!key()) {
    return std::nullopt;
  }
  while (depth > 0) {
    // At a value.
    blanks();
    if (p >= end) return std::nullopt;
    if (depth == 1 && keep) kept_start = p;
    const char c = *p;
    if (c == '{' || c == '[') {
      ++p;
      if (depth >= max_open) return std::nullopt;
      const char close = c == '{' ? '}' : ']';
      open[depth++] = {close, static_cast<uint32_t>(n_keys)};
      blanks();
      if (p < end && *p == close) {
        ++p;
        --depth;
      } else {
        if (c == '{' && !key()) return std::nullopt;
        continue;
      }
    } else if (c == '"') {
      bool escaped = false;
      p = string_end(p, end, escaped);
      if (!p) return std::nullopt;
    } else {
      RawScanner s(std::string_view(p, static_cast<size_t>(end - p)));
      bool ok = c == 't' ? s.literal("true") : c == 'f' ? s.literal("false") : c == 'n' ? s.literal("null") : false;
      if (!ok && c != 't' && c != 'f' && c != 'n')
        ok = s.number() && plain_number(std::string_view(p, static_cast<size_t>(s.pos() - p)));
      if (!ok) return std::nullopt;
      p = s.pos();
    }
    // A value ended: close what it ends, or go on to the next member.
    for (;;) {
      if (depth == 1 && kept_start) {
        kept[n_kept++].value = Span{kept_start, static_cast<size_t>(p - kept_start)};
        kept_start = nullptr;
      }
      blanks();
      if (p >= end) return std::nullopt;
      const char next = *p++;
      if (next == open[depth - 1].close) {
        n_keys = open[depth - 1].keys_from;
        if (--depth == 0) break;
        continue;
      }
      if (next != ',') return std::nullopt;
      if (open[depth - 1].close == '}' && !key()) return std::nullopt;
      break;
    }
  }
  blanks();
  if (p != end) return std::nullopt;

  bj::object head;
  head.reserve(n_kept);
  for (const Kept& k : std::span(kept, n_kept)) {
    auto v = kept_value(k.value.view());
    if (!v) return std::nullopt;
    head.emplace(k.key.view(), std::move(*v));
  }
  RawHead out;
  out.head_ = std::move(head);
  out.partial_ = n_kept != members;
  return out;
}

Sourced raw_head_sourced(RawHead head, std::string text) {
  Sourced s;
  s.text_ = std::move(text);
  s.has_text_ = true;
  s.partial_ = head.partial_;
  s.value_ = std::move(head.head_);
  return s;
}

}  // namespace quorrin::json
