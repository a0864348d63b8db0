// Checked conversion of texts to uintmax_t.
#include "xstrtol.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "checks.h"

namespace {

// The library's conversion, plus the 0b/0B binary prefix in bases 0 and 2,
// which this C library's strtoumax does not read yet.
uintmax_t convert_unsigned(const char *text, char **end, int base) {
  if (base == 0 || base == 2) {
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) {
      ++p;
    }
    if (*p == '+') {
      ++p;
    }
    if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (p[2] == '0' || p[2] == '1')) {
      return strtoumax(p + 2, end, 2);
    }
  }
  return strtoumax(text, end, base);
}

// The multiplier a suffix letter stands for, or 0 for an unknown letter.
uintmax_t suffix_multiplier(char letter) {
  switch (letter) {
    case 'c':
      return 1;
    case 'w':
      return 2;
    case 'b':
      return 512;
    default:
      break;
  }
  static constexpr char powers_of_1024[] = "KMGTPEZYRQ";
  char upper = letter == 'k' ? 'K' : letter;
  const char *found = upper ? strchr(powers_of_1024, upper) : nullptr;
  if (!found) {
    return 0;
  }
  uintmax_t multiplier = 1;
  for (const char *p = powers_of_1024; p <= found; ++p) {
    if (multiplier > UINTMAX_MAX / 1024) {
      return UINTMAX_MAX;  // saturates; the product below then overflows
    }
    multiplier *= 1024;
  }
  return multiplier;
}

bool is_accepted_suffix(const char *valid_suffixes, char c) {
  return c != '\0' && valid_suffixes && strchr(valid_suffixes, c) && suffix_multiplier(c) != 0;
}

}  // namespace

conversion_result xstrtoumax(const char *text, char **end, int strtol_base, uintmax_t *result,
                             const char *valid_suffixes) {
  MELVANE_CHECK(0 <= strtol_base && strtol_base <= 36, "callers pass base 0 or 2 to 36");

  char *scratch_end;
  char **end_place = end ? end : &scratch_end;
  *end_place = const_cast<char *>(text);

  errno = 0;
  // Base 1 passes the check above but names no digits at all.
  if (strtol_base == 1) {
    errno = EINVAL;
    return conversion_invalid;
  }
  // Negative numbers are refused rather than wrapped around.
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  if (*p == '-') {
    return conversion_invalid;
  }

  uintmax_t value = convert_unsigned(text, end_place, strtol_base);
  int kind = conversion_ok;

  if (*end_place == text) {
    // No digits: a lone multiplier letter stands for one unit of it.
    if (!is_accepted_suffix(valid_suffixes, *text)) {
      return conversion_invalid;
    }
    value = 1;
  } else if (errno != 0) {
    if (errno != ERANGE) {
      return conversion_invalid;
    }
    kind = conversion_overflow;
  }

  char next = **end_place;
  if (next != '\0') {
    if (!is_accepted_suffix(valid_suffixes, next)) {
      *result = value;
      return static_cast<conversion_result>(kind | conversion_bad_suffix);
    }
    uintmax_t multiplier = suffix_multiplier(next);
    if (value > UINTMAX_MAX / multiplier) {
      value = UINTMAX_MAX;
      kind |= conversion_overflow;
      errno = ERANGE;
    } else {
      value *= multiplier;
    }
    ++*end_place;
    if (**end_place != '\0') {
      kind |= conversion_bad_suffix;
    }
  }
  *result = value;
  return static_cast<conversion_result>(kind);
}
