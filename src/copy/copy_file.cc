// Copying one file: checks, backup or removal, creation, data, metadata.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "copy.h"

void set_copy_defaults(copy_options *options) {
  memset(options, 0, sizeof *options);
}

void create_destination_set(copy_options *) {}

void valid_options(const copy_options *) {}

bool copy_file(const char *, const char *, int, const char *, int, const copy_options *,
               bool *copy_into_self, bool *) {
  *copy_into_self = false;
  return false;
}

int examine_file(int dir_fd, const char *name, struct stat *attributes, bool follow) {
  return fstatat(dir_fd, name, attributes, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

void announce_copy(const char *, const char *, const char *) {}

bool backup_would_destroy_source(const char *, const struct stat *, int, const char *) {
  return false;
}

char *append_suffix_at(const char *, size_t, const char *) {
  return nullptr;
}
