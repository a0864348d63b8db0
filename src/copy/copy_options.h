// The record of copy settings that every copy of one run reads, and its
// defaults and consistency checks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "backup.h"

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

// The copy settings that are the same in every run of install. The engine
// implements the values of install_fixed_settings; other values are
// accepted by valid_options but not acted upon.
struct fixed_copy_settings {
  link_policy_type link_policy;      // how a source that is a symbolic link is treated
  prompt_policy_type prompt_policy;  // whether to ask before replacing a destination
  sparse_type sparse_mode;           // where the copy may get holes
  reflink_type reflink_mode;         // whether the copy may share the source's storage
  mode_t new_file_mode;              // the new destination's permissions
  bool copy_special_as_regular;      // read fifos and devices into regular files
  bool remove_existing_first;        // remove an existing destination first
  bool called_by_install;            // a directory source is "omitting directory %s"
  bool copy_data;                    // copy the contents, not only the attributes
  bool use_new_file_mode;            // new_file_mode, not the source's, for a new file
  bool remove_after_failed_open;     // remove and recreate an unwritable destination
  bool hard_link;                    // make hard links instead of copies
  bool move_instead;                 // move instead of copy
  bool keep_owner;                   // give the copy the source's owner and group
  bool keep_mode;                    // give the copy the source's permissions
  void *labeling_handle;             // label new files by policy
  bool keep_links;                   // reproduce hard links among sources
  bool must_preserve;                // failing to keep an attribute fails the copy
  bool keep_context;                 // copy the source's security context
  bool keep_xattrs;                  // copy extended attributes
  bool descend_directories;          // copy directories and their contents
  bool symbolic_link;                // make symbolic links instead of copies
  bool skip_if_newer;                // skip a source whose destination is not older
  bool write_through_dangling_link;  // create the file a dangling destination link names
  file_set *seen_sources;            // sources already copied in this run
};

// The fixed settings install copies with: every source examined and opened
// through its links, nothing asked, directories never copied, everything
// else read into a new regular file of mode 0600 that replaces an existing
// destination.
inline constexpr fixed_copy_settings install_fixed_settings = {
    .link_policy = FOLLOW_ALWAYS,
    .prompt_policy = PROMPT_UNSPECIFIED,
    .sparse_mode = SPARSE_AUTO,
    .reflink_mode = REFLINK_AUTO,
    .new_file_mode = S_IRUSR | S_IWUSR,
    .copy_special_as_regular = true,
    .remove_existing_first = true,
    .called_by_install = true,
    .copy_data = true,
    .use_new_file_mode = true,
    .remove_after_failed_open = false,
    .hard_link = false,
    .move_instead = false,
    .keep_owner = false,
    .keep_mode = false,
    .labeling_handle = nullptr,
    .keep_links = false,
    .must_preserve = false,
    .keep_context = false,
    .keep_xattrs = false,
    .descend_directories = false,
    .symbolic_link = false,
    .skip_if_newer = false,
    .write_through_dangling_link = false,
    .seen_sources = nullptr,
};

// The settings of every copy of one run. install fills the record once at
// start-up; the engine only reads it.
struct copy_options {
  // Set from install's command line and by its start-up.
  enum backup_type backup_type;    // how an existing destination is saved
  bool keep_times;                 // -p: copy access and modification times
  bool verbose;                    // -v and --debug: print each action
  bool debug;                      // --debug: print how the data was copied
  file_set *created_destinations;  // destinations created in this run, or null

  // The same in every run of install: install_fixed_settings.
  fixed_copy_settings fixed;
};

// Sets every field to zero, off or null, those of fixed included. The caller
// then sets at least fixed.sparse_mode and fixed.reflink_mode to valid
// values.
void set_copy_defaults(copy_options *options);

// Creates an empty created_destinations set sized for 61 entries and stores
// it in options. Exhausted memory ends the program.
void create_destination_set(copy_options *options);

// Checks the consistency of the record; a record that fails a check is a
// programming error and aborts the process with a diagnostic naming the
// failed condition. Returns only when every check holds.
void valid_options(const copy_options *options);
