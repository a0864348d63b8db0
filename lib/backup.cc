#include "backup.h"

#include <errno.h>

const char *backup_suffix = nullptr;

backup_type select_backup_type(const char *, const char *) {
  return numbered_existing_backups;
}

void choose_backup_suffix(const char *) {
  backup_suffix = "~";
}

char *make_backup(int, const char *, backup_type) {
  errno = ENOSYS;
  return nullptr;
}

int rename_with_flags(int, const char *, int, const char *, unsigned int) {
  errno = ENOSYS;
  return -1;
}
