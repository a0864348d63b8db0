// Whether an existing destination already is what installing would make.
#pragma once

#include <sys/types.h>

struct install_settings;
struct unique_fd;

// True when the destination dst_relative (relative to dst_dir, which may be
// AT_FDCWD) is a regular file with the same size and contents as source and
// already has the mode, owner and group of settings, so that the copy can be
// skipped. Symbolic links and special mode bits always answer false. The
// destination is opened without following a link and without waiting, and
// every check is made on that descriptor: a FIFO, socket or device put in
// its place answers false. When the answer is true, *compared owns the
// descriptor of the very file that was compared (read-only), so that the
// steps that follow act on it and not on whatever the name holds by then.
// Prints nothing; every problem answers false.
bool destination_up_to_date(const char *source, int dst_dir, const char *dst_relative,
                            const install_settings &settings, unique_fd *compared);

// True when the two open descriptors deliver the same bytes to their end;
// a read that fails on either side answers false.
bool same_contents(int source_fd, int dest_fd);

// Reads into buffer until size bytes arrived or a read returned 0 (end of
// file); returns the number of bytes obtained, or -1 with errno set when a
// read failed.
ssize_t read_full_block(int fd, char *buffer, size_t size);
