// The copy engine: the record of copy settings and the entry that copies one
// source file to one destination.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "backup.h"
#include "unique_fd.h"

// The set of files remembered during one run (created destinations).
struct file_set;

// How a source that is a symbolic link is treated.
enum link_policy_type {
  FOLLOW_UNDEFINED = 0,
  FOLLOW_NEVER = 1,
  FOLLOW_COMMAND_LINE = 2,
  FOLLOW_ALWAYS = 3,  // examine and open sources through their links
};

// Whether to ask before replacing an existing destination.
enum prompt_policy_type {
  PROMPT_UNDEFINED = 0,
  PROMPT_ALWAYS_YES = 1,
  PROMPT_ALWAYS_NO = 2,
  PROMPT_ASK = 3,
  PROMPT_UNSPECIFIED = 4,  // never ask, never decline because a file exists
};

// Where a copy may get holes.
enum sparse_type : int {
  SPARSE_UNUSED = 0,  // not a valid setting
  SPARSE_NEVER = 1,
  SPARSE_AUTO = 2,
  SPARSE_ALWAYS = 3,
};

// Whether a copy may share the source's storage.
enum reflink_type : int {
  REFLINK_NEVER = 0,
  REFLINK_AUTO = 1,
  REFLINK_ALWAYS = 2,
};

// The settings of every copy of one run. install fills the record once at
// start-up; the engine only reads it. The engine implements the values that
// install uses (see install's start-up code); other values of the fixed
// fields are accepted by valid_options but not acted upon.
struct copy_options {
  enum backup_type backup_type;      // how an existing destination is saved
  link_policy_type link_policy;      // FOLLOW_ALWAYS
  prompt_policy_type prompt_policy;  // PROMPT_UNSPECIFIED
  sparse_type sparse_mode;           // SPARSE_AUTO
  mode_t new_file_mode;              // 0600: the new destination's permissions
  bool copy_special_as_regular;      // read fifos and devices into regular files
  bool remove_existing_first;        // remove an existing destination first
  bool remove_after_failed_open;     // off
  bool hard_link;                    // off
  bool move_instead;                 // off
  bool called_by_install;            // on: "omitting directory %s"
  bool keep_owner;                   // off
  bool keep_mode;                    // off
  bool keep_times;                   // -p: copy access and modification times
  void *labeling_handle;             // none
  bool keep_links;                   // off
  bool copy_data;                    // on
  bool must_preserve;                // off: failing to keep times is not fatal
  bool keep_context;                 // off
  bool keep_xattrs;                  // off
  bool descend_directories;          // off
  bool use_new_file_mode;            // on
  bool symbolic_link;                // off
  bool skip_if_newer;                // off
  bool verbose;                      // -v and --debug: print each action
  bool debug;                        // --debug: print how the data was copied
  bool write_through_dangling_link;  // off
  reflink_type reflink_mode;         // REFLINK_AUTO
  file_set *created_destinations;    // destinations created in this run, or null
  file_set *seen_sources;            // null
};

// Sets every field to zero, off or null. The caller then sets at least
// sparse_mode and reflink_mode to valid values.
void set_copy_defaults(copy_options *options);

// Creates an empty created_destinations set sized for 61 entries and stores
// it in options. Exhausted memory ends the program.
void create_destination_set(copy_options *options);

// Checks the consistency of the record; a record that fails a check is a
// programming error and aborts the process with a diagnostic naming the
// failed condition. Returns only when every check holds.
void valid_options(const copy_options *options);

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

// The attributes of name relative to dir_fd, following a final symbolic link
// when follow is true. A character device with the major number of the device
// behind standard input (when that has minor number 0, as /dev/fd/N devices
// do) is examined through the open descriptor numbered by its minor number.
// Returns 0, or -1 with errno set.
int examine_file(int dir_fd, const char *name, struct stat *attributes, bool follow);

// Prints the verbose line "SOURCE -> DEST" with " (backup: NAME)" when
// backup_name is not null, on standard output.
void announce_copy(const char *source, const char *dst_name, const char *backup_name);

// True when making a simple backup of the destination would replace the
// source: the source's final component is the destination's followed by
// backup_suffix, and that name relative to dst_dir is the source file itself.
bool backup_would_destroy_source(const char *source_base, const struct stat *source_attributes,
                                 int dst_dir, const char *dst_relative);

// A new malloc'ed text: the first position bytes of name followed by suffix.
// The caller frees it. Exhausted memory ends the program.
char *append_suffix_at(const char *name, size_t position, const char *suffix);
