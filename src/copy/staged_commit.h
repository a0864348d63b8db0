// Putting a new file that was built out of reach under the destination's
// name.
#pragma once

#include "copy_options.h"
#include "new_file.h"

// Ends the life of a complete new file (committed or abandoned). A file in
// place is only closed. One built out of reach goes under dst_relative
// (relative to dst_dir) in one rename or link: without --atomic only where
// the name is free, as an exclusive creation would; with --atomic over an
// old destination, which with a backup is exchanged out of the name and
// moved to its backup name where the file system offers an exchanging
// rename, and elsewhere moved to its backup name right before. An atomic
// commit prints the lines -v and --debug print for a copy. Records the
// destination as created. Returns true; on failure prints a message naming
// the destination, removes the new file and leaves an old destination as it
// was.
bool commit_new_file(const char *source, const char *dst_name, int dst_dir,
                     const char *dst_relative, const copy_options *options, new_file *file);
