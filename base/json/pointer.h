// Look-ups of a member of a JSON value, by its key or deep inside by its
// JSON pointer ("/response/request_id"): null, or none, when a step is
// missing or is not an object or array, so callers never write the chain of
// checks by hand.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace quorrin::json {

// The member `key` of `v`; null when `v` is not an object or has none. The
// key is taken as it is (no pointer escapes), so any key can be asked for.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The string member `key` of `v`; none when it is absent or not a string.
inline std::optional<std::string_view> member_string(const boost::json::value& v, std::string_view key) {
  const boost::json::value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

// The object or array member `key` of `v`; null when absent or of another type.
inline const boost::json::object* member_object(const boost::json::value& v, std::string_view key) {
  const boost::json::value* m = member(v, key);
  return m ? m->if_object() : nullptr;
}
inline const boost::json::array* member_array(const boost::json::value& v, std::string_view key) {
  const boost::json::value* m = member(v, key);
  return m ? m->if_array() : nullptr;
}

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
