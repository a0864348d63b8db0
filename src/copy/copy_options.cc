// The record of copy settings: its defaults, the set of created
// destinations it carries, and its consistency checks.
#include "copy_options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "created_set.h"

// Prepares and checks the settings record: it is zeroed, filled in, given its set of created
// destinations, then validated. Zeroing comes first because it would wipe a set already attached.
// A record that is only zeroed fails validation, as sparse_mode 0 is SPARSE_UNUSED.
void set_copy_defaults(copy_options *options) {
  memset(options, 0, sizeof *options);
}

void create_destination_set(copy_options *options) {
  options->created_destinations = create_file_set(created_destinations_initial_size);
}

void valid_options(const copy_options *options) {
  // The stored bits as an unsigned number, whatever the enumeration allows.
  std::underlying_type_t<backup_type> stored;
  memcpy(&stored, &options->backup_type, sizeof stored);
  // A stored -1 becomes UINT_MAX here, so the single upper bound below rejects negative values
  // too.
  unsigned int raw_backup_type = static_cast<unsigned int>(stored);
  struct check {
    bool holds;
    const char *condition;
  };
  const fixed_copy_settings &f = options->fixed;
  // The first failing entry is the one reported: REFLINK_ALWAYS with SPARSE_NEVER passes both
  // range checks and stops at the last.
  const check checks[] = {
      {raw_backup_type <= numbered_backups, "backup_type <= numbered_backups"},
      {f.sparse_mode == SPARSE_NEVER || f.sparse_mode == SPARSE_AUTO ||
           f.sparse_mode == SPARSE_ALWAYS,
       "valid sparse_mode"},
      {f.reflink_mode == REFLINK_NEVER || f.reflink_mode == REFLINK_AUTO ||
           f.reflink_mode == REFLINK_ALWAYS,
       "valid reflink_mode"},
      {!(f.hard_link && f.symbolic_link), "!(hard_link && symbolic_link)"},
      {!(f.reflink_mode == REFLINK_ALWAYS && f.sparse_mode != SPARSE_AUTO),
       "!(reflink_mode == REFLINK_ALWAYS && sparse_mode != SPARSE_AUTO)"},
  };
  for (const check &c : checks) {
    if (!c.holds) {
      // abort need not flush stdio buffers, so pending output is written now, ahead of the
      // diagnostic.
      fflush(stdout);
      fprintf(stderr, "%s: internal error: copy options: check '%s' failed\n",
              program_invocation_name, c.condition);
      abort();
    }
  }
}
