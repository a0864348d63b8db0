// Data transfer: a clone where the file system shares storage, else the
// kernel copy, else reading and writing through one buffer; holes of a sparse
// source are reproduced by seeking past them.
#include "transfer.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "copy_options.h"
#include "diagnostics.h"
#include "quote.h"

copy_report_record copy_report;

namespace {

// The transfer size of files whose block size is unknown or small.
constexpr size_t default_io_size = 131072;

// The largest size the system passes to read and write in one call.
constexpr size_t max_single_io = 2146435072;

// The largest kernel copy request: the largest signed size with its low 30
// bits cleared, so requests stay aligned for the file systems.
constexpr uintmax_t max_copy_range_request = SSIZE_MAX & ~((uintmax_t{1} << 30) - 1);

constexpr off_t max_off = INTMAX_MAX;

enum class scan_type { plain, zeros, seek };

// Whether the kernel copy may be used: decided at its first use, and made
// unusable when the kernel turns out not to have it.
enum class offload_state { unknown, usable, unusable };
offload_state offload_usability = offload_state::unknown;

// Refusals kept for the rest of the run, so that a method a file system
// turned down is not tried again for every later file there. A refusal
// either holds for every source (the destination's file system cannot do
// it at all) or only for sources on the one file system src_dev.
enum class transfer_method { clone, kernel_copy };
struct refusal {
  transfer_method method;
  bool every_source;
  dev_t dst_dev;
  dev_t src_dev;
};
// A run writes to few file systems; refusals beyond these are not kept and
// only cost the attempts.
constexpr size_t max_refusals = 16;
refusal refusals[max_refusals];
size_t refusal_count = 0;

bool was_refused(transfer_method method, dev_t src_dev, dev_t dst_dev) {
  for (size_t i = 0; i < refusal_count; i++) {
    const refusal &r = refusals[i];
    if (r.method == method && r.dst_dev == dst_dev && (r.every_source || r.src_dev == src_dev)) {
      return true;
    }
  }
  return false;
}

void remember_refusal(transfer_method method, bool every_source, dev_t src_dev, dev_t dst_dev) {
  if (refusal_count < max_refusals && !was_refused(method, src_dev, dst_dev)) {
    refusals[refusal_count++] = {method, every_source, dst_dev, src_dev};
  }
}

// The file systems of a source and its destination, for the kernel copy's
// refusals.
struct device_pair {
  dev_t src_dev;
  dev_t dst_dev;
};

const char *debug_value_text(int value) {
  switch (value) {
    case COPY_DEBUG_NO:
      return "no";
    case COPY_DEBUG_YES:
      return "yes";
    case COPY_DEBUG_AVOIDED:
      return "avoided";
    case COPY_DEBUG_UNSUPPORTED:
      return "unsupported";
    default:
      return "unknown";
  }
}

const char *sparse_value_text(int value) {
  switch (value) {
    case SPARSE_DEBUG_NO:
      return "no";
    case SPARSE_DEBUG_ZEROS:
      return "zeros";
    case SPARSE_DEBUG_SEEK_HOLE:
      return "SEEK_HOLE";
    case SPARSE_DEBUG_SEEK_HOLE_ZEROS:
      return "SEEK_HOLE + zeros";
    default:
      return "unknown";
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

size_t greatest_common_divisor(size_t a, size_t b) {
  while (b != 0) {
    size_t t = a % b;
    a = b;
    b = t;
  }
  return a;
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

bool write_data_run(int dst_fd, const char *dst_name, const char *data, size_t size) {
  if (write_full_block(dst_fd, data, size) != size) {
    error(0, errno, _("error writing %s"), quote_file(dst_name));
    return false;
  }
  return true;
}

// Keeps a refusal of the kernel copy that will recur: without the call the
// kernel refuses it for the whole run; a file system that does not offer it
// refuses it for every source; one that cannot copy from the source's file
// system (EXDEV) refuses it for every source there.
void remember_kernel_copy_refusal(int error_number, const device_pair *devices) {
  if (error_number == ENOSYS) {
    offload_usability = offload_state::unusable;
  } else if (devices != nullptr && (error_number == EOPNOTSUPP || error_number == EXDEV)) {
    remember_refusal(transfer_method::kernel_copy, error_number == EOPNOTSUPP, devices->src_dev,
                     devices->dst_dev);
  }
}

// The kernel copy of the buffered copy between files on the given file
// systems (null: not known, nothing is remembered). Returns 1 when the whole
// job is done, 0 when the read loop must take over (nothing was copied yet),
// -1 on a reported failure.
int copy_with_kernel(int src_fd, int dst_fd, const char *src_name, const char *dst_name,
                     const device_pair *devices, uintmax_t *max_bytes, off_t *total) {
  if (devices != nullptr &&
      was_refused(transfer_method::kernel_copy, devices->src_dev, devices->dst_dev)) {
    // What the attempt would have reported.
    copy_report.offload = COPY_DEBUG_UNSUPPORTED;
    return 0;
  }
  bool copied_any = false;
  while (*max_bytes != 0) {
    uintmax_t request = *max_bytes < max_copy_range_request ? *max_bytes : max_copy_range_request;
    ssize_t n = copy_range(src_fd, dst_fd, request);
    if (n == 0) {
      if (!copied_any) {
        return 0;
      }
      copy_report.offload = COPY_DEBUG_YES;
      return 1;
    }
    if (n < 0) {
      copy_report.offload = COPY_DEBUG_UNSUPPORTED;
      if (!copied_any) {
        switch (errno) {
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
            remember_kernel_copy_refusal(errno, devices);
            return 0;
          default:
            break;
        }
      }
      if (errno == EINTR) {
        copy_report.offload = COPY_DEBUG_YES;
        continue;
      }
      error(0, errno, _("error copying %s to %s"), quote_file_n(0, src_name),
            quote_file_n(1, dst_name));
      return -1;
    }
    copy_report.offload = COPY_DEBUG_YES;
    copied_any = true;
    *total += n;
    *max_bytes -= static_cast<uintmax_t>(n);
  }
  return 1;
}

// copy_buffered between files on the given file systems (null: not known).
bool copy_buffered_between(const device_pair *devices, int src_fd, int dst_fd,
                           transfer_buffer *buffer, size_t buffer_size, size_t hole_size,
                           const char *src_name, const char *dst_name, uintmax_t max_bytes,
                           off_t *total, bool *last_was_hole);

// Copies the data and holes of a source whose holes the kernel reports,
// extent by extent; first_data is the first data offset, or -1 for none.
bool copy_extents(const device_pair *devices, int src_fd, int dst_fd, transfer_buffer *buffer,
                  size_t buffer_size, const char *src_name, const char *dst_name, off_t source_size,
                  off_t first_data) {
  copy_report.sparse_detection = SPARSE_DEBUG_SEEK_HOLE;
  off_t last_start = 0;
  off_t last_length = 0;
  off_t dst_position = 0;
  bool hole_at_end = true;
  off_t data = first_data;

  while (data >= 0) {
    off_t end = lseek(src_fd, data, SEEK_HOLE);
    if (end < 0) {
      if (errno != ENXIO) {
        error(0, errno, _("cannot lseek %s"), quote_file(src_name));
        return false;
      }
      end = source_size;
      if (end <= data) {
        // The source shrank below this extent: find its present end.
        source_size = lseek(src_fd, 0, SEEK_END);
        if (source_size < 0) {
          error(0, errno, _("cannot lseek %s"), quote_file(src_name));
          return false;
        }
        if (source_size <= data) {
          break;
        }
        end = source_size;
      }
    }
    if (source_size < end) {
      source_size = end;  // the source grew
    }
    if (lseek(src_fd, data, SEEK_SET) < 0) {
      error(0, errno, _("cannot lseek %s"), quote_file(src_name));
      return false;
    }

    hole_at_end = false;
    off_t gap = data - (last_start + last_length);
    if (gap != 0) {
      if (!create_hole(dst_fd, dst_name, gap)) {
        return false;
      }
      hole_at_end = true;
    }

    off_t extent_length = end - data;
    off_t n_read = 0;
    bool last_was_hole = false;
    if (!copy_buffered_between(devices, src_fd, dst_fd, buffer, buffer_size, 0, src_name, dst_name,
                               static_cast<uintmax_t>(extent_length), &n_read, &last_was_hole)) {
      return false;
    }
    dst_position = data + n_read;
    if (n_read != 0) {
      hole_at_end = last_was_hole;
    }
    if (n_read < extent_length) {
      source_size = dst_position;  // the source shrank while being copied
      break;
    }

    last_start = data;
    last_length = extent_length;
    data = lseek(src_fd, dst_position, SEEK_DATA);
    if (data < 0 && errno != ENXIO) {
      error(0, errno, _("cannot lseek %s"), quote_file(src_name));
      return false;
    }
  }

  if (dst_position < source_size || hole_at_end) {
    if (ftruncate(dst_fd, source_size) != 0) {
      error(0, errno, _("failed to extend %s"), quote_file(dst_name));
      return false;
    }
  }
  return true;
}

}  // namespace

transfer_buffer::~transfer_buffer() {
  release();
}

void transfer_buffer::release() {
  free(data);
  data = nullptr;
  size = 0;
}

void reset_copy_report() {
  copy_report.offload = COPY_DEBUG_UNKNOWN;
  copy_report.reflink = COPY_DEBUG_UNKNOWN;
  copy_report.sparse_detection = SPARSE_DEBUG_UNKNOWN;
}

void print_copy_report() {
  printf(_("copy offload: %s, reflink: %s, sparse detection: %s\n"),
         debug_value_text(copy_report.offload), debug_value_text(copy_report.reflink),
         sparse_value_text(copy_report.sparse_detection));
}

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

namespace {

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

}  // namespace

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

size_t io_block_size(const struct stat *attributes) {
  blksize_t block = attributes->st_blksize;
  if (block <= 0) {
    return default_io_size;
  }
  size_t b = static_cast<size_t>(block);
  size_t size = b + (default_io_size - 1) - (default_io_size - 1) % b;
  if (S_ISREG(attributes->st_mode) && (size & (size - 1)) != 0) {
    size_t power = 1;
    while (power < size && power <= SIZE_MAX / 2) {
      power <<= 1;
    }
    if (power > size) {
      size = power;
    }
  }
  return size;
}

namespace {

bool copy_buffered_between(const device_pair *devices, int src_fd, int dst_fd,
                           transfer_buffer *buffer, size_t buffer_size, size_t hole_size,
                           const char *src_name, const char *dst_name, uintmax_t max_bytes,
                           off_t *total, bool *last_was_hole) {
  *total = 0;
  *last_was_hole = false;
  if (copy_report.sparse_detection == SPARSE_DEBUG_UNKNOWN) {
    copy_report.sparse_detection = hole_size != 0 ? SPARSE_DEBUG_ZEROS : SPARSE_DEBUG_NO;
  }

  if (hole_size == 0) {
    int done = copy_with_kernel(src_fd, dst_fd, src_name, dst_name, devices, &max_bytes, total);
    if (done != 0) {
      return done > 0;
    }
  } else {
    copy_report.offload = COPY_DEBUG_AVOIDED;
  }

  bool make_holes = hole_size != 0;
  size_t chunk_size = make_holes ? hole_size : buffer_size;
  off_t pending_hole = 0;  // a run of zero blocks not yet seeked over

  while (max_bytes != 0) {
    ensure_buffer(buffer, buffer_size);
    size_t request = max_bytes < buffer_size ? static_cast<size_t>(max_bytes) : buffer_size;
    ssize_t n = read_retrying(src_fd, buffer->data, request);
    if (n < 0) {
      error(0, errno, _("error reading %s"), quote_file(src_name));
      return false;
    }
    if (n == 0) {
      break;
    }
    size_t n_read = static_cast<size_t>(n);
    *total += n;
    max_bytes -= n_read;

    const char *data_start = buffer->data;
    size_t data_length = 0;
    bool chunk_was_hole = false;
    for (size_t offset = 0; offset < n_read; offset += chunk_size) {
      const char *chunk = buffer->data + offset;
      size_t length = n_read - offset < chunk_size ? n_read - offset : chunk_size;
      chunk_was_hole = make_holes && is_zero_block(chunk, length);
      if (chunk_was_hole) {
        if (data_length != 0) {
          if (!write_data_run(dst_fd, dst_name, data_start, data_length)) {
            return false;
          }
          data_length = 0;
        }
        if (pending_hole > max_off - static_cast<off_t>(length)) {
          error(0, 0, _("overflow reading %s"), quote_file(src_name));
          return false;
        }
        pending_hole += static_cast<off_t>(length);
      } else {
        if (pending_hole != 0) {
          if (!create_hole(dst_fd, dst_name, pending_hole)) {
            return false;
          }
          pending_hole = 0;
        }
        if (data_length == 0) {
          data_start = chunk;
        }
        data_length += length;
      }
    }
    if (data_length != 0 && !write_data_run(dst_fd, dst_name, data_start, data_length)) {
      return false;
    }
    *last_was_hole = chunk_was_hole;
  }

  if (pending_hole != 0 && !create_hole(dst_fd, dst_name, pending_hole)) {
    return false;
  }
  return true;
}

}  // namespace

bool copy_buffered(int src_fd, int dst_fd, transfer_buffer *buffer, size_t buffer_size,
                   size_t hole_size, const char *src_name, const char *dst_name,
                   uintmax_t max_bytes, off_t *total, bool *last_was_hole) {
  return copy_buffered_between(nullptr, src_fd, dst_fd, buffer, buffer_size, hole_size, src_name,
                               dst_name, max_bytes, total, last_was_hole);
}

void forget_transfer_refusals() {
  refusal_count = 0;
}

bool transfer_data(int src_fd, int dst_fd, const char *src_name, const char *dst_name,
                   const struct stat *src_attributes, const copy_options *options,
                   transfer_buffer *buffer) {
  (void)options;  // the engine runs with automatic sparseness and cloning

  // The destination's attributes are needed after a refused clone; they are
  // asked for first only when a refusal is known, to look it up.
  struct stat dst_attributes;
  bool have_dst_attributes = false;
  if (refusal_count != 0) {
    if (fstat(dst_fd, &dst_attributes) != 0) {
      error(0, errno, _("cannot fstat %s"), quote_file(dst_name));
      return false;
    }
    have_dst_attributes = true;
  }

  // A file system that does not offer the clone (EOPNOTSUPP) or does not
  // know the request (ENOTTY) refuses it for every file; the other refusals
  // (another mount or file system, a file it cannot share) depend on the
  // pair and are asked again.
  int clone_error = 0;
  if (have_dst_attributes &&
      was_refused(transfer_method::clone, src_attributes->st_dev, dst_attributes.st_dev)) {
    clone_error = EOPNOTSUPP;
  } else if (ioctl(dst_fd, FICLONE, src_fd) == 0) {
    copy_report.reflink = COPY_DEBUG_YES;
    return true;
  } else {
    clone_error = errno;
    if (errno == EIO || errno == ENOMEM || errno == ENOSPC || errno == EDQUOT) {
      error(0, errno, _("failed to clone %s from %s"), quote_file_n(0, dst_name),
            quote_file_n(1, src_name));
      return false;
    }
  }
  copy_report.reflink = COPY_DEBUG_UNSUPPORTED;

  if (!have_dst_attributes && fstat(dst_fd, &dst_attributes) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_file(dst_name));
    return false;
  }
  if (clone_error == EOPNOTSUPP || clone_error == ENOTTY) {
    remember_refusal(transfer_method::clone, true, src_attributes->st_dev, dst_attributes.st_dev);
  }
  // An empty regular source is not worth remembering anything for: the
  // kernel copy answers it with 0 before it checks the file systems.
  device_pair devices = {src_attributes->st_dev, dst_attributes.st_dev};
  const device_pair *known_devices =
      S_ISREG(src_attributes->st_mode) && src_attributes->st_size == 0 ? nullptr : &devices;
  size_t buffer_size = io_block_size(&dst_attributes);
  size_t hole_size = dst_attributes.st_blksize > 0 ? dst_attributes.st_blksize : 512;

  scan_type scan = scan_type::plain;
  off_t first_data = -1;
  if (S_ISREG(src_attributes->st_mode) &&
      src_attributes->st_blocks < src_attributes->st_size / 512) {
    first_data = lseek(src_fd, 0, SEEK_DATA);
    if (first_data >= 0) {
      scan = scan_type::seek;
    } else if (errno == ENXIO) {
      scan = scan_type::seek;  // nothing but a hole
    } else if (errno == EINVAL || errno == EOPNOTSUPP) {
      scan = scan_type::zeros;
    } else {
      error(0, errno, _("cannot lseek %s"), quote_file(src_name));
      return false;
    }
  }

  advise_sequential(src_fd);

  if (scan == scan_type::plain) {
    // Read in multiples of both block sizes; a small file in one read.
    size_t source_block = io_block_size(src_attributes);
    size_t multiple = source_block;
    size_t divisor = greatest_common_divisor(source_block, buffer_size);
    size_t quotient = source_block / divisor;
    if (quotient <= SSIZE_MAX / buffer_size) {
      multiple = quotient * buffer_size;
    }
    if (S_ISREG(src_attributes->st_mode) && src_attributes->st_size >= 0 &&
        static_cast<uintmax_t>(src_attributes->st_size) < buffer_size) {
      buffer_size = static_cast<size_t>(src_attributes->st_size) + 1;
    }
    size_t rounded = 0;
    if (buffer_size <= SSIZE_MAX - (multiple - 1)) {
      rounded = (buffer_size + multiple - 1) / multiple * multiple;
    }
    buffer_size = rounded == 0 || rounded > SSIZE_MAX ? multiple : rounded;
  }

  off_t n_read = 0;
  bool last_was_hole = false;
  switch (scan) {
    case scan_type::seek:
      return copy_extents(known_devices, src_fd, dst_fd, buffer, buffer_size, src_name, dst_name,
                          src_attributes->st_size, first_data);
    case scan_type::zeros:
      if (!copy_buffered_between(known_devices, src_fd, dst_fd, buffer, buffer_size, hole_size,
                                 src_name, dst_name, UINTMAX_MAX, &n_read, &last_was_hole)) {
        return false;
      }
      break;
    case scan_type::plain:
      if (!copy_buffered_between(known_devices, src_fd, dst_fd, buffer, buffer_size, 0, src_name,
                                 dst_name, UINTMAX_MAX, &n_read, &last_was_hole)) {
        return false;
      }
      break;
  }
  if (last_was_hole && ftruncate(dst_fd, n_read) != 0) {
    error(0, errno, _("failed to extend %s"), quote_file(dst_name));
    return false;
  }
  return true;
}
