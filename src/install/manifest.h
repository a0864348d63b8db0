// The record of what one run made (--manifest=FILE): one line for every
// file installed, directory created and backup made, appended to FILE in
// the order the run made them.
//
// An entry is the kind ("file", "dir" or "backup"), one blank, the absolute
// name and a newline. The absolute name is the starting directory joined
// with the name as the command line gave it ("." and ".." components and
// repeated slashes are kept as given; an absolute name is kept as it is).
// In the name every backslash is written "\\", a newline "\n", a tab "\t",
// and every other byte below 0x20, the byte 0x7f and every byte that is not
// part of valid UTF-8 as "\0" followed by three octal digits; the shell's
// printf '%b' undoes exactly this.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

enum class manifest_kind { file, dir, backup };

// The manifest of one run. main owns it; with no --manifest fd stays -1 and
// nothing is ever recorded.
struct manifest {
  int fd = -1;                 // open for appending, 3 or above; -1: no manifest
  const char *name = nullptr;  // FILE as given, for messages
  std::string start_dir;       // absolute name of the starting directory
  dev_t device = 0;            // identity of the open file
  ino_t inode = 0;
  // A write failed: it was reported and nothing more is written. The flag
  // lives in memory shared with the child processes that make directories
  // for the run (when the starting directory cannot be opened), so that a
  // failure in one of them is seen by all; null without a manifest.
  bool *failed = nullptr;
};

// True when a write to the manifest of record (may be null) has failed.
bool manifest_failed(const manifest *record);

// Appends name to out in the escaped form described above.
void append_escaped_name(std::string *out, std::string_view name);

// Undoes append_escaped_name: stores the name that text stands for in *name.
// Returns false when text is not in the escaped form (a backslash followed
// by anything else, a raw newline or tab).
bool unescape_name(std::string_view text, std::string *name);

// The line recording name (relative to start_dir unless absolute) as kind.
std::string manifest_entry(manifest_kind kind, std::string_view start_dir, std::string_view name);

// Opens name for appending (write-only, close-on-exec, on a descriptor 3 or
// above), creating it with mode. A symbolic link as the final component is
// followed only when the kernel's protected-symlinks rule would follow it
// too: not in a sticky directory that others may write, unless the link
// belongs to this user or to the directory's owner. A fifo without a reader
// is refused (ENXIO) rather than waited for. Answers opened with *fd set;
// failed with errno set when it cannot be opened; link_refused for a link
// not followed. *fd is -1 unless opened.
enum class manifest_opening { opened, failed, link_refused };
manifest_opening open_manifest_file(const char *name, mode_t mode, int *fd);

// Opens name as the manifest of the run, for entries relative to the
// working directory, creating it with mode 0666 less caller_umask. Ends the
// program with status 1 and a diagnostic when it cannot be opened or the
// working directory cannot be named.
void start_manifest(manifest *record, const char *name, mode_t caller_umask);

// Appends the entry for name as kind in one write. Returns true when the
// entry is written, or when there is no manifest. The first failure is
// reported and sets the failed flag; from then on nothing is written.
bool record_in_manifest(manifest *record, manifest_kind kind, const char *name);

// True when the name relative to dir (the empty name standing for ".")
// is, without following a final symbolic link, the manifest file itself.
bool is_manifest_file(const manifest *record, int dir, const char *relative);

// Closes the manifest at the end of the run. Returns false after reporting
// a failed close (a deferred write error); true when there is none.
bool finish_manifest(manifest *record);
