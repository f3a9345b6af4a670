// Look-ups of a member deep inside a JSON value by its JSON pointer
// ("/response/request_id"): null, or none, when a step is missing or is not
// an object or array, so callers never write the chain of checks by hand.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace quorrin::json {

inline const boost::json::value* find(const boost::json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(boost::json::string_view(pointer.data(), pointer.size()), ec);
}

// The string at `pointer`; none when it is absent or not a string.
inline std::optional<std::string_view> find_string(const boost::json::value& v, std::string_view pointer) {
  const boost::json::value* m = find(v, pointer);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

}  // namespace quorrin::json
