// Feeds arbitrary bytes to the app's decoder of engine frames. Where the
// fast path does not take a frame, the line decoder and the general reader
// must agree on whether it reads; a batch the fast path took must read, and
// where the general reader reads it too (it cannot hold records nested past
// its limit or numbers past a double's range), give the same message once
// the raw records are parsed. The raw-member reader the fast path stands on
// is held to the strict reader on its own too: on one object it reads a text
// the strict reader takes (a repeated member it was asked for aside), and
// takes nothing the strict reader refuses but for depth or a number past a
// double's range (the fast path keeps such records as their text); a
// member's span is that member's value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/raw.h"
#include "base/json/tape.h"
#include "plugin/tillerd_io/line_decoder.h"
#include "plugin/tillerd_io/writers.h"

namespace {

using namespace quorrin;
using namespace quorrin::tillerd_io;

struct OneMember {
  std::string_view a;
};
constexpr auto json_raw_record(std::type_identity<OneMember>) {
  return json::raw_record<OneMember>(json::RawForms{}, json::field("a", &OneMember::a));
}

void raw_reader_agrees(std::string_view text) {
  OneMember raw;
  const bool read = json::read_raw_record(text, raw);
  auto strict = json::parse_tape(text);
  if (!strict) {
    const auto& e = strict.error();
    if (read && e.kind() != json::ErrorKind::recursion && e.message() != "number out of range") std::abort();
    return;
  }
  const auto& toks = strict->toks;
  if (toks.empty() || toks[0].k != json::Tk::object) {
    if (read) std::abort();
    return;
  }
  size_t found = 0, at = 0;
  for (size_t j = 1; j < toks[0].x; j = strict->end_of(j + 1)) {
    if (strict->str(toks[j]) == "a") ++found, at = j + 1;
  }
  if (read != (found == 1)) std::abort();
  if (!read) return;
  auto span = json::parse_value(raw.a);
  if (!span || *span != json::tape_value(*strict, at)) std::abort();
}

std::string ui_text(const Envelope& e) {
  std::string out = std::to_string(e.v) + "|" + e.agent_id.value_or("<none>") + "|";
  if (!codec_server_msg_to_json(e.msg, out)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_has_duplicate_proto_key(text);
  raw_reader_agrees(text);
  auto line = codec_decode_engine_line(text);
  auto general = codec_read_envelope(text);
  // The fast path is tried only when the marker stands near the start.
  const bool batch = detail::hydrated_marker_in_head(text);
  auto fast = batch                                ? detail::decode_hydrated_fast(text)
              : detail::event_marker_in_head(text) ? detail::decode_event_fast(text)
                                                   : std::nullopt;
  if (!fast) {
    if (line.has_value() != general.has_value()) std::abort();
    if (!line) (void)line.error().text();
    return 0;
  }
  if (!line) std::abort();
  if (!batch) {
    // A record's payload is read by the same parser either way: both read,
    // and the page's text means the same value.
    if (!general) std::abort();
    std::string fa, ga;
    if (!codec_server_msg_to_json(fast->msg, fa) || !codec_server_msg_to_json(general->msg, ga)) std::abort();
    auto a = json::parse_value(fa);
    auto b = json::parse_value(ga);
    if (!a || !b || *a != *b || fast->v != general->v || fast->agent_id != general->agent_id) std::abort();
    return 0;
  }
  if (!general) return 0;
  auto* h = std::get_if<protocol::server::Hydrated>(&fast->msg);
  if (!h) std::abort();
  auto* raw = std::get_if<std::vector<std::string>>(&h->records.items);
  if (!raw) std::abort();
  std::vector<boost::json::value> values;
  for (const auto& r : *raw) {
    auto v = json::parse_value(r);
    if (!v) std::abort();
    values.push_back(std::move(*v));
  }
  h->records.items = std::move(values);
  if (ui_text(*fast) != ui_text(*general)) std::abort();
  return 0;
}
