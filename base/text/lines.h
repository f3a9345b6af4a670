// The lines of a command's output or a small file, read in place.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quorrin::text {

// The lines of `text`, each without its "\n" and a "\r" before it. Text
// after the last "\n" is a line when it is not empty, so "a\n" holds one
// line and "" none; "a\n\nb" holds an empty line between.
class Lines {
 public:
  explicit constexpr Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    constexpr iterator() = default;
    constexpr explicit iterator(std::string_view rest) : rest_(rest), at_end_(rest.empty()) { take(); }
    constexpr std::string_view operator*() const { return line_; }
    constexpr iterator& operator++() {
      at_end_ = rest_.empty();
      take();
      return *this;
    }
    constexpr iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    constexpr bool operator==(const iterator& o) const { return at_end_ == o.at_end_ && rest_.data() == o.rest_.data(); }
    constexpr bool operator==(std::default_sentinel_t) const { return at_end_; }

   private:
    constexpr void take() {
      if (at_end_) return;
      size_t nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      rest_ = nl == std::string_view::npos ? rest_.substr(rest_.size()) : rest_.substr(nl + 1);
      if (line_.ends_with('\r')) line_.remove_suffix(1);
    }
    std::string_view rest_;
    std::string_view line_;
    bool at_end_ = true;
  };

  constexpr iterator begin() const { return iterator(text_); }
  constexpr std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

constexpr Lines lines(std::string_view text) { return Lines(text); }

}  // namespace quorrin::text
