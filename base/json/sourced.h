// A JSON value with the text it was read from, for as long as the value is
// unchanged: a writer can then copy the text as it stands instead of writing
// the value again. Only a strict reader gives a value its text (see
// tape_sourced), and every change to the value goes through `edit`, which
// lets the text go, so a changed value never carries its old text.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace quorrin::json {

struct Tape;
class Sourced;
Sourced tape_sourced(const Tape& tape, std::string text);

class Sourced {
 public:
  Sourced() = default;
  explicit Sourced(boost::json::value v) : value_(std::move(v)) {}

  const boost::json::value& value() const { return value_; }
  // The value, to be changed: its text is gone from here on.
  boost::json::value& edit() {
    drop_text();
    return value_;
  }
  boost::json::value take() && {
    drop_text();
    return std::move(value_);
  }
  bool has_text() const { return has_text_; }
  // The text the value was read from; empty when it has none.
  std::string_view text() const { return text_; }
  // Lets the text go (the value stays as it is).
  void drop_text() {
    if (!has_text_) return;
    has_text_ = false;
    std::string().swap(text_);
  }

 private:
  friend Sourced tape_sourced(const Tape& tape, std::string text);
  boost::json::value value_;
  std::string text_;
  bool has_text_ = false;
};

}  // namespace quorrin::json
