// The directory side of install: -d operands and -D leading directories.
#include "directories.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "checks.h"
#include "copy_options.h"
#include "diagnostics.h"
#include "dir_path.h"
#include "fd_not_std.h"
#include "manifest.h"
#include "options.h"
#include "quote.h"
#include "savewd.h"
#include "unique_fd.h"

namespace {

// Every directory made on the way to a destination or an operand's last
// component gets this mode and nothing else.
constexpr mode_t ancestor_mode = 0755;

// Back in the starting directory after -D, or the process cannot go on:
// later names would be resolved relative to the wrong directory.
[[noreturn]] void die_lost_working_directory(int error_number) {
  error(EXIT_FAILURE, error_number, _("failed to return to initial working directory"));
  MELVANE_UNREACHABLE("error exits when given a nonzero status");
}

// The end of a failed -D that saved the working directory: back to the
// starting directory (a child of the saver ends here with status 1) and the
// saver released.
void return_after_failure(savewd *wd) {
  if (savewd_restore(wd, 1) < 0) {
    die_lost_working_directory(errno);
  }
  savewd_finish(wd);
}

// What the steps of a directory path need: the directory path walk hands it
// back unchanged, as its untyped context, to the two actions below.
struct dir_step_context {
  copy_options const *copy;  // verbose decides the "creating directory" lines
  manifest *record;          // where each new directory is recorded, or null
};

dir_step_context const &steps_of(const void *context) {
  return *static_cast<dir_step_context const *>(context);
}

// A directory named name was made: prints "creating directory" naming it
// when verbose output is asked for, and records it in the manifest.
void announce_new_dir(char const *name, const void *context) {
  dir_step_context const &steps = steps_of(context);
  if (steps.copy->verbose) {
    announce_line(stdout, _("creating directory %s"), quote_file(name));
  }
  // A directory is recorded when it is made, whatever becomes of its
  // operand: it exists from now on.
  record_in_manifest(steps.record, manifest_kind::dir, name);
}

// Makes component (relative to the working directory) with mode 0755 and
// announces it as announce_new_dir does, naming full_name. Returns 0, or -1
// with errno set.
int make_ancestor(char const *full_name, char const *component, const void *context) {
  int r = mkdir(component, ancestor_mode);
  if (r == 0) {
    announce_new_dir(full_name, context);
  }
  return r;
}

// The per-operand action of for_each_dir_operand, whose context is a
// dir_operand_context: the exit status of the operand, 0 or 1.
int make_dir_operand(char *operand, savewd *wd, const void *context) {
  auto const &c = *static_cast<dir_operand_context const *>(context);
  install_settings const &s = *c.settings;
  const dir_step_context steps{c.copy, s.record};
  const dir_owner_mode wanted{s.new_dir_mode, s.new_dir_mode_mask, s.target_uid, s.target_gid};
  return create_dir_path(operand, wd, make_ancestor, &steps, announce_new_dir, wanted) ? 0 : 1;
}

}  // namespace

void announce_line(FILE *stream, char const *format, ...) {
  fputs(program_invocation_name, stream);
  fputs(": ", stream);
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  putc('\n', stream);
}

int make_dir_operands(int count, char **operands, const dir_operand_context &context) {
  return for_each_dir_operand(count, operands, make_dir_operand, &context);
}

bool create_leading_dirs(char const *source, char *destination, copy_options const *copy,
                         manifest *record, return_to_start back, int *dir_fd, size_t *last_offset) {
  *dir_fd = -1;
  *last_offset = 0;
  bool save = back == return_to_start::always || source[0] != '/' || destination[0] != '/';
  savewd wd;
  savewd_init(&wd);
  // Without saving, the changes of directory are not undone: every name the
  // caller uses afterwards is absolute.
  if (!save) {
    savewd_finish(&wd);
  }

  size_t length = strlen(destination);
  const dir_step_context steps{copy, record};
  ptrdiff_t r = create_ancestors(destination, &wd, make_ancestor, &steps);
  if (r == -1) {
    error(0, errno, _("cannot create directory %s"), quote_file(destination));
    // The name was left cut after the failing ancestor.
    size_t cut = strlen(destination);
    if (cut < length) {
      destination[cut] = '/';
    }
    if (save) {
      return_after_failure(&wd);
    }
    return false;
  }
  unique_fd leaf_dir;
  if (r >= 0) {
    // The directories just made were entered without following a link put
    // in their place; the file goes into the one the process stands in now,
    // never into whatever its whole name resolves to later.
    leaf_dir = unique_fd(open_not_std(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!leaf_dir.valid()) {
      error(0, errno, _("cannot create directory %s"), quote_file(destination));
      if (save) {
        return_after_failure(&wd);
      }
      return false;
    }
    *last_offset = static_cast<size_t>(r);
  }
  if (!save) {
    *dir_fd = leaf_dir.release();
    return true;
  }

  int status = savewd_restore(&wd, 0);
  int restore_errno = errno;
  savewd_finish(&wd);
  if (status > 0) {
    return false;  // the child made the directories and reported
  }
  if (status == 0) {
    *dir_fd = leaf_dir.release();
    return true;
  }
  error(0, restore_errno, _("cannot create directory %s"), quote_file(destination));
  die_lost_working_directory(restore_errno);
}
