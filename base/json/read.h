// The one strict reader: reads any declared record, tagged union or plain
// type from a tape or a value, by the rules every record shares.
//
// - keys match exactly; unknown keys are skipped (or kept, for records that
//   keep them); a field key given twice is an error, also when the first
//   value was null;
// - a record may come as an array of its fields in declaration order;
//   trailing fields may be left off only when they are `defaulted`;
// - a tagged union finds its tag anywhere among the members (or first in the
//   array form); kind words may be positions where the union allows it;
// - integers have exact widths; a number with a fraction or exponent is never
//   an integer; null is accepted only where the member is std::optional.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/cursor.h"
#include "base/json/fields.h"

namespace quorrin::json {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V, class Cmp, class A>
struct is_map<std::map<std::string, V, Cmp, A>> : std::true_type {};

}  // namespace detail

// A type may take over its own reading with an ADL function
//   Result json_read(const TapeCursor&, T&) / json_read(const ValueCursor&, T&)
// and name itself in error texts with json_type_word(std::type_identity<T>).
template <class C, class T>
concept CustomRead = requires(const C& c, T& t) {
  { json_read(c, t) } -> std::same_as<Result>;
};

template <class T>
constexpr std::string_view type_word() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, std::filesystem::path>) return "path string";
  else if constexpr (detail::is_optional<T>::value) return type_word<typename T::value_type>();
  else if constexpr (detail::is_vector<T>::value) return "a sequence";
  else if constexpr (detail::is_map<T>::value) return "a map";
  else if constexpr (Record<T>) return record_of<T>.name;
  else if constexpr (Union<T>) return union_of<T>.name;
  else return "any valid JSON value";
}

template <class C, class T>
Result read_into(const C& c, T& out);

namespace detail {

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class C, class U>
Result read_unsigned(const C& c, U& out, std::string_view word) {
  switch (c.kind()) {
    case Kind::u64:
      if (c.u64() > std::numeric_limits<U>::max()) return fail(Error::invalid_value(c.found(), word));
      out = static_cast<U>(c.u64());
      return {};
    case Kind::i64: return fail(Error::invalid_value(c.found(), word));
    default: return fail(Error::invalid_type(c.found(), word));
  }
}

template <class C, class S>
Result read_signed(const C& c, S& out, std::string_view word) {
  switch (c.kind()) {
    case Kind::u64:
      if (c.u64() > static_cast<uint64_t>(std::numeric_limits<S>::max()))
        return fail(Error::invalid_value(c.found(), word));
      out = static_cast<S>(c.u64());
      return {};
    case Kind::i64:
      if (c.i64() < std::numeric_limits<S>::min()) return fail(Error::invalid_value(c.found(), word));
      out = static_cast<S>(c.i64());
      return {};
    default: return fail(Error::invalid_type(c.found(), word));
  }
}

template <class T, class C, size_t I>
Result read_field(const C& v, T& out) {
  constexpr auto& f = std::get<I>(record_of<T>.fields);
  return read_into(v, out.*(f.member));
}

template <class T, class C, size_t... I>
Result read_field_at(size_t k, const C& v, T& out, std::index_sequence<I...>) {
  using Fn = Result (*)(const C&, T&);
  static constexpr Fn table[] = {&read_field<T, C, I>...};
  return table[k](v, out);
}

template <class T>
constexpr Need need_at(size_t k) {
  constexpr auto& def = record_of<T>;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    Need needs[] = {std::get<I>(def.fields).need..., Need::defaulted};
    return needs[k];
  }(std::make_index_sequence<def.size>{});
}

template <class T>
constexpr std::string_view key_at(size_t k) {
  constexpr auto& def = record_of<T>;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    std::string_view keys[] = {std::get<I>(def.fields).key..., std::string_view{}};
    return keys[k];
  }(std::make_index_sequence<def.size>{});
}

template <class T>
constexpr size_t key_index(std::string_view key) {
  constexpr size_t n = record_of<T>.size;
  for (size_t k = 0; k < n; ++k) {
    if (key_at<T>(k) == key) return k;
  }
  return n;
}

}  // namespace detail

// The object form of a record. `skip_key` is a member already taken by an
// enclosing union (its tag).
template <Record T, class C>
Result read_record_object(const C& c, T& out, std::string_view skip_key = {}) {
  constexpr auto& def = record_of<T>;
  constexpr size_t n = def.size;
  std::array<bool, n + 1> seen{};
  auto r = c.each_member([&](std::string_view key, const C& v) -> Result {
    if (!skip_key.empty() && key == skip_key) return {};
    size_t k = detail::key_index<T>(key);
    if (k == n) {
      if constexpr (def.keeps_unknown) (out.*(def.unknown)).insert_or_assign(key, v.value());
      return {};
    }
    if (seen[k]) return detail::fail(Error::duplicate_field(key));
    seen[k] = true;
    return detail::read_field_at(k, v, out, std::make_index_sequence<n>{});
  });
  if (!r) return r;
  for (size_t k = 0; k < n; ++k) {
    if (!seen[k] && detail::need_at<T>(k) == Need::required)
      return detail::fail(Error::missing_field(detail::key_at<T>(k)));
  }
  return {};
}

// The array form of a record: its fields in declaration order, after
// `first` leading elements that belong to an enclosing union (its tag).
template <Record T, class C>
Result read_record_array(const C& c, T& out, size_t first = 0) {
  constexpr auto& def = record_of<T>;
  constexpr size_t n = def.size;
  size_t given = c.size() - first;
  auto r = c.each_element([&](size_t pos, const C& v) -> Result {
    if (pos < first || pos - first >= n) return {};
    return detail::read_field_at(pos - first, v, out, std::make_index_sequence<n>{});
  });
  if (!r) return r;
  for (size_t k = given; k < n; ++k) {
    if (detail::need_at<T>(k) != Need::defaulted)
      return detail::fail(Error::invalid_length(k, length_text(def.name, n)));
  }
  if (given > n) return detail::fail(Error::invalid_length(given, length_text_in_sequence(n)));
  return {};
}

template <Record T, class C>
Result read_record(const C& c, T& out) {
  switch (c.kind()) {
    case Kind::object: return read_record_object(c, out);
    case Kind::array: return read_record_array(c, out);
    default: return detail::fail(Error::invalid_type(c.found(), record_of<T>.name));
  }
}

// The position of a tag value in the union's kind table, or the error.
template <Union V, class C>
std::expected<size_t, Error> union_tag_index(const C& tag) {
  constexpr auto& def = union_of<V>;
  if (tag.kind() == Kind::string) {
    std::string_view w = tag.str();
    for (size_t i = 0; i < def.size; ++i) {
      if (def.words[i] == w) return i;
    }
    return std::unexpected(Error::unknown_variant(w, def.words.data(), def.size));
  }
  if (def.form == TagForm::word_or_position && tag.kind() == Kind::u64) {
    if (tag.u64() < def.size) return static_cast<size_t>(tag.u64());
    return std::unexpected(
        Error::invalid_value(tag.found(), "variant index 0 <= i < " + std::to_string(def.size)));
  }
  return std::unexpected(Error::invalid_type(tag.found(), "variant identifier"));
}

namespace detail {

template <class V, class C, size_t I>
Result read_alternative(const C& c, V& out, bool object_form) {
  using A = std::variant_alternative_t<I, V>;
  A& a = out.template emplace<I>();
  if constexpr (record_of<A>.size == 0) {
    if (!object_form && c.size() > 1) return fail(Error::invalid_length(c.size() - 1, length_text_in_sequence(0)));
    return {};
  } else {
    if (object_form) return read_record_object(c, a, union_of<V>.tag_key);
    return read_record_array(c, a, 1);
  }
}

template <class V, class C, size_t... I>
Result read_alternative_at(size_t k, const C& c, V& out, bool object_form, std::index_sequence<I...>) {
  using Fn = Result (*)(const C&, V&, bool);
  static constexpr Fn table[] = {&read_alternative<V, C, I>...};
  return table[k](c, out, object_form);
}

}  // namespace detail

template <Union V, class C>
Result read_union(const C& c, V& out) {
  constexpr auto& def = union_of<V>;
  constexpr auto seq = std::make_index_sequence<def.size>{};
  if (c.kind() == Kind::object) {
    std::optional<C> tag;
    auto r = c.each_member([&](std::string_view key, const C& v) -> Result {
      if (key != def.tag_key) return {};
      if (tag) return detail::fail(Error::duplicate_field(key));
      tag = v;
      return {};
    });
    if (!r) return r;
    if (!tag) return detail::fail(Error::missing_field(def.tag_key));
    auto k = union_tag_index<V>(*tag);
    if (!k) return detail::fail(std::move(k.error()));
    return detail::read_alternative_at(*k, c, out, true, seq);
  }
  if (c.kind() == Kind::array) {
    if (c.size() == 0) return detail::fail(Error::missing_field(def.tag_key));
    std::optional<size_t> k;
    auto r = c.each_element([&](size_t pos, const C& v) -> Result {
      if (pos != 0) return {};
      auto i = union_tag_index<V>(v);
      if (!i) return detail::fail(std::move(i.error()));
      k = *i;
      return {};
    });
    if (!r) return r;
    return detail::read_alternative_at(*k, c, out, false, seq);
  }
  return detail::fail(Error::invalid_type(c.found(), def.name));
}

template <class C, class T>
Result read_into(const C& c, T& out) {
  using detail::fail;
  if constexpr (CustomRead<C, T>) {
    return json_read(c, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.kind() != Kind::boolean) return fail(Error::invalid_type(c.found(), "a boolean"));
    out = c.boolean();
    return {};
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, uint16_t>) {
    return detail::read_unsigned(c, out, type_word<T>());
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    return detail::read_signed(c, out, type_word<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    switch (c.kind()) {
      case Kind::u64: out = static_cast<double>(c.u64()); return {};
      case Kind::i64: out = static_cast<double>(c.i64()); return {};
      case Kind::f64: out = c.f64(); return {};
      default: return fail(Error::invalid_type(c.found(), "f64"));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c.kind() != Kind::string) return fail(Error::invalid_type(c.found(), "a string"));
    out.assign(c.str());
    return {};
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (c.kind() != Kind::string) return fail(Error::invalid_type(c.found(), "path string"));
    out = std::filesystem::path(std::string(c.str()));
    return {};
  } else if constexpr (detail::is_optional<T>::value) {
    if (c.kind() == Kind::null) {
      out.reset();
      return {};
    }
    return read_into(c, out.emplace());
  } else if constexpr (detail::is_vector<T>::value) {
    if (c.kind() != Kind::array) return fail(Error::invalid_type(c.found(), "a sequence"));
    out.clear();
    out.reserve(c.size());
    return c.each_element([&](size_t, const C& e) -> Result { return read_into(e, out.emplace_back()); });
  } else if constexpr (detail::is_map<T>::value) {
    if (c.kind() != Kind::object) return fail(Error::invalid_type(c.found(), "a map"));
    out.clear();
    return c.each_member([&](std::string_view key, const C& v) -> Result {
      typename T::mapped_type m{};
      if (auto r = read_into(v, m); !r) return r;
      out.insert_or_assign(std::string(key), std::move(m));
      return {};
    });
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = c.value();
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (c.kind() != Kind::object) return fail(Error::invalid_type(c.found(), "a map"));
    out = std::move(c.value().get_object());
    return {};
  } else if constexpr (std::is_same_v<T, std::shared_ptr<const boost::json::value>>) {
    out = std::make_shared<const boost::json::value>(c.value());
    return {};
  } else if constexpr (Record<T>) {
    return read_record(c, out);
  } else if constexpr (Union<T>) {
    return read_union(c, out);
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

template <class T, class C>
std::expected<T, Error> read_as(const C& c) {
  T out{};
  if (auto r = read_into(c, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a value held in memory (a store operation, a document member).
template <class T>
std::expected<T, Error> from_value(const boost::json::value& v) {
  return read_as<T>(ValueCursor(v));
}

// Parses and reads a whole text. Errors of the record rules, which have no
// position of their own, get the position where reading stopped.
template <class T>
std::expected<T, Error> from_text(std::string_view text, const ParseOptions& opts = {}) {
  auto tape = parse_tape(text, opts);
  if (!tape) return std::unexpected(std::move(tape.error()));
  auto r = read_as<T>(TapeCursor(*tape, 0));
  if (!r) r.error().at(position_of(text, text.size()));
  return r;
}

}  // namespace quorrin::json
