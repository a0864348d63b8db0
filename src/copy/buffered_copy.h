// The buffered copy as the data transfer runs it: knowing the file systems
// of both files, so that a refused kernel copy is remembered for them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "transfer.h"
#include "transfer_refusals.h"

// copy_buffered (transfer.h) between files on the given file systems; with
// null devices nothing is looked up or remembered.
bool copy_buffered_between(const device_pair *devices, int src_fd, int dst_fd,
                           transfer_buffer *buffer, size_t buffer_size, size_t hole_size,
                           const char *src_name, const char *dst_name, uintmax_t max_bytes,
                           off_t *total, bool *last_was_hole);
