// The content of a userMessage (a string, an array of content items, or an
// object with "parts" and "displayText") as the input items of each
// JSON-RPC harness. Pure functions: they copy what they keep.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorrin::jsonrpc {

inline constexpr std::string_view kMuseContentUnsupported = "unsupported user message content for a muse child";
inline constexpr std::string_view kCodexContentUnsupported = "unsupported user message content for a codex child";

struct MuseContent {
  boost::json::array items;
  std::string display_text;
};

// Nothing for an object without an array "parts", null, a bool or a number.
std::optional<MuseContent> muse_user_content(const boost::json::value& content);

// Text items {"type":"text","text":…} and image items
// {"type":"localImage","path":…}; never empty (nothing when no item results).
std::optional<boost::json::array> codex_user_content(const boost::json::value& content);

}  // namespace quorrin::jsonrpc
