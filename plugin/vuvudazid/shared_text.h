// A text that the copies of its record share. A task's description may be
// many megabytes, and the document is copied whole in a few places (the
// parse kept of the file last read, the copy an edit can be put back
// from): each copy then holds the description once between them. The text
// never changes in place; a new one is assigned.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/read.h"
#include "base/json/write.h"

namespace quorrin::vuvudazid {

class SharedText {
 public:
  using page_as = std::string;  // written as its text
  SharedText() = default;
  SharedText(std::string s)  // NOLINT(google-explicit-constructor): assigned from texts
      : text_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  SharedText(const char* s) : SharedText(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  bool empty() const { return !text_ || text_->empty(); }
  size_t size() const { return text_ ? text_->size() : 0; }

  bool operator==(const SharedText& o) const { return text_ == o.text_ || str() == o.str(); }
  bool operator==(std::string_view o) const { return str() == o; }
  bool operator==(const char* o) const { return str() == o; }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

template <class C>
json::Result json_read(const C& c, SharedText& out) {
  std::string s;
  if (auto r = json::read_into(c, s); !r) return r;
  out = SharedText(std::move(s));
  return {};
}

template <class S>
void json_write(S& s, const SharedText& t) {
  json::write_string(s, t.str());
}

}  // namespace quorrin::vuvudazid
