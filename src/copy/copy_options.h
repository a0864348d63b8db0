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

// The settings of every copy of one run. install fills the record once at
// start-up; the engine only reads it. The engine implements the values that
// install uses (see install's start-up code); other values of the fixed
// fields are accepted by valid_options but not acted upon.
struct copy_options {
  // Set from install's command line and by its start-up.
  enum backup_type backup_type;    // how an existing destination is saved
  bool keep_times;                 // -p: copy access and modification times
  bool verbose;                    // -v and --debug: print each action
  bool debug;                      // --debug: print how the data was copied
  file_set *created_destinations;  // destinations created in this run, or null

  // The same in every run of install (the value it sets is given).
  link_policy_type link_policy;      // FOLLOW_ALWAYS
  prompt_policy_type prompt_policy;  // PROMPT_UNSPECIFIED
  sparse_type sparse_mode;           // SPARSE_AUTO
  reflink_type reflink_mode;         // REFLINK_AUTO
  mode_t new_file_mode;              // 0600: the new destination's permissions
  bool copy_special_as_regular;      // on: read fifos and devices into regular files
  bool remove_existing_first;        // on: remove an existing destination first
  bool called_by_install;            // on: "omitting directory %s"
  bool copy_data;                    // on
  bool use_new_file_mode;            // on
  bool remove_after_failed_open;     // off
  bool hard_link;                    // off
  bool move_instead;                 // off
  bool keep_owner;                   // off
  bool keep_mode;                    // off
  void *labeling_handle;             // none
  bool keep_links;                   // off
  bool must_preserve;                // off: failing to keep times is not fatal
  bool keep_context;                 // off
  bool keep_xattrs;                  // off
  bool descend_directories;          // off
  bool symbolic_link;                // off
  bool skip_if_newer;                // off
  bool write_through_dangling_link;  // off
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
