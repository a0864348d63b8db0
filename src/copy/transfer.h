// Moving the data of an opened source into a new destination: clone, kernel
// copy, or a buffered copy that reproduces holes (buffered_copy.h), and the
// report of how it went. transfer.cc chooses the method and copies extent by
// extent; transfer_refusals.h keeps the refusals that will recur, and
// transfer_buffer.h holds the buffer and the report.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "transfer_buffer.h"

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
