// A move-only owner of one directory stream and so of the descriptor the
// stream reads.
#pragma once

#include <dirent.h>
#include <errno.h>

// Closes stream unless it is null, keeping errno: clean-up after a failure
// must not replace the error that the caller reports.
inline void close_dir_keeping_errno(DIR *stream) {
  if (stream) {
    int saved = errno;
    closedir(stream);
    errno = saved;
  }
}

struct dir_stream {
  DIR *stream = nullptr;

  dir_stream() = default;
  explicit dir_stream(DIR *opened) : stream(opened) {}
  dir_stream(const dir_stream &) = delete;
  dir_stream &operator=(const dir_stream &) = delete;
  dir_stream(dir_stream &&other) noexcept : stream(other.release()) {}
  dir_stream &operator=(dir_stream &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~dir_stream() { reset(); }

  DIR *get() const { return stream; }
  bool valid() const { return stream != nullptr; }
  // Gives up ownership without closing.
  DIR *release() {
    DIR *s = stream;
    stream = nullptr;
    return s;
  }
  // Closes the owned stream, keeping errno, and takes a new one.
  void reset(DIR *opened = nullptr) {
    close_dir_keeping_errno(stream);
    stream = opened;
  }
};
