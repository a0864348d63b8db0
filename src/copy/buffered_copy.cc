// The buffered copy: the kernel copy where no holes are made, else reading
// and writing through one buffer, with blocks of zeros turned into holes by
// seeking past them; and the interrupt-safe reads and writes it is made of.
#include "buffered_copy.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "quote.h"

namespace {

// The largest size the system passes to read and write in one call.
constexpr size_t max_single_io = 2146435072;

// The largest kernel copy request: the largest signed size with its low 30
// bits cleared, so requests stay aligned for the file systems.
constexpr uintmax_t max_copy_range_request = SSIZE_MAX & ~((uintmax_t{1} << 30) - 1);

constexpr off_t max_off = INTMAX_MAX;

// Whether the kernel copy may be used: decided at its first use, and made
// unusable when the kernel turns out not to have it.
enum class offload_state { unknown, usable, unusable };
offload_state offload_usability = offload_state::unknown;

// One read or write through io(size), repeated while it is interrupted, and
// with the largest size the kernel takes when it refuses a larger one.
template <typename Io>
ssize_t retry_io(Io io, size_t size) {
  for (;;) {
    ssize_t n = io(size);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EINVAL && size > max_single_io) {
      size = max_single_io;
      continue;
    }
    return -1;
  }
}

// Whether all size bytes at block are zero. The first bytes are looked at one
// by one until the rest is a multiple of 16 long; the rest is then compared
// with the block's start in one comparison, which holds exactly when the
// whole block repeats its zero prefix.
bool is_zero_block(const char *block, size_t size) {
  if (size == 0) {
    return true;
  }
  size_t i = 0;
  do {
    if (block[i] != 0) {
      return false;
    }
    i++;
  } while ((size - i) % 16 != 0);
  size_t rest = size - i;
  return rest == 0 || memcmp(block, block + i, rest) == 0;
}

// Makes sure the holder has a page-aligned buffer of at least size bytes.
void ensure_buffer(transfer_buffer *buffer, size_t size) {
  if (buffer->data != nullptr && buffer->size >= size) {
    return;
  }
  buffer->release();
  long page = sysconf(_SC_PAGESIZE);
  size_t alignment = page > 0 ? static_cast<size_t>(page) : 4096;
  void *block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) {
    die_out_of_memory();
  }
  buffer->data = static_cast<char *>(block);
  buffer->size = size;
}

bool write_data_run(const transfer_job &job, const char *data, size_t size) {
  if (write_full_block(job.dst_fd, data, size) != size) {
    error(0, errno, _("error writing %s"), quote_file(job.dst_name));
    return false;
  }
  return true;
}

// Whether a kernel copy that failed with this error before copying anything
// hands the job to the read loop rather than failing the copy.
bool read_loop_takes_over(int error_number) {
  switch (error_number) {
    case EPERM:
    case ENOENT:
    case EBADF:
    case EACCES:
    case EXDEV:
    case EINVAL:
    case ENOTTY:
    case ETXTBSY:
    case ENOSYS:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Keeps a refusal of the kernel copy that will recur: without the call the
// kernel refuses it for the whole run; a file system that does not offer it
// refuses it for every source; one that cannot copy from the source's file
// system (EXDEV) refuses it for every source there.
void remember_kernel_copy_refusal(int error_number, const device_pair *devices) {
  if (error_number == ENOSYS) {
    offload_usability = offload_state::unusable;
  } else if (devices != nullptr && (error_number == EOPNOTSUPP || error_number == EXDEV)) {
    refusal_scope scope = error_number == EOPNOTSUPP ? refusal_scope::every_source
                                                     : refusal_scope::source_file_system;
    remember_refusal(transfer_method::kernel_copy, scope, devices->src_dev, devices->dst_dev);
  }
}

// How the kernel copy of a buffered copy ended.
enum class kernel_copy_end { done, read_loop, failed };

// Whether a transfer that has moved total bytes, the last call n of the
// request bytes it was asked for, has reached the end of a source whose
// size known_end can be trusted (-1: none can): exactly that size, by a call
// that was not filled. A source that grew before its end was read comes out
// longer than known_end and is copied on, until a call returns 0; a source
// that grows after its end was read is copied as it was then, just as when
// it grows after that final call.
bool at_known_end(off_t known_end, off_t total, uintmax_t n, uintmax_t request) {
  return known_end >= 0 && total == known_end && n < request;
}

// The kernel copy of up to *max_bytes bytes of the job. Counts what it
// copied in *total and *max_bytes. Ends done when all of it is copied,
// read_loop when the read loop must take over (nothing was copied yet),
// failed on a reported failure. known_end as for at_known_end.
kernel_copy_end copy_with_kernel(const transfer_job &job, uintmax_t *max_bytes, off_t known_end,
                                 off_t *total) {
  const device_pair *devices = job.devices;
  if (devices != nullptr &&
      was_refused(transfer_method::kernel_copy, devices->src_dev, devices->dst_dev)) {
    // What the attempt would have reported.
    copy_report.offload = COPY_DEBUG_UNSUPPORTED;
    return kernel_copy_end::read_loop;
  }
  bool copied_any = false;
  while (*max_bytes != 0) {
    uintmax_t request = *max_bytes < max_copy_range_request ? *max_bytes : max_copy_range_request;
    ssize_t n = copy_range(job.src_fd, job.dst_fd, request);
    if (n == 0) {
      if (!copied_any) {
        return kernel_copy_end::read_loop;
      }
      copy_report.offload = COPY_DEBUG_YES;
      return kernel_copy_end::done;
    }
    if (n < 0) {
      copy_report.offload = COPY_DEBUG_UNSUPPORTED;
      if (!copied_any && read_loop_takes_over(errno)) {
        remember_kernel_copy_refusal(errno, devices);
        return kernel_copy_end::read_loop;
      }
      if (errno == EINTR) {
        copy_report.offload = COPY_DEBUG_YES;
        continue;
      }
      error(0, errno, _("error copying %s to %s"), quote_file_n(0, job.src_name),
            quote_file_n(1, job.dst_name));
      return kernel_copy_end::failed;
    }
    copy_report.offload = COPY_DEBUG_YES;
    copied_any = true;
    *total += n;
    *max_bytes -= static_cast<uintmax_t>(n);
    if (at_known_end(known_end, *total, static_cast<uintmax_t>(n), request)) {
      // The call that would return 0 here is left out.
      return kernel_copy_end::done;
    }
  }
  return kernel_copy_end::done;
}

// Passes the size bytes just read at block to the destination, in chunks of
// hole_size bytes, or as one chunk when hole_size is 0. With holes made, a
// chunk of zeros is a hole: holes are added to *pending_hole, which is
// seeked over when data follows and kept for the next read otherwise; runs
// of data chunks are written at once. Stores in *last_was_hole whether the
// final chunk was a hole.
bool place_chunks(const transfer_job &job, const char *block, size_t size, size_t hole_size,
                  off_t *pending_hole, bool *last_was_hole) {
  bool make_holes = hole_size != 0;
  size_t chunk_size = make_holes ? hole_size : size;
  const char *data_start = block;
  size_t data_length = 0;
  bool chunk_was_hole = false;
  for (size_t offset = 0; offset < size; offset += chunk_size) {
    const char *chunk = block + offset;
    size_t length = size - offset < chunk_size ? size - offset : chunk_size;
    chunk_was_hole = make_holes && is_zero_block(chunk, length);
    if (chunk_was_hole) {
      if (data_length != 0) {
        if (!write_data_run(job, data_start, data_length)) {
          return false;
        }
        data_length = 0;
      }
      if (*pending_hole > max_off - static_cast<off_t>(length)) {
        error(0, 0, _("overflow reading %s"), quote_file(job.src_name));
        return false;
      }
      *pending_hole += static_cast<off_t>(length);
    } else {
      if (*pending_hole != 0) {
        if (!create_hole(job.dst_fd, job.dst_name, *pending_hole)) {
          return false;
        }
        *pending_hole = 0;
      }
      if (data_length == 0) {
        data_start = chunk;
      }
      data_length += length;
    }
  }
  if (data_length != 0 && !write_data_run(job, data_start, data_length)) {
    return false;
  }
  *last_was_hole = chunk_was_hole;
  return true;
}

// The read loop of the buffered copy: reads up to max_bytes through the
// job's buffer until the end of the source, adding the bytes read to
// outcome->total. known_end as for at_known_end.
bool copy_by_reading(const transfer_job &job, size_t buffer_size, size_t hole_size,
                     uintmax_t max_bytes, off_t known_end, buffered_outcome *outcome) {
  transfer_buffer *buffer = job.buffer;
  off_t pending_hole = 0;  // a run of zero blocks not yet seeked over

  while (max_bytes != 0) {
    ensure_buffer(buffer, buffer_size);
    size_t request = max_bytes < buffer_size ? static_cast<size_t>(max_bytes) : buffer_size;
    ssize_t n = read_retrying(job.src_fd, buffer->data, request);
    if (n < 0) {
      error(0, errno, _("error reading %s"), quote_file(job.src_name));
      return false;
    }
    if (n == 0) {
      break;
    }
    size_t n_read = static_cast<size_t>(n);
    outcome->total += n;
    max_bytes -= n_read;
    if (!place_chunks(job, buffer->data, n_read, hole_size, &pending_hole,
                      &outcome->last_was_hole)) {
      return false;
    }
    if (at_known_end(known_end, outcome->total, n_read, request)) {
      break;  // the read that would return 0 here is left out
    }
  }

  if (pending_hole != 0 && !create_hole(job.dst_fd, job.dst_name, pending_hole)) {
    return false;
  }
  return true;
}

}  // namespace

bool offload_usable_for_release(const char *release) {
  if (release[0] == '\0' || release[1] != '.') {
    return true;
  }
  if (release[0] < '5') {
    return false;
  }
  // 5.0, 5.1 and 5.2 lack a working cross-file kernel copy.
  return !(release[0] == '5' && release[2] != '\0' && release[3] == '.' && release[2] <= '2');
}

ssize_t copy_range(int src_fd, int dst_fd, size_t length) {
  if (offload_usability == offload_state::unknown) {
    struct utsname names;
    bool usable = uname(&names) == 0 && offload_usable_for_release(names.release);
    offload_usability = usable ? offload_state::usable : offload_state::unusable;
  }
  if (offload_usability == offload_state::unusable) {
    errno = ENOSYS;
    return -1;
  }
  return copy_file_range(src_fd, nullptr, dst_fd, nullptr, length, 0);
}

ssize_t read_retrying(int fd, void *buffer, size_t size) {
  return retry_io([=](size_t n) { return read(fd, buffer, n); }, size);
}

ssize_t write_retrying(int fd, const void *buffer, size_t size) {
  return retry_io([=](size_t n) { return write(fd, buffer, n); }, size);
}

size_t write_full_block(int fd, const void *buffer, size_t size) {
  const char *next = static_cast<const char *>(buffer);
  size_t total = 0;
  while (total < size) {
    ssize_t n = write_retrying(fd, next + total, size - total);
    if (n < 0) {
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    total += static_cast<size_t>(n);
  }
  return total;
}

bool create_hole(int dst_fd, const char *dst_name, off_t length) {
  if (lseek(dst_fd, length, SEEK_CUR) < 0) {
    error(0, errno, _("cannot lseek %s"), quote_file(dst_name));
    return false;
  }
  return true;
}

void advise_sequential(int fd) {
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool copy_buffered_between(const transfer_job &job, size_t buffer_size, size_t hole_size,
                           uintmax_t max_bytes, off_t known_end, buffered_outcome *outcome) {
  *outcome = buffered_outcome{};
  if (copy_report.sparse_detection == SPARSE_DEBUG_UNKNOWN) {
    copy_report.sparse_detection = hole_size != 0 ? SPARSE_DEBUG_ZEROS : SPARSE_DEBUG_NO;
  }

  if (hole_size != 0) {
    copy_report.offload = COPY_DEBUG_AVOIDED;  // scanning for zeros needs the data here
  } else {
    switch (copy_with_kernel(job, &max_bytes, known_end, &outcome->total)) {
      case kernel_copy_end::done:
        return true;
      case kernel_copy_end::failed:
        return false;
      case kernel_copy_end::read_loop:
        break;
    }
  }
  return copy_by_reading(job, buffer_size, hole_size, max_bytes, known_end, outcome);
}

bool copy_buffered(const transfer_job &job, size_t buffer_size, size_t hole_size,
                   uintmax_t max_bytes, buffered_outcome *outcome) {
  return copy_buffered_between(job, buffer_size, hole_size, max_bytes, -1, outcome);
}
