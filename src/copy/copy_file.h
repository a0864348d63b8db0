// The copy engine's entries: copying one source file to one destination,
// and for --atomic, building the copy aside and putting it in place.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "copy_options.h"
#include "unique_fd.h"

// Copies the file source (resolved against the working directory) to the
// destination dst_relative relative to dst_dir (which may be AT_FDCWD);
// dst_name is the full destination name for messages, and dst_relative is
// its tail. nonexistent_dst is 0 in every call of this system (the engine
// examines the destination itself). *copy_into_self is cleared and never set;
// rename_succeeded may be null. Returns true on success. Every failure has
// been reported on standard error when this returns false; the process ends
// only on exhausted memory.
bool copy_file(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
               int nonexistent_dst, const copy_options *options, bool *copy_into_self,
               bool *rename_succeeded);

// What a copy hands to its caller for the steps that follow the data.
struct copy_handoff {
  // In: build the new file under a temporary name in the destination's
  // directory (".NAME.melvane-XXXXXX", NAME shortened when too long) and
  // leave the old destination untouched until commit_staged_copy.
  bool stage = false;
  // In, staged copies: no later step needs the new file by a name (no strip
  // program), so a new destination may be built as an unnamed file of the
  // destination's directory (O_TMPFILE) that is linked in when complete.
  bool may_be_unnamed = false;
  // Out: the new file, still open for writing. Every later step acts on it
  // through this descriptor.
  unique_fd fd;
  // Out: the new file's status right after it was created (device and inode
  // identify it); valid when identified is set.
  struct stat identity;
  bool identified = false;
  // Out, staged copies: the temporary, relative to the destination directory
  // (an incomplete staged file is removed if a signal ends the process), and
  // whether an old destination was found that the new file is to replace.
  std::string temp_relative;
  bool replaces = false;
  // Out, staged copies: the file has no name yet; temp_relative then holds
  // the directory part of the destination's relative name.
  bool unnamed = false;
};

// copy_file for install's steps after the copy: on success the new file is
// left open in handoff->fd (and, when handoff->stage is set, under its
// temporary name, with nothing printed yet by -v or --debug). On any failure
// before its data is complete the new file is removed again (an old
// destination moved to a backup is put back), and a signal that ends the
// process in that time removes it too.
bool copy_file_handing_off(const char *source, const char *dst_name, int dst_dir,
                           const char *dst_relative, const copy_options *options,
                           copy_handoff *handoff);

// Puts a staged copy in place of dst_relative (relative to dst_dir) in one
// rename: with a backup the old file is exchanged out of the name and moved
// to its backup name, where the file system supports an exchanging rename;
// elsewhere the old file is moved to its backup name and the new one renamed
// in right after. Closes handoff->fd first. Prints the verbose and debug
// lines of the copy, records the destination as created, and returns true;
// on failure prints a message naming the destination, removes the temporary
// and leaves the old destination as it was.
bool commit_staged_copy(const char *source, const char *dst_name, int dst_dir,
                        const char *dst_relative, const copy_options *options,
                        copy_handoff *handoff);

// Removes a staged copy that will not be put in place (a later step failed).
void discard_staged_copy(int dst_dir, copy_handoff *handoff);

// A new malloc'ed text: the first position bytes of name followed by suffix.
// The caller frees it. Exhausted memory ends the program.
char *append_suffix_at(const char *name, size_t position, const char *suffix);
