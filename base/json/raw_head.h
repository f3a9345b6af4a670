// A record's head read in one pass over its text: the text checked as
// strictly as parse_tape checks it (syntax, UTF-8, the depth limit, no key
// given twice in any object), and only the root members a reader names made
// into values. For a hot path that passes most records on as their text and
// reads a few members of each: the tape would copy every string of the
// record into its buffers first.
//
// The reader declines (nullopt) anything it is not sure the strict reader
// takes exactly as it would: a fault, a root that is not an object, a key
// with an escape, an object of many keys, a number with an exponent or of
// many digits. A caller hands a declined text to parse_tape to judge.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/sourced.h"

namespace quorrin::json {

class RawHead {
 public:
  // The root members named, in the order of the text.
  const boost::json::value& head() const { return head_; }

 private:
  friend std::optional<RawHead> read_raw_head(std::string_view text, std::span<const std::string_view> keys,
                                              uint32_t max_depth);
  friend Sourced raw_head_sourced(RawHead head, std::string text);
  RawHead() = default;
  boost::json::value head_;
  bool partial_ = false;
};

// `max_depth` as ParseOptions::max_depth.
std::optional<RawHead> read_raw_head(std::string_view text, std::span<const std::string_view> keys,
                                     uint32_t max_depth = 127);

// The record as tape_sourced_head makes it; `text` must be the text `head`
// was read from (a copy of it, or its owner).
Sourced raw_head_sourced(RawHead head, std::string text);

}  // namespace quorrin::json
