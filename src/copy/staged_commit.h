// Putting a new file that was built out of reach under the destination's
// name.
#pragma once

#include "copy_options.h"
#include "new_file.h"

// Ends the life of a complete new file (committed or abandoned). A file in
// place is only closed. One built out of reach goes under the request's
// destination in one rename or link: without --atomic only where the name
// is free, as an exclusive creation would; with --atomic over an old
// destination. With a backup the old file is first linked to its backup
// name and then replaced, so that at every moment it is under its name or
// its backup name; where no link can be made it is exchanged out of the
// name and moved to its backup name (where the file system offers an
// exchanging rename), and elsewhere moved to its backup name right before.
// An atomic commit prints the lines -v and --debug print for a copy.
// Records the destination as created. Returns true; on failure prints a
// message naming the destination, removes the new file and leaves an old
// destination as it was.
bool commit_new_file(const copy_request &request, new_file *file);
