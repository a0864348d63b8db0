// Data transfer: a clone where the file system shares storage, else the
// extent copy of a source whose holes the kernel reports, else the buffered
// copy (buffered_copy.cc); and the report of how it went.
#include "transfer.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "buffered_copy.h"
#include "diagnostics.h"
#include "quote.h"
#include "transfer_refusals.h"

namespace {

// The transfer size of files whose block size is unknown or small.
constexpr size_t default_io_size = 131072;

// How the source is stored, and so how it is read: plainly, scanning for
// blocks of zeros, or extent by extent as the kernel reports them.
enum class scan_type { plain, zeros, seek };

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

size_t greatest_common_divisor(size_t a, size_t b) {
  while (b != 0) {
    size_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool query_destination(int dst_fd, const char *dst_name, struct stat *dst_attributes) {
  if (fstat(dst_fd, dst_attributes) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_file(dst_name));
    return false;
  }
  return true;
}

// How the clone attempt ended.
enum class clone_end { cloned, failed, refused };

// Asks the kernel to make the destination share the source's storage,
// unless the destination's file system is known to refuse. devices are the
// two files' file systems, also where the job keeps no refusals of the
// kernel copy. A refusal leaves its error number in *clone_error.
clone_end try_clone(const transfer_job &job, const device_pair &devices, int *clone_error) {
  if (was_refused(transfer_method::clone, devices.src_dev, devices.dst_dev)) {
    *clone_error = EOPNOTSUPP;
  } else if (ioctl(job.dst_fd, FICLONE, job.src_fd) == 0) {
    copy_report.reflink = COPY_DEBUG_YES;
    return clone_end::cloned;
  } else {
    *clone_error = errno;
    if (errno == EIO || errno == ENOMEM || errno == ENOSPC || errno == EDQUOT) {
      error(0, errno, _("failed to clone %s from %s"), quote_file_n(0, job.dst_name),
            quote_file_n(1, job.src_name));
      return clone_end::failed;
    }
  }
  copy_report.reflink = COPY_DEBUG_UNSUPPORTED;
  return clone_end::refused;
}

// A file system that does not offer the clone (EOPNOTSUPP) or does not know
// the request (ENOTTY) refuses it for every file; the other refusals
// (another mount or file system, a file it cannot share) depend on the pair
// and are asked again.
void remember_clone_refusal(int clone_error, const device_pair &devices) {
  if (clone_error == EOPNOTSUPP || clone_error == ENOTTY) {
    remember_refusal(transfer_method::clone, refusal_scope::every_source, devices.src_dev,
                     devices.dst_dev);
  }
}

// Looks at how the source is stored: a regular file with fewer blocks than
// its size needs is asked for its first data (*first_data, -1 for none).
// Prints the failure of that question and returns false.
bool choose_scan(const transfer_job &job, const struct stat *src_attributes, scan_type *scan,
                 off_t *first_data) {
  *scan = scan_type::plain;
  *first_data = -1;
  if (!S_ISREG(src_attributes->st_mode) ||
      src_attributes->st_blocks >= src_attributes->st_size / 512) {
    return true;
  }
  *first_data = lseek(job.src_fd, 0, SEEK_DATA);
  if (*first_data >= 0) {
    *scan = scan_type::seek;
  } else if (errno == ENXIO) {
    *scan = scan_type::seek;  // nothing but a hole
  } else if (errno == EINVAL || errno == EOPNOTSUPP) {
    *scan = scan_type::zeros;
  } else {
    error(0, errno, _("cannot lseek %s"), quote_file(job.src_name));
    return false;
  }
  return true;
}

// The buffer size of a plain copy: the destination's buffer_size enlarged to
// a multiple of both block sizes; a small file is read in one read.
size_t plain_buffer_size(const struct stat *src_attributes, size_t buffer_size) {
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
  return rounded == 0 || rounded > SSIZE_MAX ? multiple : rounded;
}

// The size of a source that says where its data ends, or -1: a regular file
// with storage for its whole size. A pseudo-file of the kernel shows a size
// (0, or a page) that says nothing about what a read returns, and has no
// storage.
off_t trusted_size(const struct stat *attributes) {
  bool stored = S_ISREG(attributes->st_mode) && attributes->st_size > 0 &&
                attributes->st_blocks > 0 && attributes->st_blocks >= attributes->st_size / 512;
  return stored ? attributes->st_size : -1;
}

bool extend_to(const transfer_job &job, off_t size) {
  if (ftruncate(job.dst_fd, size) != 0) {
    error(0, errno, _("failed to extend %s"), quote_file(job.dst_name));
    return false;
  }
  return true;
}

// How the search for the end of an extent ended.
enum class extent_end { found, none, failed };

// Finds the end of the extent of data that starts at data: the next hole,
// or the source's end. Follows a source that shrank below data (none: no
// extent is left) or grew past *source_size, updating *source_size.
extent_end find_extent_end(const transfer_job &job, off_t data, off_t *source_size, off_t *end) {
  *end = lseek(job.src_fd, data, SEEK_HOLE);
  if (*end < 0) {
    if (errno != ENXIO) {
      error(0, errno, _("cannot lseek %s"), quote_file(job.src_name));
      return extent_end::failed;
    }
    *end = *source_size;
    if (*end <= data) {
      // The source shrank below this extent: find its present end.
      *source_size = lseek(job.src_fd, 0, SEEK_END);
      if (*source_size < 0) {
        error(0, errno, _("cannot lseek %s"), quote_file(job.src_name));
        return extent_end::failed;
      }
      if (*source_size <= data) {
        return extent_end::none;
      }
      *end = *source_size;
    }
  }
  if (*source_size < *end) {
    *source_size = *end;  // the source grew
  }
  return extent_end::found;
}

// Copies the data and holes of a source whose holes the kernel reports,
// extent by extent; first_data is the first data offset, or -1 for none.
// Each extent goes through the buffered copy without hole scanning, so the
// kernel copy is tried for it; the gap before it is seeked over.
bool copy_extents(const transfer_job &job, size_t buffer_size, off_t source_size,
                  off_t first_data) {
  copy_report.sparse_detection = SPARSE_DEBUG_SEEK_HOLE;
  off_t last_end = 0;  // where the last extent copied ended in the source
  off_t dst_position = 0;
  bool hole_at_end = true;

  for (off_t data = first_data; data >= 0;) {
    off_t end = 0;
    extent_end found = find_extent_end(job, data, &source_size, &end);
    if (found == extent_end::failed) {
      return false;
    }
    if (found == extent_end::none) {
      break;
    }
    if (lseek(job.src_fd, data, SEEK_SET) < 0) {
      error(0, errno, _("cannot lseek %s"), quote_file(job.src_name));
      return false;
    }

    hole_at_end = false;
    off_t gap = data - last_end;
    if (gap != 0) {
      if (!create_hole(job.dst_fd, job.dst_name, gap)) {
        return false;
      }
      hole_at_end = true;
    }

    off_t extent_length = end - data;
    buffered_outcome copied;
    if (!copy_buffered_between(job, buffer_size, 0, static_cast<uintmax_t>(extent_length), -1,
                               &copied)) {
      return false;
    }
    dst_position = data + copied.total;
    if (copied.total != 0) {
      hole_at_end = copied.last_was_hole;
    }
    if (copied.total < extent_length) {
      source_size = dst_position;  // the source shrank while being copied
      break;
    }

    last_end = end;
    data = lseek(job.src_fd, dst_position, SEEK_DATA);
    if (data < 0 && errno != ENXIO) {
      error(0, errno, _("cannot lseek %s"), quote_file(job.src_name));
      return false;
    }
  }

  if (dst_position < source_size || hole_at_end) {
    return extend_to(job, source_size);
  }
  return true;
}

// The buffered copy of the whole source; a copy that ended in a hole is
// given its size by setting the destination's size. known_end as for
// copy_buffered_between.
bool copy_to_end(const transfer_job &job, size_t buffer_size, size_t hole_size, off_t known_end) {
  buffered_outcome copied;
  if (!copy_buffered_between(job, buffer_size, hole_size, UINTMAX_MAX, known_end, &copied)) {
    return false;
  }
  return !copied.last_was_hole || extend_to(job, copied.total);
}

}  // namespace

void reset_copy_report() {
  copy_report.offload = COPY_DEBUG_UNKNOWN;
  copy_report.reflink = COPY_DEBUG_UNKNOWN;
  copy_report.sparse_detection = SPARSE_DEBUG_UNKNOWN;
}

void print_copy_report() {
  // TRANSLATORS: the report of --debug. Each %s is an untranslated word: "yes",
  // "no", "avoided", "unsupported" or "unknown", and for sparse detection "no",
  // "zeros", "SEEK_HOLE", "SEEK_HOLE + zeros" or "unknown".
  printf(_("copy offload: %s, reflink: %s, sparse detection: %s\n"),
         debug_value_text(copy_report.offload), debug_value_text(copy_report.reflink),
         sparse_value_text(copy_report.sparse_detection));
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

bool transfer_data(int src_fd, int dst_fd, const char *src_name, const char *dst_name,
                   const struct stat *src_attributes, const struct stat *dst_attributes,
                   transfer_buffer *buffer) {
  struct stat queried;
  if (dst_attributes == nullptr) {
    if (!query_destination(dst_fd, dst_name, &queried)) {
      return false;
    }
    dst_attributes = &queried;
  }
  // An empty regular source is not worth remembering anything for: the
  // kernel copy answers it with 0 before it checks the file systems.
  const device_pair pair = {src_attributes->st_dev, dst_attributes->st_dev};
  const device_pair *devices =
      S_ISREG(src_attributes->st_mode) && src_attributes->st_size == 0 ? nullptr : &pair;
  const transfer_job job = {src_fd, dst_fd, src_name, dst_name, buffer, devices};

  int clone_error = 0;
  switch (try_clone(job, pair, &clone_error)) {
    case clone_end::cloned:
      return true;
    case clone_end::failed:
      return false;
    case clone_end::refused:
      break;
  }
  remember_clone_refusal(clone_error, pair);

  scan_type scan = scan_type::plain;
  off_t first_data = -1;
  if (!choose_scan(job, src_attributes, &scan, &first_data)) {
    return false;
  }
  size_t buffer_size = io_block_size(dst_attributes);
  // A source that one buffer holds is taken in by one request: advice about
  // reading on would buy nothing.
  if (!(S_ISREG(src_attributes->st_mode) && src_attributes->st_size >= 0 &&
        static_cast<uintmax_t>(src_attributes->st_size) < buffer_size)) {
    advise_sequential(job.src_fd);
  }

  size_t hole_size = dst_attributes->st_blksize > 0 ? dst_attributes->st_blksize : 512;
  switch (scan) {
    case scan_type::seek:
      return copy_extents(job, buffer_size, src_attributes->st_size, first_data);
    case scan_type::zeros:
      return copy_to_end(job, buffer_size, hole_size, -1);
    case scan_type::plain:
      return copy_to_end(job, plain_buffer_size(src_attributes, buffer_size), 0,
                         trusted_size(src_attributes));
  }
  return false;
}
