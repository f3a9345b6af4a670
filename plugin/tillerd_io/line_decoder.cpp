#include "plugin/tillerd_io/line_decoder.h"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace quorrin::tillerd_io {

namespace {

constexpr std::string_view kMarker = R"("type":"hydrated")";
constexpr std::string_view kEventMarker = R"("type":"event")";
constexpr size_t kMarkerWindow = 256;

// A forward scanner over one frame that checks JSON syntax without building
// anything: the fast path's only reader. Every method answers false on the
// first fault and leaves the scanner wherever it was; the caller then gives
// the frame to the general reader.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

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
  // a fraction, an exponent, an overflow) is left to the general reader.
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

  bool key_and_colon() { return string(nullptr) && take(':'); }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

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
  // general reader wants them.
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

std::string rewrite_repeated_proto(std::string record);

// The hydrated message as the fast path reads it.
struct HydratedRaw {
  std::string type;
  std::optional<std::string> session_id;
  std::vector<std::string> records;
  uint64_t skipped = 0;
  uint64_t elided = 0;
  uint64_t window_start = 0;
  std::optional<std::string> corr;
};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool read_raw_records(Scanner& s, std::vector<std::string>& out) {
  if (!s.take('[')) return false;
  if (s.take(']')) return true;
  for (;;) {
    s.blanks();
    const char* start = s.pos();
    s.reset_proto_hint();
    if (!s.skip_value()) return false;
    std::string record(start, static_cast<size_t>(s.pos() - start));
    // The scan itself tells which records could name "__proto__" at all:
    // the same outcome as searching each record's bytes once more.
    out.push_back(s.proto_hint() ? rewrite_repeated_proto(std::move(record)) : std::move(record));
    if (s.take(',')) continue;
    return s.take(']');
  }
}

// The fields of HydratedRaw by position, for both forms.
enum RawField : size_t { kType, kSessionId, kRecords, kSkipped, kElided, kWindowStart, kCorr, kRawFields };
constexpr std::string_view kRawKeys[kRawFields] = {"type",   "sessionId",   "records", "skipped",
                                                   "elided", "windowStart", "corr"};

bool read_raw_field(Scanner& s, size_t k, HydratedRaw& m) {
  switch (k) {
    case kType: return s.string(&m.type);
    case kSessionId: return s.optional_string(m.session_id);
    case kRecords: return read_raw_records(s, m.records);
    case kSkipped: return s.unsigned_int(m.skipped, kU64Max);
    case kElided: return s.unsigned_int(m.elided, kU64Max);
    case kWindowStart: return s.unsigned_int(m.window_start, kU64Max);
    case kCorr: return s.optional_string(m.corr);
  }
  return false;
}

bool read_hydrated_raw(Scanner& s, HydratedRaw& m, std::string& key) {
  bool seen[kRawFields] = {};
  if (s.take('[')) {
    size_t k = 0;
    for (; k < kRawFields; ++k) {
      if (k > 0 && !s.take(',')) break;
      if (!read_raw_field(s, k, m)) return false;
    }
    return k > kSkipped && s.take(']');
  }
  if (!s.take('{')) return false;
  if (!s.take('}')) {
    do {
      key.clear();
      if (!s.string(&key) || !s.take(':')) return false;
      size_t k = 0;
      while (k < kRawFields && kRawKeys[k] != key) ++k;
      if (k == kRawFields) {
        if (!s.skip_value()) return false;
        continue;
      }
      if (seen[k]) return false;
      seen[k] = true;
      if (!read_raw_field(s, k, m)) return false;
    } while (s.take(','));
    if (!s.take('}')) return false;
  }
  return seen[kType] && seen[kRecords] && seen[kSkipped];
}

}  // namespace

namespace detail {

bool hydrated_marker_in_head(std::string_view text) {
  std::string_view head = text.substr(0, kMarkerWindow);
  if (head.size() < kMarker.size()) return false;
  const char* p = head.data();
  const char* last = p + head.size() - kMarker.size();  // the last place the marker may start
#ifdef __SSE2__
  // Candidates have the marker's quote, colon and "h" in their places;
  // most frames have none, and the few are compared whole.
  for (; last - p >= 15; p += 16) {
    __m128i quote = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('"'));
    __m128i colon = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6)), _mm_set1_epi8(':'));
    __m128i h = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), _mm_set1_epi8('h'));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(quote, colon), h)));
    for (; hits != 0; hits &= hits - 1) {
      if (std::memcmp(p + __builtin_ctz(hits), kMarker.data(), kMarker.size()) == 0) return true;
    }
  }
#endif
  for (; p <= last; ++p) {
    if (std::memcmp(p, kMarker.data(), kMarker.size()) == 0) return true;
  }
  return false;
}

std::optional<Envelope> decode_hydrated_fast(std::string_view text) {
  Scanner s(text);
  HydratedRaw m;
  std::optional<uint64_t> v;
  std::optional<std::string> agent_id;
  bool have_msg = false;
  std::string key;
  if (s.take('[')) {
    uint64_t n = 0;
    if (!s.unsigned_int(n, std::numeric_limits<uint32_t>::max()) || !s.take(',') || !s.optional_string(agent_id) ||
        !s.take(',') || !read_hydrated_raw(s, m, key) || !s.take(']'))
      return std::nullopt;
    v = n;
    have_msg = true;
  } else if (s.take('{')) {
    bool seen_agent = false;
    if (!s.take('}')) {
      do {
        key.clear();
        if (!s.string(&key) || !s.take(':')) return std::nullopt;
        if (key == "v") {
          uint64_t n = 0;
          if (v || !s.unsigned_int(n, std::numeric_limits<uint32_t>::max())) return std::nullopt;
          v = n;
        } else if (key == "agentId") {
          if (seen_agent || !s.optional_string(agent_id)) return std::nullopt;
          seen_agent = true;
        } else if (key == "msg") {
          if (have_msg || !read_hydrated_raw(s, m, key)) return std::nullopt;
          have_msg = true;
        } else if (!s.skip_value()) {
          return std::nullopt;
        }
      } while (s.take(','));
      if (!s.take('}')) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  s.blanks();
  if (!s.at_end() || !v || !have_msg || m.type != "hydrated") return std::nullopt;
  return Envelope{static_cast<uint32_t>(*v), std::move(agent_id),
                  protocol::server::Hydrated{std::move(m.session_id), {std::move(m.records)}, m.skipped, m.elided,
                                             m.window_start, std::move(m.corr)}};
}

bool event_marker_in_head(std::string_view text) {
  return text.substr(0, kMarkerWindow).find(kEventMarker) != std::string_view::npos;
}

std::optional<Envelope> decode_event_fast(std::string_view text) {
  Scanner s(text);
  std::optional<uint64_t> v;
  std::optional<std::string> agent_id;
  bool seen_agent = false;
  std::optional<std::string_view> payload;
  std::string key;
  if (!s.take('{')) return std::nullopt;
  if (!s.take('}')) {
    do {
      key.clear();
      if (!s.string(&key) || !s.take(':')) return std::nullopt;
      if (key == "v") {
        uint64_t n = 0;
        if (v || !s.unsigned_int(n, std::numeric_limits<uint32_t>::max())) return std::nullopt;
        v = n;
      } else if (key == "agentId") {
        if (seen_agent || !s.optional_string(agent_id)) return std::nullopt;
        seen_agent = true;
      } else if (key == "msg") {
        // Exactly {"type":"event","payload":P}, in either order; anything
        // else is the general reader's to judge.
        if (payload || !s.take('{')) return std::nullopt;
        bool typed = false;
        do {
          key.clear();
          if (!s.string(&key) || !s.take(':')) return std::nullopt;
          if (key == "type" && !typed) {
            std::string type;
            if (!s.string(&type) || type != "event") return std::nullopt;
            typed = true;
          } else if (key == "payload" && !payload) {
            s.blanks();
            const char* start = s.pos();
            if (!s.skip_value()) return std::nullopt;
            payload = std::string_view(start, static_cast<size_t>(s.pos() - start));
          } else {
            return std::nullopt;
          }
        } while (s.take(','));
        if (!s.take('}') || !typed || !payload) return std::nullopt;
      } else if (!s.skip_value()) {
        return std::nullopt;
      }
    } while (s.take(','));
    if (!s.take('}')) return std::nullopt;
  }
  s.blanks();
  if (!s.at_end() || !v || !payload) return std::nullopt;
  // The payload read strictly on its own, two levels below the envelope's
  // root: the same limit the whole frame's reader holds it to. Without a
  // repeated key its text stands for it and is passed on as it is.
  static constexpr json::ParseOptions kPayloadParse{.max_depth = 125, .note_duplicate_keys = true};
  thread_local json::Tape tape;
  struct Trim {
    ~Trim() {
      if (tape.chars.capacity() > (1u << 20) || tape.toks.capacity() > (1u << 17)) tape = json::Tape{};
    }
  } trim;
  if (!json::parse_tape_into(tape, *payload, kPayloadParse)) return std::nullopt;
  return Envelope{static_cast<uint32_t>(*v), std::move(agent_id),
                  protocol::server::Event{protocol::make_payload(
                      json::tape_sourced_head(tape, std::string(*payload), kEventHeadKeys))}};
}

}  // namespace detail

std::expected<Envelope, json::Error> codec_decode_engine_line(std::string_view text) {
  if (detail::hydrated_marker_in_head(text)) {
    if (auto fast = detail::decode_hydrated_fast(text)) return std::move(*fast);
  } else if (detail::event_marker_in_head(text)) {
    // A harness record: its payload's own text goes on to the page, not a
    // second writing of the value read from it.
    if (auto fast = detail::decode_event_fast(text)) return std::move(*fast);
  }
  return codec_read_envelope(text);
}

bool json_has_duplicate_proto_key(std::string_view text) {
  auto tape = json::parse_tape(text);
  if (!tape) return false;
  const auto& toks = tape->toks;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].k != json::Tk::object) continue;
    int count = 0;
    for (size_t j = i + 1; j < toks[i].x; j = tape->end_of(j + 1)) {
      if (tape->str(toks[j]) == "__proto__" && ++count == 2) return true;
    }
  }
  return false;
}

namespace {

std::string rewrite_repeated_proto(std::string record) {
  std::string_view t = record;
  if (!json_has_duplicate_proto_key(t)) return record;
  auto value = json::parse_value(t);
  if (!value) return record;
  std::string out;
  out.reserve(128);
  json::append_json(out, *value);
  out.shrink_to_fit();
  return out;
}

}  // namespace

std::string hydrated_record_normalize(std::string record) {
  std::string_view t = record;
  if (t.find("__proto__") == std::string_view::npos && t.find("\\u") == std::string_view::npos) return record;
  return rewrite_repeated_proto(std::move(record));
}

}  // namespace quorrin::tillerd_io
