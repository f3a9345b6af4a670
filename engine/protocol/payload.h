// An event message's payload: one shared JSON value and, while it is a
// record as the child wrote it, that record's text (the rest of a value read
// only in part is made from it).
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json/read.h"
#include "base/json/sourced.h"
#include "base/json/write.h"

namespace quorrin::protocol {

// An immutable event payload shared by every copy of the event: a JSON
// value, used like a pointer to it, and, when the value is a record as the
// child wrote it (see json::Sourced), that record's own text. The envelope
// always carries the value written compact in its stored member order; a
// text that is already that form stands for it.
class Payload {
 public:
  Payload() = default;
  Payload(std::nullptr_t) {}
  const boost::json::value& operator*() const { return p_->value(); }
  const boost::json::value* operator->() const { return &p_->value(); }
  const boost::json::value* get() const { return p_ ? &p_->value() : nullptr; }
  // The root members its reader kept (json::Sourced::head); for rules that
  // read only those.
  const boost::json::value& head() const { return p_->head(); }
  explicit operator bool() const { return p_ != nullptr; }
  // The value's own text, or nothing (none kept, or no payload).
  std::optional<std::string_view> text() const {
    if (!p_ || !p_->has_text()) return std::nullopt;
    return p_->text();
  }
  // Lets the text go once it has been written, when this is the payload's
  // only holder (nobody else can then be reading it). Called where the
  // text was read from, its room goes back to that thread while still in
  // its caches, ready for the next record.
  void release_text() {
    if (!p_ || p_.use_count() != 1 || !p_->has_text()) return;
    // Whoever let go of the payload last did so before this point.
    std::atomic_thread_fence(std::memory_order_acquire);
    const_cast<json::Sourced&>(*p_).drop_text();
  }

 private:
  friend Payload make_payload(json::Sourced v);
  explicit Payload(std::shared_ptr<const json::Sourced> p) : p_(std::move(p)) {}
  std::shared_ptr<const json::Sourced> p_;
};

// Made as a mutable object and held as const, so that release_text may
// drop the text of a payload nobody else holds.
inline Payload make_payload(json::Sourced v) { return Payload(std::make_shared<json::Sourced>(std::move(v))); }
inline Payload make_payload(boost::json::value v) { return make_payload(json::Sourced(std::move(v))); }

template <class S>
void json_write(S& s, const Payload& p) {
  // A record's text that is already the value's compact form is copied as
  // it stands: the value of a record read in part is then never made.
  if (auto text = p.text(); text && json::is_compact_form(*text)) {
    s.append(text->data(), text->size());
  } else if (p) {
    json::write_value(s, *p);
  } else {
    s.append("null", 4);
  }
}

template <class C>
json::Result json_read(const C& c, Payload& out) {
  out = make_payload(c.value());
  return {};
}

}  // namespace quorrin::protocol
