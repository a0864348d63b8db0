#include "xstrtol.h"

conversion_result xstrtoumax(const char *, char **, int, uintmax_t *, const char *) {
  return conversion_invalid;
}
