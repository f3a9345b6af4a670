// Read positions over the two sources a record can be read from: a tape
// (text just parsed; keeps repeated keys) and a plain boost::json::value
// (a value held in memory, such as a store operation). The field tables of
// read.h are written once against this interface.
#pragma once

#include <boost/json/value.hpp>

#include <bit>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/json/error.h"
#include "base/json/tape.h"

namespace quorrin::json {

using Kind = Found::Kind;
using Result = std::expected<void, Error>;

// Holds only a pointer and an index, so copies are cheap, but the tape must outlive the cursor.
// The accessors don't check the kind: a token's x is a flag, the bits of a number or a container's
// end index, so look at kind() before picking one.
class TapeCursor {
 public:
  TapeCursor(const Tape& t, size_t i) : t_(&t), i_(i) {}

  Kind kind() const {
    switch (tok().k) {
      case Tk::null: return Kind::null;
      case Tk::boolean: return Kind::boolean;
      case Tk::u64: return Kind::u64;
      case Tk::i64: return Kind::i64;
      case Tk::f64: return Kind::f64;
      // A cursor standing on a member's key reads as a string too.
      case Tk::string:
      case Tk::key: return Kind::string;
      case Tk::array: return Kind::array;
      case Tk::object: return Kind::object;
    }
    return Kind::null;
  }
  bool boolean() const { return tok().x != 0; }
  uint64_t u64() const { return tok().x; }
  int64_t i64() const { return static_cast<int64_t>(tok().x); }
  // The double's bits are kept in the integer x, so they are reinterpreted, not converted.
  double f64() const { return std::bit_cast<double>(tok().x); }
  std::string_view str() const { return t_->str(tok()); }
  size_t size() const { return tok().n; }
  size_t index() const { return i_; }
  const Tape& tape() const { return *t_; }

  // f(key, value) -> Result; stops at the first error.
  template <class F>
  Result each_member(F&& f) const {
    // A member is a key token with its value right after it. For {"a":1,"b":[2]} at index 0 the
    // keys are at 1 and 3 and the end is 6: j goes 1, 3, 6, because end_of steps over the whole
    // array at 4.
    for (size_t j = i_ + 1, end = tok().x; j < end;) {
      std::string_view key = t_->str(t_->toks[j]);
      if (auto r = f(key, TapeCursor(*t_, j + 1)); !r) return r;
      j = t_->end_of(j + 1);
    }
    return {};
  }
  // f(position, value) -> Result.
  template <class F>
  Result each_element(F&& f) const {
    size_t k = 0;
    // Elements have no key token, so j itself is the value, and end_of(j) skips all that is nested
    // in it.
    for (size_t j = i_ + 1, end = tok().x; j < end; j = t_->end_of(j), ++k) {
      if (auto r = f(k, TapeCursor(*t_, j)); !r) return r;
    }
    return {};
  }

  boost::json::value value() const { return tape_value(*t_, i_); }
  Found found() const;

 private:
  const Tok& tok() const { return t_->toks[i_]; }
  const Tape* t_;
  size_t i_;
};

// Keeps the address of the value, so one built from a temporary dangles once that statement ends.
class ValueCursor {
 public:
  explicit ValueCursor(const boost::json::value& v) : v_(&v) {}

  Kind kind() const {
    switch (v_->kind()) {
      case boost::json::kind::null: return Kind::null;
      case boost::json::kind::bool_: return Kind::boolean;
      // A signed integer that isn't negative counts as u64: a stored int64 of 5 gives u64, and -5
      // gives i64.
      case boost::json::kind::int64: return v_->get_int64() < 0 ? Kind::i64 : Kind::u64;
      case boost::json::kind::uint64: return Kind::u64;
      case boost::json::kind::double_: return Kind::f64;
      case boost::json::kind::string: return Kind::string;
      case boost::json::kind::array: return Kind::array;
      case boost::json::kind::object: return Kind::object;
    }
    return Kind::null;
  }
  bool boolean() const { return v_->get_bool(); }
  uint64_t u64() const {
    // Kind u64 covers both storages, so the stored type decides which getter is valid.
    return v_->is_uint64() ? v_->get_uint64() : static_cast<uint64_t>(v_->get_int64());
  }
  int64_t i64() const { return v_->is_int64() ? v_->get_int64() : static_cast<int64_t>(v_->get_uint64()); }
  double f64() const { return v_->get_double(); }
  std::string_view str() const {
    const auto& s = v_->get_string();
    return {s.data(), s.size()};
  }
  // Whatever isn't an object is taken for an array, so ask only containers for their size.
  size_t size() const { return v_->is_object() ? v_->get_object().size() : v_->get_array().size(); }

  template <class F>
  Result each_member(F&& f) const {
    // A boost object holds each key once, so f meets no repeats here.
    for (const auto& kv : v_->get_object()) {
      if (auto r = f(std::string_view(kv.key().data(), kv.key().size()), ValueCursor(kv.value())); !r) return r;
    }
    return {};
  }
  template <class F>
  Result each_element(F&& f) const {
    size_t k = 0;
    for (const auto& e : v_->get_array()) {
      if (auto r = f(k++, ValueCursor(e)); !r) return r;
    }
    return {};
  }

  // Copies the whole subtree; raw() lends the original instead.
  boost::json::value value() const { return *v_; }
  const boost::json::value& raw() const { return *v_; }
  Found found() const;

 private:
  const boost::json::value* v_;
};

// Reads just the accessor that matches the kind; for null, arrays and objects the kind alone is
// set.
template <class C>
Found found_at(const C& c) {
  Found f;
  f.kind = c.kind();
  switch (f.kind) {
    case Kind::boolean: f.b = c.boolean(); break;
    case Kind::u64: f.u = c.u64(); break;
    case Kind::i64: f.i = c.i64(); break;
    case Kind::f64: f.d = c.f64(); break;
    case Kind::string: f.s = c.str(); break;
    default: break;
  }
  return f;
}

inline Found TapeCursor::found() const { return found_at(*this); }
inline Found ValueCursor::found() const { return found_at(*this); }

}  // namespace quorrin::json
