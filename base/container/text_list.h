// A list of texts that mostly point into one block read in a single go (a
// window of a file), so a thousand lines cost one allocation instead of a
// thousand. A text that is not in the block as it stands (a mended line)
// is kept beside it. Copies share the storage, which is never written
// again once the list is built, and stays until the last copy goes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::container {

class TextList {
 public:
  TextList() = default;

  // Room for `size` bytes on an `align`-byte boundary, reserved once by the
  // reader that fills it before any text points into it; null when there is
  // no memory.
  // The room comes from malloc's heap (a large aligned allocation would be a
  // fresh mapping, paid for again in page faults on every read).
  char* reserve_block(size_t size, size_t align = 64) {
    Storage& s = storage();
    s.block.reset(static_cast<char*>(std::malloc(size + align)));
    if (!s.block) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(s.block.get());
    s.base = s.block.get() + (align - at % align) % align;
    return s.base;
  }

  // A text inside the reserved block.
  void push_view(std::string_view in_block) { items_.push_back(in_block); }
  // A text of its own, copied beside the block.
  void push_copy(std::string text) {
    Storage& s = storage();
    s.own.push_back(std::move(text));  // a deque never moves what it holds
    items_.push_back(s.own.back());
  }
  void pop_back() { items_.pop_back(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::string_view operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::string_view back() const { return items_.back(); }

  std::vector<std::string> to_strings() const { return {items_.begin(), items_.end()}; }

 private:
  struct Freer {
    void operator()(char* p) const { std::free(p); }
  };
  struct Storage {
    std::unique_ptr<char, Freer> block;
    char* base = nullptr;
    std::deque<std::string> own;
  };
  Storage& storage() {
    if (!storage_) storage_ = std::make_shared<Storage>();
    return *storage_;
  }

  std::shared_ptr<Storage> storage_;
  std::vector<std::string_view> items_;
};

}  // namespace quorrin::container
