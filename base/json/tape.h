// The tape: a JSON text parsed once into a flat list of tokens.
//
// The strict readers need things an ordinary JSON tree loses: a key given
// twice in one object (a read error for a field, a last-value-wins entry for
// a plain value), the three number forms exactly as written, and the order of
// members. The tape keeps all of that in two flat buffers, so parsing a frame
// costs a few appends instead of a tree of allocations, and the field tables
// (read.h) walk it directly. Parsing is done by boost::json::basic_parser.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/sourced.h"

namespace quorrin::json {

enum class Tk : uint8_t { null, boolean, u64, i64, f64, string, key, object, array };

// One token. Strings and keys: `n` bytes at offset `x` of the tape's chars.
// Objects and arrays: `n` members or elements, `x` the index just past the
// container's last token. Numbers and booleans: the value's bits in `x`.
struct Tok {
  Tk k;
  uint32_t n;
  uint64_t x;
};

struct Tape {
  std::vector<Tok> toks;
  std::string chars;
  // Whether some object of the text names one key twice; known only when
  // the parse was asked to look (ParseOptions::note_duplicate_keys) and
  // kept every member (no root_keys).
  std::optional<bool> duplicate_keys;
  std::string_view str(const Tok& t) const { return {chars.data() + t.x, t.n}; }
  // Index just past the value starting at `i`.
  size_t end_of(size_t i) const {
    const Tok& t = toks[i];
    return (t.k == Tk::object || t.k == Tk::array) ? static_cast<size_t>(t.x) : i + 1;
  }
};

// Watches the tag member of a tagged message while it is parsed, so that a
// wrong, unknown or repeated tag is reported where it stands rather than
// after a later syntax fault. The watched container is the root itself when
// `root_key` is empty, else the value of that member of the root object.
struct TagWatch {
  std::string_view root_key;
  std::string_view tag_key;
  // Called with the tape and the index of the tag value's first token; a
  // returned error stops the parse.
  std::function<std::optional<Error>(const Tape&, size_t)> check;
};

struct ParseOptions {
  // Arrays and objects nest at most this many levels, the root counting as
  // the first, in kept and skipped values alike; one more level is a
  // "recursion limit exceeded" error.
  uint32_t max_depth = 127;
  // When not empty and the root is an object: only these members are kept;
  // the values of the others are passed over unchecked (but nested no
  // deeper than max_depth).
  std::span<const std::string_view> root_keys = {};
  const TagWatch* tag = nullptr;
  // Set Tape::duplicate_keys when an object kept on the tape names a key
  // twice. Readers of the value keep the last; a reader of the text may not.
  bool note_duplicate_keys = false;
  // The caller has already checked the whole text is valid UTF-8 (a line
  // reader that mends every line): the parser does not check it again.
  bool utf8_checked = false;
};

// Parses the whole text (white space allowed around the value, nothing else).
std::expected<Tape, Error> parse_tape(std::string_view text, const ParseOptions& opts = {});

// The same into an existing tape, reusing its buffers (for readers that
// parse many small texts on one thread). The tape is cleared first.
std::expected<void, Error> parse_tape_into(Tape& tape, std::string_view text, const ParseOptions& opts = {});

// The value starting at token `i`, as a plain value (see parse_value).
boost::json::value tape_value(const Tape& tape, size_t i);

// The value of a whole text parsed into `tape` (tape_value(tape, 0)),
// keeping `text` with it when the text may stand for the value: `tape` must
// have been parsed from exactly `text`, and the text is kept only when the
// tape is known to hold no key given twice (see Tape::duplicate_keys): with
// one, a reader of the text might take another value than the one kept,
// and other readers refuse such texts outright. The parse being strict
// (RFC 8259 only, UTF-8 checked, the depth limit kept), the text kept is
// valid JSON and valid UTF-8.
Sourced tape_sourced(const Tape& tape, std::string text);

// The same, keeping as the value only the root members named in `keys` (a
// partial value: the rest is made from the text when asked for). A text
// that cannot stand for its value (a key given twice), or a root that is
// not an object, gets the whole value as tape_sourced gives it.
Sourced tape_sourced_head(const Tape& tape, std::string text, std::span<const std::string_view> keys);

// Whether an object of the JSON text names one key twice, found without
// copying the text's strings (a large text is not held twice); false for a
// text that is not JSON.
bool text_repeats_a_key(std::string_view text);

// Line and column (from 1) of a byte offset of `text`.
Pos position_of(std::string_view text, size_t offset);

// Parses a JSON text into a plain value: object members keep the order read;
// a key repeated in one object keeps its first position and its last value.
std::expected<boost::json::value, Error> parse_value(std::string_view text, const ParseOptions& opts = {});

}  // namespace quorrin::json
