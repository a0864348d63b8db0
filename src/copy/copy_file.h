// The copy engine's entries: copying one source file to one destination,
// whole or handing the new file on to install's later steps.
#pragma once

#include "copy_options.h"
#include "new_file.h"

// Copies the file source (resolved against the working directory) to the
// destination dst_relative relative to dst_dir (which may be AT_FDCWD);
// dst_name is the full destination name for messages, and dst_relative is
// its tail. nonexistent_dst is 0 in every call of this system (the engine
// examines the destination itself). *copy_into_self is cleared and never set;
// rename_succeeded may be null. Returns true on success. Every failure has
// been reported on standard error when this returns false; the process ends
// only on exhausted memory. install goes through copy_file_handing_off; this
// whole-copy entry stays for the engine's own tests and the benchmark of
// the copy methods, which copy without install's later steps.
bool copy_file(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
               int nonexistent_dst, const copy_options *options, bool *copy_into_self,
               bool *rename_succeeded);

// copy_file for install's steps after the copy: on success the new file is
// complete and open in file->fd, in place under the destination's name or,
// as file asks (atomic, out_of_reach), where no other user can reach it,
// to be put in place by commit_new_file (staged_commit.h). On any failure
// before its data is complete the new file is removed again (an old
// destination moved to a backup is put back), and a signal that ends the
// process in that time does the same.
bool copy_file_handing_off(const copy_request &request, new_file *file);
