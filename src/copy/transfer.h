// Moving the data of an opened source into a new destination: clone, kernel
// copy, or a buffered copy that reproduces holes; the report of how it went;
// interrupt-safe read and write. transfer.cc chooses the method and copies
// extent by extent; buffered_copy.cc holds the buffered copy and the reads
// and writes; transfer_refusals.cc keeps the refusals that will recur.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// How one method fared in the most recent copy. offload and reflink use
// unknown, no, yes, avoided and unsupported.
enum copy_debug_value {
  COPY_DEBUG_UNKNOWN = 0,
  COPY_DEBUG_NO = 1,
  COPY_DEBUG_YES = 2,
  COPY_DEBUG_AVOIDED = 5,
  COPY_DEBUG_UNSUPPORTED = 6,
};

// How holes of the source were detected in the most recent copy.
enum copy_sparse_value {
  SPARSE_DEBUG_UNKNOWN = 0,
  SPARSE_DEBUG_NO = 1,
  SPARSE_DEBUG_ZEROS = 2,
  SPARSE_DEBUG_SEEK_HOLE = 3,
  SPARSE_DEBUG_SEEK_HOLE_ZEROS = 4,
};

struct copy_report_record {
  int offload;           // copy_debug_value
  int reflink;           // copy_debug_value
  int sparse_detection;  // copy_sparse_value
};

// How the most recent regular-file copy moved its data.
extern copy_report_record copy_report;

// The transfer buffer of one copy: page-aligned, allocated by the first read
// that needs it, freed when the holder ends.
struct transfer_buffer {
  char *data = nullptr;
  size_t size = 0;
  transfer_buffer() = default;
  transfer_buffer(const transfer_buffer &) = delete;
  transfer_buffer &operator=(const transfer_buffer &) = delete;
  ~transfer_buffer();
  // Frees the buffer now.
  void release();
};

// Moves the data of the open source src_fd (attributes src_attributes) into
// the newly created, empty destination dst_fd (attributes dst_attributes as
// taken after its creation; null: asked for here): a clone, else the kernel
// copy or a buffered copy, with holes where the source has them. Prints its
// own diagnostics (names quoted) and returns false on failure; the
// destination may then be partly written.
//
// A refusal that will recur is kept for the rest of the process, keyed by
// device numbers: a clone refused by the destination's file system as not
// offered there, a kernel copy not offered by it or not from the source's
// file system, and a kernel without the kernel copy. Later files skip the
// refused attempt; the report says what the attempt would have said.
bool transfer_data(int src_fd, int dst_fd, const char *src_name, const char *dst_name,
                   const struct stat *src_attributes, const struct stat *dst_attributes,
                   transfer_buffer *buffer);

// The buffered copy: copies up to max_bytes (the limit) from src_fd to
// dst_fd. With hole_size 0 the kernel copy is tried first and no holes are
// made; otherwise blocks of hole_size bytes that are all zero become holes
// (seeked over) and the kernel copy is avoided. The buffer of buffer_size
// bytes is allocated in *buffer on first need. Stores the bytes read in
// *total and whether the last action was to skip a hole in *last_was_hole.
// Prints its own diagnostics and returns false on failure.
bool copy_buffered(int src_fd, int dst_fd, transfer_buffer *buffer, size_t buffer_size,
                   size_t hole_size, const char *src_name, const char *dst_name,
                   uintmax_t max_bytes, off_t *total, bool *last_was_hole);

// Forgets the refusals kept by transfer_data. The system hands a device
// number out again after an unmount, so a process that outlives the file
// systems it copied on (a test program) calls this between them.
void forget_transfer_refusals();

// Offload, clone and sparse detection back to unknown.
void reset_copy_report();
// Prints "copy offload: %s, reflink: %s, sparse detection: %s\n" on standard
// output.
void print_copy_report();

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

// The preferred transfer size for a file with these attributes: at least
// 128 KiB and a multiple of its block size (a power of two for regular files
// whose multiple is not one).
size_t io_block_size(const struct stat *attributes);
