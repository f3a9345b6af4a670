// A first-in first-out queue for the many small queues an agent keeps
// (its stdin lines, the lines one read framed, the answers it was given).
// Unlike std::deque, which allocates a 512-byte block as it is built, an
// empty Fifo holds no memory: room is taken at the first push and given
// back whenever the queue runs empty, so an idle agent pays nothing for
// queues that are only busy now and then.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorrin::container {

template <class T>
class Fifo {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }

  void push_back(T v) { items_.push_back(std::move(v)); }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }

  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      // Taken items are moved out at most once per half of the queue.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Moves every item to the end of `out`. Into an empty `out` the items go
  // with their room, no item moved, and `out`'s room is kept for the next
  // pushes: a reader that hands over one batch per read allocates nothing.
  void take_all(std::vector<T>& out) {
    if (out.empty() && head_ == 0) {
      out.swap(items_);
      items_.clear();
      return;
    }
    for (auto it = begin(); it != end(); ++it) out.push_back(std::move(*it));
    clear();
  }

  // Empties the queue and gives its room back.
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  // The items' room (for tests of its release).
  size_t capacity() const { return items_.capacity(); }

 private:
  static constexpr size_t kCompactAfter = 32;
  std::vector<T> items_;
  size_t head_ = 0;
};

}  // namespace quorrin::container
