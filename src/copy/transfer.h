// Moving the data of an opened source into a new destination: clone, kernel
// copy, or a buffered copy that reproduces holes (buffered_copy.h), and the
// report of how it went. transfer.cc chooses the method and copies extent by
// extent; transfer_refusals.h keeps the refusals that will recur.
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

// Offload, clone and sparse detection back to unknown.
void reset_copy_report();
// Prints "copy offload: %s, reflink: %s, sparse detection: %s\n" on standard
// output.
void print_copy_report();

// The preferred transfer size for a file with these attributes: at least
// 128 KiB and a multiple of its block size (a power of two for regular files
// whose multiple is not one).
size_t io_block_size(const struct stat *attributes);
