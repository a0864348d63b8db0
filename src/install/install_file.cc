#include "install_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compare.h"
#include "copy_file.h"
#include "diagnostics.h"
#include "directories.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "options.h"
#include "partial_file.h"
#include "permissions.h"
#include "quote.h"
#include "timestamps.h"
#include "unique_fd.h"

joined_name join_dir_and_name(const char *dir, const char *name) {
  const char *base = final_component(dir);
  size_t base_length = final_component_length(base);
  bool dir_has_name = base_length != 0 && base[0] != '/';
  size_t dir_length = dir_has_name ? static_cast<size_t>(base - dir) + base_length : strlen(dir);
  const char *separator = "";
  if (name[0] == '/') {
    if (!dir_has_name) {
      separator = ".";
    }
  } else if (dir_has_name) {
    separator = "/";
  }
  joined_name result;
  result.text.reserve(dir_length + 1 + strlen(name));
  result.text.append(dir, dir_length);
  result.text.append(separator);
  result.name_offset = result.text.size();
  result.text.append(name);
  return result;
}

bool strip_file(const char *program, const char *dst_name) {
  // A name that begins with "-" would be read as an option.
  std::string argument = dst_name[0] == '-' ? join_dir_and_name(".", dst_name).text : dst_name;
  // The child inherits the unwritten part of standard output's buffer; write
  // it now so that no line can appear twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    restore_inherited_signals();
    execlp(program, program, argument.c_str(), static_cast<char *>(nullptr));
    int exec_errno = errno;
    // Whatever a failed flush left in the buffer belongs to the parent.
    __fpurge(stdout);
    error(0, exec_errno, _("cannot run %s"), quote_file(program));
    _exit(EXIT_FAILURE);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error(0, errno, _("waiting for strip"));
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

namespace {

// Opens name relative to dir, not following a final symbolic link, as the
// file the steps after the copy act on: a regular file that is the created
// file (identity), or, when the strip program replaced that by a rename, a
// regular file of one link on the same device. Without identity any regular
// file will do. Returns the descriptor (its status in *found); -1 with errno
// set when it cannot be opened; -2 when the name holds something else.
int reidentify(int dir, const char *name, const struct stat *identity, struct stat *found) {
  int fd = openat_not_std(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat &st = *found;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (identity == nullptr || (st.st_dev == identity->st_dev &&
                                       (st.st_ino == identity->st_ino || st.st_nlink == 1)));
  if (!same) {
    close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

bool install_one(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
                 const copy_options *copy, const install_settings &settings) {
  struct stat source_status;
  if (copy->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(source));
    return false;
  }

  copy_handoff handoff;
  handoff.stage = settings.atomic_replace;
  handoff.may_be_unnamed = !settings.do_strip;
  bool copied = false;
  unique_fd compared;
  if (!(settings.compare_first &&
        destination_up_to_date(source, dst_dir, dst_relative, settings, &compared))) {
    if (!copy_file_handing_off(source, dst_name, dst_dir, dst_relative, copy, &handoff)) {
      return false;
    }
    copied = true;
  }
  bool staged = copied && handoff.stage;
  // The name the later steps know the file by: the temporary of a staged
  // copy (never shown in a message), else the destination.
  const char *work_relative = staged ? handoff.temp_relative.c_str() : dst_relative;
  std::string work_name = dst_name;
  if (staged) {
    work_name.resize(work_name.size() - strlen(dst_relative));
    work_name += handoff.temp_relative;
  }
  // A destination found up to date is the file compared: the steps below
  // act on it, never on what its name holds by now.
  unique_fd file = copied ? std::move(handoff.fd) : std::move(compared);

  bool set_times = copy->keep_times && (settings.do_strip || !S_ISREG(source_status.st_mode));
  bool set_owner = settings.target_uid != static_cast<uid_t>(-1) ||
                   settings.target_gid != static_cast<gid_t>(-1);

  if (settings.do_strip) {
    file.reset();
    if (!strip_file(settings.strip_command, work_name.c_str())) {
      if (staged) {
        // Whatever the strip program left under the temporary name goes.
        handoff.identified = false;
        discard_staged_copy(dst_dir, &handoff);
      } else if (unlinkat(dst_dir, dst_relative, 0) != 0) {
        error(EXIT_FAILURE, errno, _("cannot unlink %s"), quote_file(dst_name));
      }
      return false;
    }
  }
  if (!file.valid()) {
    // After the strip program (which may have replaced the file): find the
    // file again without following a link put in its place.
    struct stat found;
    int fd = reidentify(dst_dir, work_relative,
                        copied && handoff.identified ? &handoff.identity : nullptr, &found);
    if (fd < 0) {
      if (fd == -2) {
        error(0, 0, _("skipping file %s, as it was replaced while being copied"),
              quote_file(dst_name));
      } else {
        // The first step that needs the file reports that it is missing.
        int lost = errno;
        if (set_times) {
          error(0, lost, _("cannot set timestamps for %s"), quote_file(dst_name));
        } else if (set_owner) {
          error(0, lost, _("cannot change ownership of %s"), quote_file(dst_name));
        } else {
          error(0, lost, _("cannot change permissions of %s"), quote_file(dst_name));
        }
      }
      if (staged) {
        discard_staged_copy(dst_dir, &handoff);
      }
      return false;
    }
    file.reset(fd);
    if (staged) {
      // The file that goes into place is the one found now.
      handoff.identity = found;
      handoff.identified = true;
    }
  }

  bool ok = true;
  // For a regular source without stripping the copy has carried the times
  // over already.
  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (set_times_at(file.get(), dst_dir, nullptr, times, 0) != 0) {
      error(0, errno, _("cannot set timestamps for %s"), quote_file(dst_name));
      ok = false;
    }
  }

  // Owner before mode: a change of owner may clear set-user-id and
  // set-group-id bits.
  if (ok && set_owner &&
      change_owner_of_descriptor(file.get(), settings.target_uid, settings.target_gid) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_file(dst_name));
    ok = false;
  }
  if (ok && change_mode_of_descriptor(file.get(), settings.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(dst_name));
    ok = false;
  }

  if (staged) {
    handoff.fd = std::move(file);
    if (!ok) {
      discard_staged_copy(dst_dir, &handoff);
      return false;
    }
    return commit_staged_copy(source, dst_name, dst_dir, dst_relative, copy, &handoff);
  }
  if (file.close() != 0 && ok) {
    error(0, errno, _("failed to close %s"), quote_file(dst_name));
    ok = false;
  }
  return ok;
}

bool install_into_dir(const char *source, const char *dir_name, const copy_options *copy,
                      const install_settings &settings, bool may_create, int *dir_fd) {
  joined_name destination = join_dir_and_name(dir_name, final_component(source));
  const char *dst_name = destination.text.c_str();
  const char *dst_relative = dst_name + destination.name_offset;
  if (*dir_fd == -1) {
    if (!may_create) {
      return false;
    }
    int made;
    size_t last;
    if (!create_leading_dirs(source, destination.text.data(), copy, return_to_start::always, &made,
                             &last)) {
      return false;
    }
    if (made < 0) {
      // A child process made the directories: only the name leads there.
      made = openat_not_std(AT_FDCWD, dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (made < 0) {
        error(0, errno, _("cannot open %s"), quote_file(dst_name));
        return false;
      }
    }
    *dir_fd = made;
  }
  return install_one(source, dst_name, *dir_fd, dst_relative, copy, settings);
}

bool install_single(const char *source, char *destination, const copy_options *copy,
                    const install_settings &settings, bool make_leading) {
  int dir = AT_FDCWD;
  const char *relative = destination;
  if (make_leading) {
    int made;
    size_t last;
    if (!create_leading_dirs(source, destination, copy, return_to_start::when_relative, &made,
                             &last)) {
      return false;
    }
    if (made >= 0) {
      dir = made;
      relative = destination + last;
    }
  } else {
    const char *base = final_component(destination);
    if (base != destination) {
      // The destination's directory is resolved once; every step then works
      // relative to it. Where it cannot be opened, the whole name is used,
      // so that the copy reports what is wrong with it.
      std::string parent(destination, static_cast<size_t>(base - destination));
      int fd = openat_not_std(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        dir = fd;
        relative = base;
      }
    }
  }
  unique_fd owned(dir == AT_FDCWD ? -1 : dir);
  return install_one(source, destination, dir, relative, copy, settings);
}
