// What the data transfer and the buffered copy both work with: the buffer of
// one copy, and the report of how the most recent copy moved its data.
#pragma once

#include <cstddef>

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
