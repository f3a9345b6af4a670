/*
 * Turns a JSON value into an McpOp, or into the text of the first thing wrong with it, and gives
 * an op's word back. The reader finds the kind word, looks up its index, then takes the fields
 * through one accessor that hides whether they came from an object or an array. The kind words,
 * the variant table and the alternatives of McpOp are matched by index alone, so a new operation
 * must take the same place in all three.
 */
#include "plugin/kernel/mcp_op.h"

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/json/error.h"

namespace quorrin::agents {

namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kWords = {"status", "authenticate", "submitCallback",
                                                    "reconnect", "toggle", "clearAuth"};

// The result borrows the JSON value's bytes, so it must not outlive that value.
std::string_view std_sv(bj::string_view s) { return std::string_view(s.data(), s.size()); }

json::Found found_of(const bj::value& v) {
  json::Found f;
  switch (v.kind()) {
    case bj::kind::null: f.kind = json::Found::Kind::null; break;
    case bj::kind::bool_: f.kind = json::Found::Kind::boolean; f.b = v.get_bool(); break;
    case bj::kind::uint64: f.kind = json::Found::Kind::u64; f.u = v.get_uint64(); break;
    case bj::kind::int64:
      // A non-negative signed integer is reported as unsigned, so 7 reads the same whichever
      // integer kind holds it; -1 stays signed.
      if (v.get_int64() >= 0) {
        f.kind = json::Found::Kind::u64;
        f.u = static_cast<uint64_t>(v.get_int64());
      } else {
        f.kind = json::Found::Kind::i64;
        f.i = v.get_int64();
      }
      break;
    case bj::kind::double_: f.kind = json::Found::Kind::f64; f.d = v.get_double(); break;
    case bj::kind::string: f.kind = json::Found::Kind::string; f.s = std_sv(v.get_string()); break;
    case bj::kind::array: f.kind = json::Found::Kind::array; break;
    case bj::kind::object: f.kind = json::Found::Kind::object; break;
  }
  return f;
}

std::string invalid_type(const bj::value& v, std::string_view expected) {
  return json::Error::invalid_type(found_of(v), expected).message();
}
std::string missing(std::string_view key) { return json::Error::missing_field(key).message(); }

// The variant's fields, looked up among the kept members (or taken by
// position from an array after the kind word).
class Fields {
 public:
  // Exactly one pointer must be set: a null array makes the lookup dereference the object.
  Fields(const bj::object* o, const bj::array* a) : o_(o), a_(a) {}
  // The variant being read, for the length text of a short array.
  void variant(std::string_view name, size_t count) {
    name_ = name;
    count_ = count;
  }
  // Nothing is coerced: a number is refused, while an empty string passes. The position counts
  // fields after the kind word and matters only for arrays.
  std::expected<std::string, std::string> text(std::string_view key, size_t pos) const {
    const bj::value* v = find(key, pos);
    if (!v) return std::unexpected(absent(key));
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::string(v->get_string());
  }
  std::expected<bool, std::string> flag(std::string_view key, size_t pos) const {
    const bj::value* v = find(key, pos);
    if (!v) return std::unexpected(absent(key));
    if (!v->is_bool()) return std::unexpected(invalid_type(*v, "a boolean"));
    return v->get_bool();
  }

 private:
  const bj::value* find(std::string_view key, size_t pos) const {
    // Element 0 is the kind word, hence the shift: in ["toggle","a",true] the flag has position 1
    // and sits at element 2. Surplus elements are never looked at.
    if (a_) return pos + 1 < a_->size() ? &(*a_)[pos + 1] : nullptr;
    // The last occurrence of a key is the one that counts.
    const bj::value* found = nullptr;
    for (const auto& m : *o_)
      if (std_sv(m.key()) == key) found = &m.value();
    return found;
  }
  std::string absent(std::string_view key) const {
    if (!a_) return missing(key);
    // The kind word is not counted, so ["toggle","a"] reports length 1. The subtraction cannot
    // wrap, because an empty array is refused before this class is built.
    return "invalid length " + std::to_string(a_->size() - 1) + ", expected struct variant McpOp::" +
           std::string(name_) + " with " + std::to_string(count_) + (count_ == 1 ? " element" : " elements");
  }
  const bj::object* o_;
  const bj::array* a_;
  std::string_view name_;
  size_t count_ = 0;
};

// The variants' names and field counts, in the order of the kind words.
constexpr std::array<std::pair<std::string_view, size_t>, 6> kVariants = {
    {{"Status", 0}, {"Authenticate", 1}, {"SubmitCallback", 2}, {"Reconnect", 1}, {"Toggle", 2}, {"ClearAuth", 1}}};

}  // namespace

std::expected<McpOp, std::string> mcp_op_read(const bj::value& v) {
  const bj::object* o = v.if_object();
  const bj::array* a = v.if_array();
  if (!o && !a) return std::unexpected(invalid_type(v, "internally tagged enum McpOp"));
  const bj::value* tag = nullptr;
  if (o) {
    for (const auto& m : *o)
      if (std_sv(m.key()) == "kind") tag = &m.value();
  } else if (!a->empty()) {
    tag = &(*a)[0];
  }
  // An empty array lands here as well as an object without the key.
  if (!tag) return std::unexpected(missing("kind"));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  std::string_view word = std_sv(tag->get_string());
  Fields f(o, a);
  // Returns before any field lookup, so extra members beside "status" are ignored.
  if (word == "status") return McpStatus{};
  size_t which = 0;
  while (which < kWords.size() && kWords[which] != word) ++which;
  // The comparison is exact and case-sensitive, so "Status" is refused with the list of known
  // words.
  if (which == kWords.size())
    return std::unexpected(json::Error::unknown_variant(word, kWords.data(), kWords.size()).message());
  f.variant(kVariants[which].first, kVariants[which].second);
  // Every remaining kind needs the server name, so its error comes before that of a second field.
  auto server = f.text("serverName", 0);
  if (!server) return std::unexpected(server.error());
  // The cases are indexes into the kind words; 0 has returned above, and the default is 5.
  switch (which) {
    case 1: return McpAuthenticate{*server};
    case 2: {
      auto url = f.text("callbackUrl", 1);
      if (!url) return std::unexpected(url.error());
      return McpSubmitCallback{*server, *url};
    }
    case 3: return McpReconnect{*server};
    case 4: {
      auto on = f.flag("enabled", 1);
      if (!on) return std::unexpected(on.error());
      return McpToggle{*server, *on};
    }
    default: return McpClearAuth{*server};
  }
}

// Relies on the alternatives' order: McpToggle is alternative 4, and word 4 is "toggle".
std::string_view mcp_op_word(const McpOp& op) { return kWords[op.index()]; }

}  // namespace quorrin::agents
