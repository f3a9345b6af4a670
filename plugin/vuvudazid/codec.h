// The file codec of `agents.json`: bytes to `Vuvudazid` behind the schema
// gate and back to the indented text form, with enumeration texts this
// version does not know carried across a rewrite.
//
// Preservation: after a document is read it is written again as a value
// tree and compared with the file's tree; wherever the file held a string
// that came back as "unknown", the file's object gets a "_preserved" member
// {field: text}. Records keep that member among their unknown members, so it
// travels with every copy and edit; the serialiser puts the texts back where
// the field still says "unknown" and never writes "_preserved" itself.
//
// All operations are pure.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// The version this program writes, always.
inline constexpr uint32_t VUVUDAZID_SCHEMA_VERSION = 1;
// The highest version it reads; a file at this version is never overwritten.
inline constexpr uint32_t VUVUDAZID_READABLE_SCHEMA_VERSION = 2;

struct Unparseable {
  std::string message;
};
struct NewerSchema {
  uint32_t found = 0;
  uint32_t readable = VUVUDAZID_READABLE_SCHEMA_VERSION;
  // The document as far as this version's records read it, when they do.
  std::optional<Vuvudazid> document;
};
using VuvudazidParseError = std::variant<Unparseable, NewerSchema>;

std::expected<Vuvudazid, VuvudazidParseError> vuvudazid_parse(std::string_view bytes);
// The same, letting go of the text as soon as it is parsed, before the
// document is read out of it.
std::expected<Vuvudazid, VuvudazidParseError> vuvudazid_parse_taking(std::string&& bytes);

// Reads a value that passed the schema gate, with the preservation marking.
std::expected<Vuvudazid, std::string> vuvudazid_decode_value(const boost::json::value& file_value);

// The document form: the root object starts with "schemaVersion" (as held)
// and every record follows its table. Fails only on a path that is not UTF-8.
std::expected<boost::json::value, std::string> vuvudazid_to_value(const Vuvudazid& doc);
// The same, as the compact text the writer makes.
std::expected<std::string, std::string> vuvudazid_to_text(const Vuvudazid& doc);

// Records in `file` the strings that came back "unknown" in `encoded`;
// removes every "_preserved" the file itself held. Tells whether it changed.
bool vuvudazid_mark_preserved(boost::json::value& file, const boost::json::value& encoded);
// Puts preserved texts back where the field still reads "unknown" and
// removes every "_preserved" member.
void vuvudazid_restore_preserved(boost::json::value& v);
// All entries of all "_preserved" objects, at any depth.
uint64_t vuvudazid_count_preserved(const boost::json::value& v);

// The bytes of the file: "schemaVersion" 1 first, indented by two spaces, no
// newline after the last "}". Agents whose stored "bypassPermissions" was
// lowered in memory are written with it again while they still say "auto".
// Errors read "serialize vuvudazid" with the cause behind it.
std::expected<std::string, Failure> vuvudazid_serialize(const Vuvudazid& doc);

// The file form of a document (vuvudazid_serialize's bytes), ready to be
// written. Nearly every document is written in pieces as its text is made,
// so a large one is never held as text or as a value tree; one that needs
// values put back into it (preserved texts, lowered permissions) is made
// whole once. The document must stay unchanged while this lives.
class DocumentText {
 public:
  static std::expected<DocumentText, Failure> of(const Vuvudazid& doc);
  uint64_t size() const { return size_; }
  // Hands the bytes to `chunk` in order, in pieces; the first failure stops
  // it. Gives the bytes' fingerprint.
  std::expected<Fingerprint, std::error_code> write(
      const std::function<std::expected<void, std::error_code>(std::string_view)>& chunk) const;
  // Whether the text is made as it is written (else it is held whole).
  bool streamed() const { return !text_; }

 private:
  const Vuvudazid* doc_ = nullptr;
  std::optional<std::string> text_;
  uint64_t size_ = 0;
};

// The "schemaVersion" of a file without reading the rest: 0 when the key is
// absent; none for bytes that are not a JSON object or a value that is not an
// integer from 0 to 4294967295.
std::optional<uint32_t> vuvudazid_probe_schema(std::string_view bytes);

// The empty document: no records, default settings, schema version 0.
Vuvudazid vuvudazid_empty();

}  // namespace quorrin::vuvudazid
