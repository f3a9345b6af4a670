/*
 * Converts the store document to file text and back, and runs the hybrid logical clock that stamps
 * catalogue writes. On load, store_file_parse yields the document and the saved high mark, and
 * clock_from_doc folds both into a clock that carries the running engine's node. Each clock_tick
 * then moves past the clock's last value, and store_file_text saves that value beside the
 * document. Stamps that do not parse are ignored when the clock is rebuilt, so one bad stamp does
 * not stop a load.
 */
#include "engine/store/doc.h"
#include "base/text/ascii.h"

#include <algorithm>
#include <array>

namespace quorrin::store {

namespace {

// Uppercase digits are refused so that each value has one spelling and byte order of the text
// agrees with numeric order.
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Nesting allowed in the store file. Values reach the store inside request
// envelopes with their own nesting limit and sit a few levels deeper in the
// file; a file the store wrote must always load again.
constexpr uint32_t kFileDepth = 1024;

}  // namespace

// Checks only the shape: groups of 8, 4, 4, 4 and 12 lowercase hex digits with hyphens at indexes
// 8, 13, 18 and 23.
bool is_engine_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!is_hex_lower(id[i])) {
      return false;
    }
  }
  return true;
}

// Accepts exactly 27 characters. The node is checked but not returned, so two stamps that differ
// only in their node parse to equal values.
std::optional<ClockValue> hlc_parse(std::string_view text) {
  if (text.size() != 13 + 1 + 4 + 1 + 8 || text[13] != '-' || text[18] != '-') return std::nullopt;
  ClockValue v;
  for (size_t i = 0; i < 13; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v.wall = v.wall * 10 + static_cast<uint64_t>(c - '0');
  }
  // Four hex digits reach at most 0xffff, so the later cast to 16 bits loses nothing; "000a" gives
  // 10.
  unsigned counter = 0;
  for (size_t i = 14; i < 18; ++i) {
    if (!is_hex_lower(text[i])) return std::nullopt;
    counter = counter * 16 + static_cast<unsigned>(text::hex_value(text[i]));
  }
  for (size_t i = 19; i < 27; ++i) {
    if (!is_hex_lower(text[i])) return std::nullopt;
  }
  v.counter = static_cast<uint16_t>(counter);
  return v;
}

std::string hlc_node(std::string_view engine_id) {
  // Characters, not bytes: stop after the 8th UTF-8 sequence start.
  size_t chars = 0, i = 0;
  // Continuation bytes have the top bits 10 and are not counted. Breaking at the ninth start keeps
  // the whole eighth character, and an id with fewer characters comes back complete.
  for (; i < engine_id.size(); ++i) {
    if ((static_cast<unsigned char>(engine_id[i]) & 0xC0) != 0x80) {
      if (chars == 8) break;
      ++chars;
    }
  }
  return std::string(engine_id.substr(0, i));
}

std::string hlc_text(uint64_t wall, uint16_t counter, std::string_view node) {
  std::string w = std::to_string(wall);
  std::string out;
  out.reserve(27);
  // Zero padding makes text order equal numeric order: 5 becomes "0000000000005". A longer wall is
  // written in full, and hlc_parse does not accept that form.
  if (w.size() < 13) out.append(13 - w.size(), '0');
  out += w;
  out += '-';
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(counter >> shift) & 0xF];
  out += '-';
  out += node;
  return out;
}

std::string clock_tick(StoreClock& clock, uint64_t now_ms) {
  ClockValue next;
  // A later millisecond restarts the counter: {10,3} at time 11 gives {11,0}.
  if (!clock.last || clock.last->wall < now_ms) {
    next = {now_ms, 0};
  } else if (clock.last->counter == 0xffff) {
    // One more step would wrap the counter to 0 and go backwards, so the wall moves ahead of the
    // system time instead: {10,0xffff} at 10 gives {11,0}.
    next = {clock.last->wall + 1, 0};
  } else {
    // Covers both the same millisecond and a clock that stepped back: {10,5} at time 7 gives
    // {10,6}.
    next = {clock.last->wall, static_cast<uint16_t>(clock.last->counter + 1)};
  }
  clock.last = next;
  return hlc_text(next.wall, next.counter, clock.node);
}

namespace {

void collect_fields(const FieldMap& m, std::vector<std::string_view>& out) {
  for (const auto& [k, s] : m) out.push_back(s.hlc);
}

void collect_entry(const Entry& e, std::vector<std::string_view>& out) {
  collect_fields(e.fields, out);
  if (e.deleted) out.push_back(e.deleted->hlc);
}

// Only a strictly greater, well-formed stamp replaces `best`, so the clock never moves down.
void raise(std::optional<ClockValue>& best, std::string_view text) {
  auto v = hlc_parse(text);
  if (v && (!best || *v > *best)) best = v;
}

}  // namespace

// The views point into the strings of `c` and are valid only while it lives unchanged. The stamps
// are not checked here.
std::vector<std::string_view> catalog_clock_stamps(const Catalog& c) {
  std::vector<std::string_view> out;
  for (const auto& [id, p] : c.projects) {
    collect_fields(p.fields, out);
    collect_fields(p.bindings, out);
    if (p.deleted) out.push_back(p.deleted->hlc);
  }
  for (const auto* kind : {&c.tasks, &c.hosts, &c.browser_profiles}) {
    for (const auto& [id, e] : *kind) collect_entry(e, out);
  }
  collect_fields(c.settings.fields, out);
  // This key is not in the field table of Catalog, so it sits among the kept unknown keys and its
  // shape must be tested by hand before its stamp is read.
  if (auto it = c.extra.find("vuvudazidExtra"); it != c.extra.end() && it->value().is_object()) {
    const auto& o = it->value().get_object();
    if (auto h = o.find("hlc"); h != o.end() && h->value().is_string()) {
      const auto& s = h->value().get_string();
      out.emplace_back(s.data(), s.size());
    }
  }
  return out;
}

void clock_raise_to_catalog(StoreClock& clock, const Catalog& catalog) {
  for (std::string_view s : catalog_clock_stamps(catalog)) raise(clock.last, s);
}

StoreClock clock_from_doc(const StoreDoc& doc, const std::optional<std::string>& hlc_high,
                          std::string_view own_engine_id) {
  StoreClock clock;
  clock.node = hlc_node(own_engine_id);
  clock_raise_to_catalog(clock, doc.catalog);
  // The high mark can exceed every stamp in the catalogue, for example when the field that carried
  // the latest stamp is gone.
  if (hlc_high) raise(clock.last, *hlc_high);
  return clock;
}

StoreDoc store_doc_new(std::string_view engine_id) {
  StoreDoc d;
  d.engine_id = std::string(engine_id);
  return d;
}

boost::json::value store_doc_to_json(const StoreDoc& doc) { return json::to_value(doc); }

std::string store_file_text(const StoreDoc& doc, const StoreClock& clock) {
  std::string out;
  out.reserve(4096);
  out += R"({"format":1,"hlcHigh":)";
  if (clock.last) {
    json::StringSink s{out};
    json::write_string(s, hlc_text(clock.last->wall, clock.last->counter, clock.node));
  } else {
    out += "null";
  }
  out += R"(,"store":)";
  json::append_json(out, doc);
  out += '}';
  return out;
}

// "unparsable" means the bytes are not acceptable JSON, and "invalid" means the JSON has the wrong
// shape. Other wrapper members, "format" included, are not looked at.
std::expected<ParsedStoreFile, std::string_view> store_file_parse(std::string_view bytes) {
  auto tape = json::parse_tape(bytes, json::ParseOptions{.max_depth = kFileDepth});
  if (!tape) return std::unexpected(std::string_view("unparsable"));
  json::TapeCursor root(*tape, 0);
  if (root.kind() != json::Kind::object) return std::unexpected(std::string_view("invalid"));
  std::optional<json::TapeCursor> store;
  std::optional<std::string> hlc_high;
  (void)root.each_member([&](std::string_view key, const json::TapeCursor& v) -> json::Result {
    if (key == "store") {
      store = v;
    } else if (key == "hlcHigh") {
      // A high mark of another type counts as absent and does not fail the load.
      if (v.kind() == json::Kind::string) hlc_high = std::string(v.str());
      else hlc_high.reset();
    }
    return {};
  });
  if (!store) return std::unexpected(std::string_view("invalid"));
  ParsedStoreFile out;
  if (!json::read_into(*store, out.doc)) return std::unexpected(std::string_view("invalid"));
  out.hlc_high = std::move(hlc_high);
  return out;
}

bool store_holds_data(const StoreDoc& d) {
  const Catalog& c = d.catalog;
  return !d.threads.empty() || !c.projects.empty() || !c.tasks.empty() || !c.hosts.empty() ||
         !c.browser_profiles.empty() || !c.settings.fields.empty();
}

// Gives nothing when there was no import, when the counts are missing and when they do not read as
// MigrateCounts; callers cannot tell these apart.
std::optional<MigrateCounts> migrate_counts_of(const StoreDoc& doc) {
  if (!doc.migrated_from.is_object()) return std::nullopt;
  const auto& o = doc.migrated_from.get_object();
  auto it = o.find("counts");
  if (it == o.end()) return std::nullopt;
  auto r = json::from_value<MigrateCounts>(it->value());
  if (!r) return std::nullopt;
  return *r;
}

boost::json::value migrate_counts_value(const MigrateCounts& c) { return json::to_value(c); }

}  // namespace quorrin::store
