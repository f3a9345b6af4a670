// A JSON value with the text it was read from, for as long as the value is
// unchanged: a writer can then copy the text as it stands instead of writing
// the value again. Only a strict reader gives a value its text (see
// tape_sourced), and every change to the value goes through `edit`, which
// lets the text go, so a changed value never carries its old text.
//
// A reader that needs only a few root members of a record it passes on
// (tape_sourced_head) keeps just those as the head; the whole value is made
// from the text only when someone asks for it.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <span>

#include <string>
#include <string_view>
#include <utility>

namespace quorrin::json {

struct Tape;
class Sourced;
class RawHead;
Sourced tape_sourced(const Tape& tape, std::string text);
Sourced tape_sourced_head(const Tape& tape, std::string text, std::span<const std::string_view> keys);
Sourced raw_head_sourced(RawHead head, std::string text);

class Sourced {
 public:
  Sourced() = default;
  explicit Sourced(boost::json::value v) : value_(std::move(v)) {}
  Sourced(const Sourced& o);
  Sourced(Sourced&& o) noexcept;
  Sourced& operator=(const Sourced& o);
  Sourced& operator=(Sourced&& o) noexcept;
  ~Sourced();

  // The whole value. One read with only some root members kept (see
  // tape_sourced_head) makes the rest from its text the first time it is
  // asked for; that may happen on several threads at once.
  const boost::json::value& value() const;
  // The root members kept when it was read: all of them, unless the reader
  // was given a list. A reader that asks only for members of that list
  // reads the head and never pays for the rest.
  const boost::json::value& head() const { return value_; }
  // Whether the head lacks members the whole value has.
  bool partial() const { return partial_; }
  // The whole value, made the head (the text stays).
  const boost::json::value& whole();
  // The value, to be changed: its text is gone from here on.
  boost::json::value& edit() {
    whole();
    drop_text();
    return value_;
  }
  boost::json::value take() && {
    whole();
    drop_text();
    return std::move(value_);
  }
  bool has_text() const { return has_text_; }
  // The text the value was read from; empty when it has none.
  std::string_view text() const { return text_; }
  // Lets the text go (the value stays as it is). A partial value keeps it:
  // the rest of the value is still to be read from it.
  void drop_text() {
    if (!has_text_ || partial_) return;
    has_text_ = false;
    std::string().swap(text_);
  }

 private:
  friend Sourced tape_sourced(const Tape& tape, std::string text);
  friend Sourced tape_sourced_head(const Tape& tape, std::string text, std::span<const std::string_view> keys);
  friend Sourced raw_head_sourced(RawHead head, std::string text);
  boost::json::value value_;
  std::string text_;
  bool has_text_ = false;
  bool partial_ = false;
  // A partial value's whole, once made.
  mutable std::atomic<boost::json::value*> whole_{nullptr};
};

}  // namespace quorrin::json
