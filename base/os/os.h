// Small pieces of the operating system interface every module uses: the
// error code of the last failed call, and an owned file descriptor.
#pragma once

#include <cerrno>
#include <system_error>
#include <utility>

namespace quorrin::os {

// The error code of an errno value (by default the current one).
inline std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

// An owned file descriptor, closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace quorrin::os
