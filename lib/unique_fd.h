// A move-only owner of one file descriptor, and the one way to close a
// descriptor on a path that has already failed.
#pragma once

#include <errno.h>
#include <unistd.h>

// Closes fd unless it is negative, keeping errno: clean-up after a failure
// must not replace the error that the caller reports.
inline void close_keeping_errno(int fd) {
  if (fd >= 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
}

struct unique_fd {
  int fd = -1;

  unique_fd() = default;
  explicit unique_fd(int descriptor) : fd(descriptor) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&other) noexcept : fd(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Gives up ownership without closing.
  int release() {
    int d = fd;
    fd = -1;
    return d;
  }
  // Closes the owned descriptor, keeping errno, and takes a new one.
  void reset(int descriptor = -1) {
    close_keeping_errno(fd);
    fd = descriptor;
  }
  // Closes the descriptor and reports the result: 0, or -1 with errno set.
  int close() { return ::close(release()); }
};
