#include "exit_streams.h"

#include <errno.h>
#include <error.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

// glibc marks a stream that holds pushed-back characters with this flag.
constexpr int stream_in_backup = 0x100;

bool has_pushed_back_data(FILE *stream) {
  return (stream->_flags & stream_in_backup) != 0;
}

// Bytes read from the descriptor into the buffer but not yet consumed.
size_t read_ahead_bytes(FILE *stream) {
  if (!__freading(stream) || __fwriting(stream)) {
    return 0;
  }
  size_t n = stream->_IO_read_end - stream->_IO_read_ptr;
  // During pushback the read pointers cover the backup area and the save pointers the main buffer,
  // so both count.
  if (has_pushed_back_data(stream)) {
    n += stream->_IO_save_end - stream->_IO_save_base;
  }
  return n;
}

// The error of output a child lost on standard output, for the report at
// exit.
int lost_output_errno = 0;

}  // namespace

void mark_output_lost(FILE *stream, int errnum) {
  stream->_flags |= _IO_ERR_SEEN;
  if (stream == stdout && lost_output_errno == 0) {
    lost_output_errno = errnum;
  }
}

int resync_input_stream(FILE *stream) {
  if (stream == nullptr || !__freading(stream)) {
    return fflush(stream);
  }
  if (has_pushed_back_data(stream) && fseeko(stream, 0, SEEK_CUR) != 0) {
    return EOF;
  }
  return fflush(stream);
}

int close_stream_checked(FILE *stream) {
  const bool some_pending = __fpending(stream) != 0;
  const bool prev_fail = ferror(stream) != 0;

  int flush_errno = 0;
  int fd = fileno(stream);
  // Input that cannot seek, such as a pipe, has no offset to restore, so it is not flushed.
  if (fd >= 0 && (!__freading(stream) || lseek(fd, 0, SEEK_CUR) != -1)) {
    if (resync_input_stream(stream) != 0) {
      flush_errno = errno;
    }
  }
  int result = fclose(stream);
  if (flush_errno != 0) {
    errno = flush_errno;
    result = EOF;
  }
  const bool close_fail = result != 0;
  // Without an earlier error, EBADF with 0 bytes pending gives 0, but with 1 byte pending gives
  // -1.
  if (prev_fail || (close_fail && (some_pending || errno != EBADF))) {
    if (!close_fail) {
      errno = 0;
    }
    return -1;
  }
  return 0;
}

void finish_standard_output() {
  if (close_stream_checked(stdout) != 0) {
    error(0, errno != 0 ? errno : lost_output_errno, "%s", _("write error"));
    _exit(failure_exit_status);
  }
  if (close_stream_checked(stderr) != 0) {
    _exit(failure_exit_status);
  }
}

void finish_standard_streams() {
  bool fail = false;
  if (read_ahead_bytes(stdin) > 0 && lseek(fileno(stdin), 0, SEEK_CUR) != -1 &&
      resync_input_stream(stdin) != 0) {
    fail = true;
  }
  int saved_errno = errno;
  if (close_stream_checked(stdin) != 0) {
    if (!fail) {
      saved_errno = errno;
    }
    fail = true;
  }
  if (fail) {
    error(0, saved_errno, "%s", _("error closing file"));
  }
  finish_standard_output();
  // Exiting waits until here so that standard output is still flushed after an input failure.
  if (fail) {
    _exit(failure_exit_status);
  }
}
