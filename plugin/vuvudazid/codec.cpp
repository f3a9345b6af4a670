#include "plugin/vuvudazid/codec.h"

#include <algorithm>
#include <limits>

#include "base/json/tape.h"

namespace quorrin::vuvudazid {

namespace {

constexpr std::string_view kPreserved = "_preserved";
constexpr uint32_t kMaxDepth = 128;

// A non-negative integer below 2^32, or none.
std::optional<uint32_t> as_version(const json::ValueCursor& c) {
  if (c.kind() != json::Kind::u64 || c.u64() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(c.u64());
}

bool is_unknown_text(const boost::json::value& v) { return v.is_string() && v.get_string() == "unknown"; }

// Whether any object at any depth has a "_preserved" member.
bool holds_preserved(const boost::json::value& v) {
  if (v.is_array()) return std::ranges::any_of(v.get_array(), [](const auto& e) { return holds_preserved(e); });
  if (!v.is_object()) return false;
  for (const auto& kv : v.get_object())
    if (kv.key() == kPreserved || holds_preserved(kv.value())) return true;
  return false;
}

}  // namespace

Vuvudazid vuvudazid_empty() { return Vuvudazid{}; }

std::expected<boost::json::value, std::string> vuvudazid_to_value(const Vuvudazid& doc) {
  if (auto r = check_paths(doc); !r) return std::unexpected(r.error());
  return json::to_value(doc);
}

std::expected<std::string, std::string> vuvudazid_to_text(const Vuvudazid& doc) {
  if (auto r = check_paths(doc); !r) return std::unexpected(r.error());
  return json::to_text(doc);
}

bool vuvudazid_mark_preserved(boost::json::value& file, const boost::json::value& encoded) {
  if (file.is_array() && encoded.is_array()) {
    auto& fa = file.get_array();
    const auto& ea = encoded.get_array();
    bool changed = false;
    for (size_t i = 0, n = std::min(fa.size(), ea.size()); i < n; ++i) changed |= vuvudazid_mark_preserved(fa[i], ea[i]);
    return changed;
  }
  if (!file.is_object() || !encoded.is_object()) return false;
  auto& fo = file.get_object();
  const auto& eo = encoded.get_object();
  bool changed = fo.stable_erase(kPreserved) > 0;
  for (auto& kv : fo) {
    if (const auto* e = eo.if_contains(kv.key())) changed |= vuvudazid_mark_preserved(kv.value(), *e);
  }
  boost::json::object kept;
  for (const auto& kv : eo) {
    if (kv.key() == kPreserved || !is_unknown_text(kv.value())) continue;
    const auto* f = fo.if_contains(kv.key());
    if (f && f->is_string() && !is_unknown_text(*f)) kept.emplace(kv.key(), *f);
  }
  if (!kept.empty()) {
    fo.emplace(kPreserved, std::move(kept));
    changed = true;
  }
  return changed;
}

void vuvudazid_restore_preserved(boost::json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) vuvudazid_restore_preserved(e);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.get_object();
  if (auto it = o.find(kPreserved); it != o.end()) {
    boost::json::value kept = std::move(it->value());
    o.stable_erase(it);
    if (kept.is_object()) {
      for (const auto& kv : kept.get_object()) {
        if (!kv.value().is_string()) continue;
        auto* field = o.if_contains(kv.key());
        if (field && is_unknown_text(*field)) *field = kv.value();
      }
    }
  }
  for (auto& kv : o) vuvudazid_restore_preserved(kv.value());
}

uint64_t vuvudazid_count_preserved(const boost::json::value& v) {
  uint64_t n = 0;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) n += vuvudazid_count_preserved(e);
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    if (const auto* p = o.if_contains(kPreserved); p && p->is_object()) n += p->get_object().size();
    for (const auto& kv : o) n += vuvudazid_count_preserved(kv.value());
  }
  return n;
}

std::expected<Vuvudazid, std::string> vuvudazid_decode_value(const boost::json::value& file_value) {
  auto doc = json::from_value<Vuvudazid>(file_value);
  if (!doc) return std::unexpected(doc.error().message());
  if (auto r = check_paths(*doc); !r) return std::unexpected(r.error());
  // The marking changes the document only where the file holds "_preserved"
  // or a field reads back as "unknown". A document with neither (nearly
  // every one) is read without writing it out again as a value tree.
  if (!holds_preserved(file_value)) {
    auto text = json::to_text(*doc);
    if (text.find("\"unknown\"") == std::string::npos) return std::move(*doc);
  }
  auto encoded = vuvudazid_to_value(*doc);
  if (!encoded) return std::unexpected(encoded.error());
  boost::json::value marked = file_value;
  if (!vuvudazid_mark_preserved(marked, *encoded)) return std::move(*doc);
  auto again = json::from_value<Vuvudazid>(marked);
  if (!again) return std::unexpected(again.error().message());
  return std::move(*again);
}

std::expected<Vuvudazid, VuvudazidParseError> vuvudazid_parse(std::string_view bytes) {
  auto value = json::parse_value(bytes, json::ParseOptions{.max_depth = kMaxDepth});
  if (!value) return std::unexpected(Unparseable{value.error().text()});
  if (value->is_object()) {
    if (const auto* sv = value->get_object().if_contains("schemaVersion")) {
      auto version = as_version(json::ValueCursor(*sv));
      if (!version) return std::unexpected(Unparseable{"schemaVersion is not a non-negative integer"});
      if (*version > VUVUDAZID_READABLE_SCHEMA_VERSION) {
        NewerSchema newer{*version, VUVUDAZID_READABLE_SCHEMA_VERSION, std::nullopt};
        if (auto doc = vuvudazid_decode_value(*value)) newer.document = std::move(*doc);
        return std::unexpected(std::move(newer));
      }
    }
  }
  auto doc = vuvudazid_decode_value(*value);
  if (!doc) return std::unexpected(Unparseable{std::move(doc.error())});
  return std::move(*doc);
}

std::expected<std::string, Failure> vuvudazid_serialize(const Vuvudazid& doc) {
  auto lowered = [&](const Agent& a) {
    return a.permission_mode == "auto" && doc.bypass_decayed_agents.contains(a.id);
  };
  bool any = std::ranges::any_of(doc.projects, [&](const Project& p) { return std::ranges::any_of(p.agents, lowered); });
  std::optional<Vuvudazid> restored;
  if (any) {
    restored = doc;
    for (auto& p : restored->projects) {
      for (auto& a : p.agents) {
        if (lowered(a)) a.permission_mode = "bypassPermissions";
      }
    }
  }
  auto value = vuvudazid_to_value(restored ? *restored : doc);
  if (!value) return std::unexpected(Failure("serialize vuvudazid", {value.error()}));
  vuvudazid_restore_preserved(*value);
  if (value->is_object()) value->get_object()["schemaVersion"] = VUVUDAZID_SCHEMA_VERSION;
  return json::to_pretty_text(*value);
}

std::optional<uint32_t> vuvudazid_probe_schema(std::string_view bytes) {
  static constexpr std::string_view keys[] = {"schemaVersion"};
  auto tape = json::parse_tape(bytes, json::ParseOptions{.max_depth = kMaxDepth, .root_keys = keys});
  if (!tape || tape->toks.empty() || tape->toks[0].k != json::Tk::object) return std::nullopt;
  std::optional<uint32_t> found = 0;
  size_t seen = 0;
  (void)json::TapeCursor(*tape, 0).each_member([&](std::string_view key, const json::TapeCursor& v) -> json::Result {
    if (key != "schemaVersion") return {};
    ++seen;
    if (v.kind() == json::Kind::u64 && v.u64() <= std::numeric_limits<uint32_t>::max())
      found = static_cast<uint32_t>(v.u64());
    else
      found = std::nullopt;
    return {};
  });
  if (seen > 1) return std::nullopt;
  return found;
}

}  // namespace quorrin::vuvudazid
