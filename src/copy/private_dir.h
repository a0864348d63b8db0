// The private directory of a destination's directory: made once per
// destination directory and run, mode 0700, owned by the effective user and
// free of access lists, so that a file in it can be reached by no other
// user while install still works on it (runs the strip program on it, gives
// it a new owner and a mode with set-id bits, or builds a replacement for
// --atomic). The file leaves it by a rename into the destination's
// directory, or, where no directory can be made there (a link limit, an
// append-only directory, a full quota), the private directory is made under
// $TMPDIR or /tmp instead and the file is copied into place from there.
//
// A private directory is used only when it is shown to be the one this run
// made: opened without following a link right after its creation, and then
// a directory of the effective user, exactly 0700, with two links and no
// entry, born after its creation began (where the file system keeps birth
// times). Its identity (device and inode) is recorded then, and its name is
// never used again without checking that identity. Everything else goes
// through its descriptor.
#pragma once

#include <string>

// What was found in place of a directory just made, when it is refused.
enum class private_refusal {
  none,
  replaced,        // a link, another kind of file, or an older directory
  other_owner,     // a directory of another user
  open_to_others,  // a directory with other permissions than 0700
  not_empty,       // a directory with entries or subdirectories
};

// Where a private directory is: beside the destination, in its own
// directory, where a file in it takes the destination's name by a rename;
// or elsewhere, under $TMPDIR or /tmp.
enum class private_dir_site { beside, elsewhere };

struct private_dir {
  // The private directory (owned by this module, open until the run ends).
  int fd = -1;
  private_dir_site site = private_dir_site::elsewhere;
  // Why not beside: the error of the attempt there.
  int beside_error = 0;
  // When the directory made is refused: what was found, and its name,
  // relative to the destination's directory (dst_dir) when it was made
  // beside the destination, else absolute.
  private_refusal refused = private_refusal::none;
  std::string name;
};

// The private directory for dst_relative (relative to dst_dir, which may be
// AT_FDCWD): made on the first request for the destination's directory
// (known by its device and inode) and reused after. Returns 0 with *out set;
// -1 with errno set when it cannot be made, with out->refused set (and
// errno EEXIST) when what was made cannot be shown to be this run's.
int private_dir_for(int dst_dir, const char *dst_relative, private_dir *out);

// Removes every entry of the private directory open as fd, whatever made
// it: directories are entered without following links, and nothing outside
// it is reached. Async-signal-safe.
void empty_private_dir(int fd);

// Empties and removes every private directory of this run, each by its name
// only while that name still holds the recorded directory. Registered to
// run at exit when the first one is made.
void remove_private_dirs();

// The same from a signal handler: async-signal-safe.
void remove_private_dirs_from_handler();

// Writes count letters and digits to out, different from one call to the
// next (seeded once per process): the variable part of names that are then
// created exclusively.
void random_letters(char *out, int count);
