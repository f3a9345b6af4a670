// The TypeScript type the page reads a command's answer as, derived from the
// C++ type its handler answers with (`d.declare<...>(...).returns<T>()`), so
// the page's table and the handler's answer cannot drift apart:
//
//   void, std::nullptr_t                null
//   bool                                boolean
//   integers                            number
//   floating point                      number | null (the writer writes
//                                       a non-finite one as null)
//   std::string, a path                 string
//   std::optional<X>                    X | null
//   std::vector<X>                      X[]
//   std::map<std::string, X>            Record<string, X>
//   boost::json::value                  unknown
//   a record (base/json/fields.h)       { key: X; ... }, a member left out
//                                       when none (omit_absent, only_true,
//                                       omit_default) as "key?: X"
//   a tagged union                      one record per alternative, its tag
//                                       member first
//   the document's records              Agent, Host, Project, Vuvudazid
//                                       (the page's client/document.ts);
//                                       Task, written from its record into
//                                       the generated table (task_page_ts)
//
// A type the writer writes by its own `json_write` as one of a few words
// names them with an ADL `page_words(std::type_identity<T>)` (the array its
// writer reads too): the page reads "a" | "b". One written by its own
// `json_write` in the form of another type names that type `T::page_as`
// (a test holds the two writers to the same text).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/fields.h"
#include "base/json/read.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// The page's union of these texts: "a" | "b".
inline std::string ts_words(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += " | ";
    out += '"';
    out += w;
    out += '"';
  }
  return out;
}

template <class T>
std::string answer_ts();

namespace answer_ts_detail {

template <class T>
concept NamesPageWords = requires { page_words(std::type_identity<T>{}); };

template <class T>
constexpr bool is_optional = json::detail::is_optional<T>::value;

template <class T>
concept WrittenAs = requires { typename T::page_as; };

// A union reads ambiguously as an array's element or beside "| null".
inline std::string grouped(std::string t) {
  return t.find(" | ") == std::string::npos ? t : "(" + t + ")";
}

template <json::Record T>
std::string record_members(std::string lead) {
  std::string out = "{ " + lead;
  bool first = lead.empty();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = typename std::remove_cvref_t<decltype(fd)>::member_type;
          const bool left_out = fd.presence == json::Presence::omit_absent || fd.presence == json::Presence::only_true ||
                                fd.presence == json::Presence::omit_default;
          std::string type;
          // An optional left out when none is never written as null.
          if constexpr (is_optional<M>)
            type = left_out ? answer_ts<typename M::value_type>() : answer_ts<M>();
          else
            type = answer_ts<M>();
          if (!first) out += "; ";
          first = false;
          out += fd.key;
          out += left_out ? "?: " : ": ";
          out += type;
        };
        (one(f), ...);
        (void)one;  // a record of no fields
      },
      json::record_of<T>.fields);
  if constexpr (json::record_of<T>.keeps_unknown) out += first ? "[k: string]: unknown" : "; [k: string]: unknown";
  return out + (first && !json::record_of<T>.keeps_unknown ? "}" : " }");
}

template <json::Union V, size_t... I>
std::string union_members(std::index_sequence<I...>) {
  constexpr auto& def = json::union_of<V>;
  std::string out;
  ((out += (I ? " | " : ""),
    out += record_members<std::variant_alternative_t<I, V>>(std::string(def.tag_key) + ": \"" +
                                                            std::string(def.words[I]) + "\"")),
   ...);
  return out;
}

}  // namespace answer_ts_detail

template <class T>
std::string answer_ts() {
  using namespace answer_ts_detail;
  if constexpr (NamesPageWords<T>) {
    std::string out;
    for (std::string_view w : page_words(std::type_identity<T>{})) out += (out.empty() ? "\"" : " | \"") + std::string(w) + "\"";
    return out;
  }
  else if constexpr (WrittenAs<T>) return answer_ts<typename T::page_as>();
  else if constexpr (std::is_void_v<T> || std::is_same_v<T, std::nullptr_t>) return "null";
  else if constexpr (std::is_same_v<T, vuvudazid::Agent>) return "Agent";
  else if constexpr (std::is_same_v<T, vuvudazid::Host>) return "Host";
  else if constexpr (std::is_same_v<T, vuvudazid::Project>) return "Project";
  else if constexpr (std::is_same_v<T, vuvudazid::Vuvudazid>) return "Vuvudazid";
  else if constexpr (std::is_same_v<T, vuvudazid::Task>) return "Task";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  // The writer writes a number that is not finite as null.
  else if constexpr (std::is_floating_point_v<T>) return "number | null";
  else if constexpr (std::is_arithmetic_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, std::filesystem::path>)
    return "string";
  else if constexpr (is_optional<T>) {
    std::string out = answer_ts<typename T::value_type>();
    if (!out.ends_with(" | null")) out += " | null";  // an optional of an optional is null once
    return out;
  }
  else if constexpr (json::detail::is_vector<T>::value) return grouped(answer_ts<typename T::value_type>()) + "[]";
  else if constexpr (json::detail::is_map<T>::value) return "Record<string, " + answer_ts<typename T::mapped_type>() + ">";
  else if constexpr (std::is_same_v<T, boost::json::value>) return "unknown";
  else if constexpr (std::is_same_v<T, boost::json::object>) return "Record<string, unknown>";
  else if constexpr (json::Record<T>) return record_members<T>("");
  else if constexpr (json::Union<T>) return union_members<T>(std::make_index_sequence<json::union_of<T>.size>{});
  else static_assert(!sizeof(T), "no page type for this answer type: name its words with page_words");
}

// The page's `Task`: the document's task record as the page reads it.
inline std::string task_page_ts() { return answer_ts_detail::record_members<vuvudazid::Task>(""); }

}  // namespace quorrin::agents
