// Comparing texts that name things in ASCII, such as character sets.
#pragma once

// True when a and b are equal but for the case of ASCII letters; what the
// locale says about other letters plays no part.
inline bool equal_ignoring_ascii_case(char const *a, char const *b) {
  for (;; a++, b++) {
    unsigned char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') {
      ca += 'a' - 'A';
    }
    if (cb >= 'A' && cb <= 'Z') {
      cb += 'a' - 'A';
    }
    if (ca != cb) {
      return false;
    }
    if (ca == '\0') {
      return true;
    }
  }
}
