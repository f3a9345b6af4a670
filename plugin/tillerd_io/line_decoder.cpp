#include "plugin/tillerd_io/line_decoder.h"

#include <cstring>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/json/raw.h"
#include "base/json/tape.h"
#include "base/json/write.h"

namespace quorrin::tillerd_io {

namespace {

constexpr std::string_view kMarker = R"("type":"hydrated")";
constexpr std::string_view kEventMarker = R"("type":"event")";
constexpr size_t kMarkerWindow = 256;

std::string rewrite_repeated_proto(std::string record);

using json::RawScanner;

// A batch's records, each kept as its own text.
struct RawRecords {
  std::vector<std::string> items;
};

bool raw_read(RawScanner& s, RawRecords& out) {
  if (!s.take('[')) return false;
  if (s.take(']')) return true;
  for (;;) {
    s.reset_proto_hint();
    std::string_view text;
    if (!s.raw_value(text)) return false;
    std::string record(text);
    // The scan itself tells which records could name "__proto__" at all:
    // the same outcome as searching each record's bytes once more.
    out.items.push_back(s.proto_hint() ? rewrite_repeated_proto(std::move(record)) : std::move(record));
    if (s.take(',')) continue;
    return s.take(']');
  }
}

// The hydrated message as the fast path reads it, in both forms.
struct HydratedRaw {
  std::string type;
  std::optional<std::string> session_id;
  RawRecords records;
  uint64_t skipped = 0;
  uint64_t elided = 0;
  uint64_t window_start = 0;
  std::optional<std::string> corr;
};

constexpr auto json_raw_record(std::type_identity<HydratedRaw>) {
  using namespace json;
  return raw_record<HydratedRaw>(RawForms{.positional = true}, field("type", &HydratedRaw::type),
                                 field("sessionId", &HydratedRaw::session_id, optional),
                                 field("records", &HydratedRaw::records), field("skipped", &HydratedRaw::skipped),
                                 field("elided", &HydratedRaw::elided, defaulted),
                                 field("windowStart", &HydratedRaw::window_start, defaulted),
                                 field("corr", &HydratedRaw::corr, defaulted));
}

// The envelope around a message the fast path reads as `M`.
template <class M>
struct EnvelopeRaw {
  uint32_t v = 0;
  std::optional<std::string> agent_id;
  M msg;
};

template <class M>
constexpr auto envelope_raw_record(json::RawForms forms) {
  using namespace json;
  using E = EnvelopeRaw<M>;
  return raw_record<E>(forms, field("v", &E::v), field("agentId", &E::agent_id, optional), field("msg", &E::msg));
}

constexpr auto json_raw_record(std::type_identity<EnvelopeRaw<HydratedRaw>>) {
  return envelope_raw_record<HydratedRaw>({.positional = true});
}

// Exactly {"type":"event","payload":P}, in either order; anything else is
// the general reader's to judge.
struct EventRaw {
  std::string type;
  std::string_view payload;
};

constexpr auto json_raw_record(std::type_identity<EventRaw>) {
  using namespace json;
  return raw_record<EventRaw>(RawForms{.refuse_unknown = true}, field("type", &EventRaw::type),
                              field("payload", &EventRaw::payload));
}

constexpr auto json_raw_record(std::type_identity<EnvelopeRaw<EventRaw>>) { return envelope_raw_record<EventRaw>({}); }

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
  EnvelopeRaw<HydratedRaw> e;
  if (!json::read_raw_record(text, e) || e.msg.type != "hydrated") return std::nullopt;
  HydratedRaw& m = e.msg;
  return Envelope{e.v, std::move(e.agent_id),
                  protocol::server::Hydrated{std::move(m.session_id), {std::move(m.records.items)}, m.skipped,
                                             m.elided, m.window_start, std::move(m.corr)}};
}

bool event_marker_in_head(std::string_view text) {
  return text.substr(0, kMarkerWindow).find(kEventMarker) != std::string_view::npos;
}

std::optional<Envelope> decode_event_fast(std::string_view text) {
  EnvelopeRaw<EventRaw> e;
  if (!json::read_raw_record(text, e) || e.msg.type != "event") return std::nullopt;
  const std::string_view payload = e.msg.payload;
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
  if (!json::parse_tape_into(tape, payload, kPayloadParse)) return std::nullopt;
  return Envelope{e.v, std::move(e.agent_id),
                  protocol::server::Event{protocol::make_payload(
                      json::tape_sourced_head(tape, std::string(payload), kEventHeadKeys))}};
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

}  // namespace quorrin::tillerd_io
