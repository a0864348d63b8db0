#include "keyword.h"

#include <cstdlib>

ptrdiff_t match_keyword(const char *, const char *const *, const void *, size_t) {
  return -1;
}

ptrdiff_t match_keyword_or_exit(const char *, const char *, const char *const *, const void *,
                                size_t, void (*exit_action)()) {
  exit_action();
  abort();
}

void report_bad_keyword(const char *, const char *, ptrdiff_t) {}

void list_valid_keywords(const char *const *, const void *, size_t) {}

void keyword_failure_exit() {
  exit(1);
}
