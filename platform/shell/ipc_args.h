// A command's arguments as one record (base/json/fields.h): each field is
// the invocation's member of its key, refused in the shell's own words
// (arg_missing, arg_invalid: "expected a string", "expected a boolean"), so
// a handler reads a typed record instead of picking members by name.
//
//   struct AppIdArgs { std::string app_id; };
//   constexpr auto json_record(std::type_identity<AppIdArgs>) {
//     return json::record<AppIdArgs>("app", json::field("appId", &AppIdArgs::app_id));
//   }
//   auto a = args_of<AppIdArgs>(inv);  // or the refusal text
//
// A field read as `json::optional` or `json::defaulted` may be left out (an
// optional one may also be null); the others are required. Fields are read
// in their declared order, so the first refusal is the first field's.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json/cursor.h"
#include "base/json/fields.h"
#include "base/json/read.h"
#include "platform/shell/ipc.h"

namespace quorrin::platform::shell {

namespace ipc_args_detail {

template <class M>
struct Plain {
  using type = M;
};
template <class M>
struct Plain<std::optional<M>> {
  using type = M;
};

// The shell's word for a member of this type of the wrong kind; empty when
// the reader's own words serve.
template <class M>
constexpr std::string_view expected_word() {
  using P = typename Plain<M>::type;
  if constexpr (std::is_same_v<P, std::string>) return "expected a string";
  else if constexpr (std::is_same_v<P, bool>) return "expected a boolean";
  else return {};
}

template <class M>
bool kind_matches(const boost::json::value& v) {
  using P = typename Plain<M>::type;
  if constexpr (std::is_same_v<P, std::string>) return v.is_string();
  else if constexpr (std::is_same_v<P, bool>) return v.is_bool();
  else return true;
}

}  // namespace ipc_args_detail

template <json::Record T>
std::expected<T, std::string> args_of(const Invocation& inv) {
  T out{};
  std::string err;
  auto one = [&](const auto& f) {
    if (!err.empty()) return;
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    auto v = arg_value(inv, f.key);
    const bool may_leave_out = f.need != json::Need::required;
    if (!v) {
      if (!may_leave_out || inv.raw_body) err = v.error();
      return;
    }
    if (json::detail::is_optional<M>::value && (*v)->is_null()) return;
    if (!ipc_args_detail::kind_matches<M>(**v)) {
      err = arg_invalid(inv.cmd, f.key, ipc_args_detail::expected_word<M>());
      return;
    }
    if (auto r = json::read_into(json::ValueCursor(**v), out.*(f.member)); !r)
      err = arg_invalid(inv.cmd, f.key, r.error().message());
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, json::record_of<T>.fields);
  if (!err.empty()) return std::unexpected(std::move(err));
  return out;
}

}  // namespace quorrin::platform::shell
