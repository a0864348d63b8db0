// Mode strings in the syntax of chmod: numeric ("755", "04755") and
// symbolic ("u=rwx,go=rx", "a+X", "g=u"). A mode string is compiled once
// into a list of steps and then applied to any number of starting modes.
// Nothing here touches the file system or prints anything.
#pragma once

#include <sys/types.h>

#include "malloc_ptr.h"

// What a step does with its permission part.
enum mode_step_kind : unsigned char {
  step_end = 0,        // closes the array
  step_plain = 1,      // perm_bits as they stand
  step_x_if_exec = 2,  // perm_bits, plus execute when a directory or already executable (X)
  step_copy = 3,       // the current bits of the class in perm_bits (u, g or o)
};

// One compiled step. A compiled mode string is an array of these closed by
// a record whose kind is step_end.
struct mode_step {
  char op;              // '+', '-' or '='
  mode_step_kind kind;  // see above
  mode_t who_bits;      // bits named by the who letters; 0 when none was given
  mode_t perm_bits;     // bits set, cleared or assigned; for step_copy the source class
  mode_t named_bits;    // bits the step explicitly names (decides which directory
                        // set-user-id and set-group-id bits are kept)
};

// Compiles mode_text. Returns the step array, allocated as one block that the
// caller releases with free(), or nullptr when mode_text is not a valid mode
// string (errno is left unchanged). Exhausted memory ends the program.
mode_step *parse_mode_spec(const char *mode_text);

// Owns a step array of parse_mode_spec and frees it.
using mode_steps = malloc_ptr<mode_step>;

// Applies steps to old_mode (only its 12 permission bits count) for a
// directory or another file. umask_bits are left out of steps that name no
// who letter. Returns the new mode (12 bits). When affected_bits is not null
// it receives the union of all bits any step changed or assigned.
mode_t apply_mode_spec(mode_t old_mode, bool is_directory, mode_t umask_bits,
                       const mode_step *steps, mode_t *affected_bits);
