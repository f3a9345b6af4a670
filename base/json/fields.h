// Declarative records: a record declares its fields once, and one reader
// (read.h) and one writer (write.h) serve every record.
//
//   struct Hello { uint32_t protocol_version = 0; std::optional<std::string> label; };
//   constexpr auto json_record(std::type_identity<Hello>) {
//     using namespace quorrin::json;
//     return record<Hello>("struct variant ClientMsg::Hello",
//                          field("protocolVersion", &Hello::protocol_version),
//                          field("clientLabel", &Hello::label, defaulted, omit_absent));
//   }
//
// A field's key, its member, what its absence means (`Need`) and when it is
// written (`Presence`) are all there is; the declaration order is the order
// of the positional (array) form and of the written members. A tagged union
// is a std::variant with a `json_union` declaration naming its tag key and
// kind words in alternative order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace quorrin::json {

enum class Need : uint8_t {
  required,   // absent: missing-field error; must be present in the array form
  optional,   // a std::optional member: absent or null read as none; present in the array form
  defaulted,  // absent: the member keeps its default; may be left off the end of the array form
};

enum class Presence : uint8_t {
  always,       // always written
  omit_absent,  // left out when none (or empty, for lists, maps and strings)
  null_absent,  // written as null when none
  only_true,    // a flag written only when set
  omit_default, // left out when equal to the member of a value-initialised record
};

inline constexpr Need required = Need::required;
inline constexpr Need optional = Need::optional;
inline constexpr Need defaulted = Need::defaulted;
inline constexpr Presence always = Presence::always;
inline constexpr Presence omit_absent = Presence::omit_absent;
inline constexpr Presence null_absent = Presence::null_absent;
inline constexpr Presence only_true = Presence::only_true;
inline constexpr Presence omit_default = Presence::omit_default;

template <class T, class M>
struct FieldDef {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Need need;
  Presence presence;
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member, Need need = Need::required,
                               Presence presence = Presence::always) {
  return {key, member, need, presence};
}

struct NoUnknown {};

// `U` is either NoUnknown or a pointer to a boost::json::object member that
// collects the members the record does not know, in read order; they are
// written back after the known ones.
template <class T, class U, class... F>
struct RecordDef {
  std::string_view name;  // the record in error texts: "struct Envelope"
  U unknown;
  std::tuple<F...> fields;
  // Kept unknown members are written right after the field at this
  // position; by default after the last field.
  size_t unknown_after = static_cast<size_t>(-1);
  static constexpr size_t size = sizeof...(F);
  static constexpr bool keeps_unknown = !std::is_same_v<U, NoUnknown>;
};

template <class T, class... F>
constexpr auto record(std::string_view name, F... fields) {
  return RecordDef<T, NoUnknown, F...>{name, NoUnknown{}, std::tuple<F...>{fields...}};
}

template <class T, class U, class... F>
constexpr auto record_keeping(std::string_view name, U T::*unknown, F... fields) {
  return RecordDef<T, U T::*, F...>{name, unknown, std::tuple<F...>{fields...}};
}

// The same record, writing its kept unknown members right after the field
// `key` instead of after the last one (formats that place them mid-record).
template <class D>
constexpr D unknown_after(D def, std::string_view key) {
  std::apply(
      [&](const auto&... f) {
        size_t k = 0;
        ((f.key == key ? (def.unknown_after = k, ++k) : ++k), ...);
      },
      def.fields);
  return def;
}

template <class T>
concept Record = requires { json_record(std::type_identity<T>{}); };

template <Record T>
inline constexpr auto record_of = json_record(std::type_identity<T>{});

// Kind words may also be given as their position in the table.
enum class TagForm : uint8_t { word, word_or_position };

template <class V, size_t N>
struct UnionDef {
  std::string_view name;     // "internally tagged enum ClientMsg"
  std::string_view tag_key;  // "type", "kind", "op"
  std::array<std::string_view, N> words;
  TagForm form;
  static constexpr size_t size = N;
};

template <class V, size_t N>
constexpr auto tagged_union(std::string_view name, std::string_view tag_key,
                            const std::string_view (&words)[N], TagForm form = TagForm::word) {
  static_assert(std::variant_size_v<V> == N, "one kind word per alternative");
  UnionDef<V, N> d{name, tag_key, {}, form};
  for (size_t i = 0; i < N; ++i) d.words[i] = words[i];
  return d;
}

template <class V>
concept Union = requires { json_union(std::type_identity<V>{}); };

template <Union V>
inline constexpr auto union_of = json_union(std::type_identity<V>{});

}  // namespace quorrin::json
