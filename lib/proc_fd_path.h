// The name under which the process's descriptor directory, /proc/self/fd,
// shows an open descriptor: opening or reading that name reaches the file the
// descriptor refers to, where the system offers the directory.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Room for the name of any descriptor, with the terminating null byte.
inline constexpr size_t proc_fd_path_size = sizeof "/proc/self/fd/" + 11;

// Writes "/proc/self/fd/FD" into buffer and returns buffer.
inline char *proc_fd_path(int fd, char (&buffer)[proc_fd_path_size]) {
  snprintf(buffer, sizeof buffer, "/proc/self/fd/%d", fd);
  return buffer;
}
