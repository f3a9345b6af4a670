// Text that reaches a person's eyes from places the app does not control
// (a title another program dropped, a name typed or pasted, a terminal's
// output): what may stand in a shown name, and terminal escapes removed.
// A control character can move the cursor, retitle or clear a terminal, or
// break a line where none is seen; a bidi override or isolate makes a name
// read otherwise than it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::text {

// Byte length of the character at `s[i]` when a shown name must not hold
// it: C0 controls, DEL, C1 controls (U+0080 to U+009F) and the explicit
// bidi embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069); 0 for any other character.
size_t shown_unsafe_len(std::string_view s, size_t i);
// The byte offset of the first such character; none when there is none.
std::optional<size_t> shown_unsafe_find(std::string_view s);
// `s` fit to show as a name: terminal escape sequences dropped whole, a
// control that is white space (tab, line feed, vertical tab, form feed,
// carriage return, U+0085) as one blank, every other unsafe character
// dropped.
std::string shown_text_clean(std::string_view s);
// `s` with every such character written as an escape, "\x1b" below U+0080
// and "\u202e" above, and every byte that begins no well-formed UTF-8
// sequence as "\xff", so a name shows whole, on one line, as it reads.
std::string shown_text_escaped(std::string_view s);

// The text without CSI, OSC (an OSC 8 link's hidden target included: only
// its visible text stays) and other escape sequences; a sequence cut off
// at the end is dropped, so a later read that completes it reads the same.
std::string terminal_escapes_strip(std::string_view text);

}  // namespace quorrin::text
