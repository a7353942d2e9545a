// An owned file descriptor: one deleter and one std::unique_ptr alias.
#ifndef TESSALY_BASE_UNIQUE_FD_H_
#define TESSALY_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <cstddef>
#include <memory>

namespace tessaly {

// A descriptor as a nullable handle: -1 is the null value.
class Fd {
 public:
  Fd() = default;
  Fd(std::nullptr_t) {}  // NOLINT: the null handle
  explicit Fd(int value) : value_(value < 0 ? -1 : value) {}
  int value() const { return value_; }
  explicit operator bool() const { return value_ >= 0; }
  friend bool operator==(Fd a, Fd b) { return a.value_ == b.value_; }

 private:
  int value_ = -1;
};

struct FdCloser {
  using pointer = Fd;
  void operator()(Fd fd) const noexcept { ::close(fd.value()); }
};

using UniqueFd = std::unique_ptr<Fd, FdCloser>;

// Takes ownership of `fd`; a negative value gives the empty handle.
inline UniqueFd adoptFd(int fd) { return UniqueFd(Fd(fd)); }

}  // namespace tessaly

#endif  // TESSALY_BASE_UNIQUE_FD_H_
