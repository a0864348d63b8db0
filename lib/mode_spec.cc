#include "mode_spec.h"

mode_step *parse_mode_spec(const char *) {
  return nullptr;
}

mode_t apply_mode_spec(mode_t old_mode, bool, mode_t, const mode_step *, mode_t *affected_bits) {
  if (affected_bits)
    *affected_bits = 0;
  return old_mode & 07777;
}
