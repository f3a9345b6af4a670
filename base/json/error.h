// Read errors of the strict JSON reader.
//
// Every reader of the system (engine protocol, app codecs, store records,
// documents) reports failures as one `Error` value. The texts are made here
// and nowhere else, in the one wording the peers expect, so a reader only
// says *what* went wrong (a kind and its operands) and never spells a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::json {

// Where the reader stood: lines and columns count from 1.
struct Pos {
  uint64_t line = 1;
  uint64_t column = 0;
};

enum class ErrorKind : uint8_t {
  syntax,           // the JSON text itself is not valid (text names the fault)
  recursion,        // nesting too deep
  trailing,         // characters after the value
  eof,              // text ended inside a value
  missing_field,    // a required key never appeared
  duplicate_field,  // a field key given twice
  unknown_variant,  // a tag word outside the kind table
  invalid_type,     // the value has the wrong JSON type
  invalid_value,    // right type, out of range
  invalid_length,   // array form with too few or too many elements
  custom,           // a record-specific rule
};

// What a reader found where it expected something else, for error texts.
struct Found {
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object } kind = Kind::null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  std::string_view s;  // borrowed only while the error is being made
};

class Error {
 public:
  ErrorKind kind() const { return kind_; }
  // The message without position.
  const std::string& message() const { return text_; }
  const std::optional<Pos>& pos() const { return pos_; }
  uint64_t line() const { return pos_ ? pos_->line : 1; }

  // The message and, when known, " at line L column C".
  std::string text() const;

  // Attaches a position unless the error already carries one.
  Error& at(Pos p) {
    if (!pos_) pos_ = p;
    return *this;
  }

  Error& set_pos(Pos p) {
    pos_ = p;
    return *this;
  }

  static Error syntax(std::string_view what, Pos p);
  static Error eof(std::string_view what, Pos p);
  static Error recursion(Pos p);
  static Error trailing(Pos p);
  static Error missing_field(std::string_view key);
  static Error duplicate_field(std::string_view key);
  // `words` is the kind table in declared order.
  static Error unknown_variant(std::string_view word, const std::string_view* words, size_t count);
  static Error invalid_type(const Found& found, std::string_view expected);
  static Error invalid_value(const Found& found, std::string_view expected);
  // `expected` is the length text: "struct X with 3 elements", "2 elements in sequence".
  static Error invalid_length(uint64_t count, std::string_view expected);
  static Error custom(std::string_view text);

 private:
  Error(ErrorKind k, std::string text, std::optional<Pos> p = std::nullopt)
      : kind_(k), text_(std::move(text)), pos_(p) {}

  ErrorKind kind_;
  std::string text_;
  std::optional<Pos> pos_;
};

// "struct X with N elements" / "N elements in sequence" with the singular for one.
std::string length_text(std::string_view type_word, size_t fields);
std::string length_text_in_sequence(size_t fields);

// The shortest decimal text that reads back as `d`, written the way the
// writer writes numbers ("1.0", "1e21", "-0.0").
std::string format_double(double d);

}  // namespace quorrin::json
