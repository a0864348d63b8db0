// Checked conversion of a text to uintmax_t that classifies what went wrong
// instead of reporting it.
#pragma once

#include <cstdint>

// Result kinds of xstrtoumax; the values combine as bits.
enum conversion_result {
  conversion_ok = 0,                   // the whole text is a number in range
  conversion_overflow = 1,             // too large; the value is UINTMAX_MAX
  conversion_bad_suffix = 2,           // a number followed by other characters
  conversion_bad_suffix_overflow = 3,  // both of the above
  conversion_invalid = 4,              // no number could be read (or it was negative)
};

// Converts text in base strtol_base: 0, or 2 to 36. A base outside 0..36 is
// a programming error that fails an internal check (abort); base 1 reads
// nothing (conversion_invalid, errno EINVAL). Leading white space and a "+"
// are skipped; in base 0 the prefixes 0x/0X (hexadecimal), 0b/0B (binary)
// and 0 (octal) are recognised. A leading "-" makes the text invalid.
// *result receives the value for every kind but conversion_invalid, where it
// is left untouched. When end is not null it receives the position of the
// first character not consumed (text itself when nothing was read).
// valid_suffixes lists multiplier letters accepted after the digits (null or
// "" for none): b 512, c 1, w 2, k/K 1024, and M G T P E Z Y R Q for the
// further powers of 1024; such a letter must end the text. errno is ERANGE
// after an overflow and 0 otherwise (but for base 1). Prints nothing.
conversion_result xstrtoumax(const char *text, char **end, int strtol_base, uintmax_t *result,
                             const char *valid_suffixes);
