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
#include "copy.h"
#include "diagnostics.h"
#include "directories.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "options.h"
#include "permissions.h"
#include "quote.h"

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

bool strip_file(const char *dst_name) {
  const install_settings &s = program_settings;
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
    execlp(s.strip_command, s.strip_command, argument.c_str(), static_cast<char *>(nullptr));
    int exec_errno = errno;
    // Whatever a failed flush left in the buffer belongs to the parent.
    __fpurge(stdout);
    error(0, exec_errno, _("cannot run %s"), quote_file(s.strip_command));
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

bool install_one(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
                 const copy_options *copy) {
  const install_settings &s = program_settings;
  struct stat source_status;
  if (copy->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(source));
    return false;
  }

  if (!(s.compare_first && destination_up_to_date(source, dst_dir, dst_relative))) {
    bool copy_into_self;
    if (!copy_file(source, dst_name, dst_dir, dst_relative, 0, copy, &copy_into_self, nullptr)) {
      return false;
    }
  }

  if (s.do_strip && !strip_file(dst_name)) {
    if (unlinkat(dst_dir, dst_relative, 0) != 0) {
      error(EXIT_FAILURE, errno, _("cannot unlink %s"), quote_file(dst_name));
    }
    return false;
  }

  // For a regular source without stripping the copy has carried the times
  // over already.
  if (copy->keep_times && (s.do_strip || !S_ISREG(source_status.st_mode))) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (utimensat(dst_dir, dst_relative, times, 0) != 0) {
      error(0, errno, _("cannot set timestamps for %s"), quote_file(dst_name));
      return false;
    }
  }

  // Owner before mode: a change of owner may clear set-user-id and
  // set-group-id bits.
  if (s.target_uid != static_cast<uid_t>(-1) || s.target_gid != static_cast<gid_t>(-1)) {
    if (change_owner_at(dst_dir, dst_relative, s.target_uid, s.target_gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      error(0, errno, _("cannot change ownership of %s"), quote_file(dst_name));
      return false;
    }
  }
  if (change_mode_at(dst_dir, dst_relative, s.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(dst_name));
    return false;
  }
  return true;
}

bool install_into_dir(const char *source, const char *dir_name, const copy_options *copy,
                      bool may_create, int *dir_fd) {
  joined_name destination = join_dir_and_name(dir_name, final_component(source));
  const char *dst_name = destination.text.c_str();
  const char *dst_relative = dst_name + destination.name_offset;
  if (*dir_fd == -1) {
    if (!may_create) {
      return false;
    }
    if (!create_leading_dirs(source, destination.text.data(), copy, true)) {
      return false;
    }
    int fd = openat_not_std(AT_FDCWD, dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error(0, errno, _("cannot open %s"), quote_file(dst_name));
      return false;
    }
    *dir_fd = fd;
  }
  return install_one(source, dst_name, *dir_fd, dst_relative, copy);
}
