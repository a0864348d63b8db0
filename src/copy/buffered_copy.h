// The buffered copy that reproduces holes, the kernel copy, and the
// interrupt-safe reads and writes they are made of.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "transfer_buffer.h"
#include "transfer_refusals.h"

// What stays fixed during one transfer: the open source and destination,
// their names for messages, the buffer that reads go through, and the file
// systems whose refusals of the kernel copy are looked up and kept (null:
// nothing is looked up or kept).
struct transfer_job {
  int src_fd;
  int dst_fd;
  const char *src_name;
  const char *dst_name;
  transfer_buffer *buffer;
  const device_pair *devices;
};

// What a buffered copy did: the bytes it read, and whether its last action
// was to skip a hole.
struct buffered_outcome {
  off_t total = 0;
  bool last_was_hole = false;
};

// copy_buffered (below) for one job. known_end, when not -1, is the size of
// a source whose size can be trusted: a kernel copy or read that brings the
// bytes moved to exactly that size without filling its request ends the
// copy, without the call that would return 0. A source read beyond that size
// is copied on to where a call returns 0.
bool copy_buffered_between(const transfer_job &job, size_t buffer_size, size_t hole_size,
                           uintmax_t max_bytes, off_t known_end, buffered_outcome *outcome);

// The buffered copy: copies up to max_bytes (the limit) from the job's
// source to its destination. With hole_size 0 the kernel copy is tried
// first and no holes are made; otherwise blocks of hole_size bytes that are
// all zero become holes (seeked over) and the kernel copy is avoided. The
// buffer of buffer_size bytes is allocated in the job's buffer on first
// need. Stores what it did in *outcome. Prints its own diagnostics and
// returns false on failure.
bool copy_buffered(const transfer_job &job, size_t buffer_size, size_t hole_size,
                   uintmax_t max_bytes, buffered_outcome *outcome);

// The kernel copy of up to length bytes at the current offsets of both
// descriptors. Returns the bytes copied, 0 at the end of the source, or -1
// with errno set; on kernels before 5.3 every call fails with ENOSYS.
ssize_t copy_range(int src_fd, int dst_fd, size_t length);
// Whether the kernel copy is usable on a kernel with this release text.
bool offload_usable_for_release(const char *release);

// One read, repeated on EINTR, and with 2146435072 bytes when the system
// refuses a larger size with EINVAL. Returns the bytes read, 0 at end of file,
// or -1 with errno set.
ssize_t read_retrying(int fd, void *buffer, size_t size);
// One write with the same rules. Returns the bytes written or -1.
ssize_t write_retrying(int fd, const void *buffer, size_t size);
// Writes all size bytes. Returns the bytes written; less than size means
// failure with errno set (ENOSPC when a write wrote nothing).
size_t write_full_block(int fd, const void *buffer, size_t size);

// Moves dst_fd's offset length bytes forward, leaving a hole. On failure
// prints "cannot lseek %s" naming dst_name and returns false.
bool create_hole(int dst_fd, const char *dst_name, off_t length);

// Tells the kernel the whole file will be read sequentially; errors ignored.
void advise_sequential(int fd);
