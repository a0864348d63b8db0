// The private directory of a destination's directory: made once per
// destination directory and run, mode 0700 and owned by the effective user,
// so that a file in it can be reached by no other user while install still
// works on it (runs the strip program on it, gives it a new owner and a mode
// with set-id bits, or builds a replacement for --atomic). The file leaves it
// by a rename into the destination's directory.
#pragma once

// The private directory in the directory of dst_relative (relative to
// dst_dir, which may be AT_FDCWD): a descriptor (owned by this module, open
// until the run ends) of a directory ".melvane-XXXXXX" made there by this
// run, checked through the descriptor to be a directory of the effective
// user with no group or other permissions. Made on the first request for
// that directory (known by its device and inode) and reused after. Returns
// -1 with errno set when it cannot be made or opened, or when what was
// opened fails the check (EEXIST).
int private_dir_for(int dst_dir, const char *dst_relative);

// Removes every private directory of this run that is empty. Registered to
// run at exit when the first one is made.
void remove_private_dirs();

// The same from a signal handler: async-signal-safe.
void remove_private_dirs_from_handler();

// Writes count letters and digits to out, different from one call to the
// next (seeded once per process): the variable part of names that are then
// created exclusively.
void random_letters(char *out, int count);
