// Checked conversion of texts to uintmax_t.
#include "xstrtol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Start value of the outputs. No row expects it as a converted number, so finding it afterwards
// proves that nothing was stored.
constexpr uintmax_t untouched = 0xdeadbeef;

// One text with the full outcome expected of it. consumed counts from the first character, skipped
// blanks and sign included: " \t\n42" gives 5.
struct conversion_case {
  const char *name;
  const char *text;
  int base;
  const char *suffixes;
  conversion_result kind;
  uintmax_t value;  // untouched for conversion_invalid
  size_t consumed;  // where the end position lands
};

// Several rows sit right at a limit. 16E is 16 * 2^60 = 2^64, one more than fits, so the value is
// clamped to UINTMAX_MAX, while 15E still fits. A suffix that is followed by junk is applied all
// the same: "3kx" yields 3 * 1024 = 3072 and stops at the x. A prefix without digits counts as a
// plain zero, so "0x" ends after one character.
constexpr conversion_case cases[] = {
    {"zero", "0", 10, "", conversion_ok, 0, 1},
    {"largest id", "4294967295", 10, "", conversion_ok, 4294967295u, 10},
    {"largest value", "18446744073709551615", 10, "", conversion_ok, UINTMAX_MAX, 20},
    {"two to the 64", "18446744073709551616", 10, "", conversion_overflow, UINTMAX_MAX, 20},
    {"huge hex", "0x10000000000000000", 0, "", conversion_overflow, UINTMAX_MAX, 19},
    {"overflow then junk", "99999999999999999999999x", 10, "", conversion_bad_suffix_overflow,
     UINTMAX_MAX, 23},
    {"negative", "-1", 10, "", conversion_invalid, untouched, 0},
    {"blank then negative", " \t-1", 10, "", conversion_invalid, untouched, 0},
    {"negative zero", "-0", 10, "", conversion_invalid, untouched, 0},
    {"plus sign", "+7", 10, "", conversion_ok, 7, 2},
    {"leading blanks", " \t\n42", 10, "", conversion_ok, 42, 5},
    {"lone plus", "+", 10, "", conversion_invalid, untouched, 0},
    {"two signs", "+-1", 10, "", conversion_invalid, untouched, 0},
    {"sign then blank", "+ 1", 10, "", conversion_invalid, untouched, 0},
    {"empty", "", 10, "", conversion_invalid, untouched, 0},
    {"only blanks", "   ", 10, "", conversion_invalid, untouched, 0},
    {"letters", "abc", 10, "", conversion_invalid, untouched, 0},
    {"octal in base 0", "010", 0, "", conversion_ok, 8, 3},
    {"octal digits in base 10", "010", 10, "", conversion_ok, 10, 3},
    {"hex in base 0", "0x1f", 0, "", conversion_ok, 31, 4},
    {"upper-case hex", "0X1F", 0, "", conversion_ok, 31, 4},
    {"hex prefix in base 16", "0x1f", 16, "", conversion_ok, 31, 4},
    {"binary in base 0", "0b101", 0, "", conversion_ok, 5, 5},
    {"upper-case binary", "+0B11", 0, "", conversion_ok, 3, 5},
    {"binary prefix in base 2", " 0b101", 2, "", conversion_ok, 5, 6},
    {"binary prefix in base 10", "0b1", 10, "", conversion_bad_suffix, 0, 1},
    {"prefix without digits", "0x", 0, "", conversion_bad_suffix, 0, 1},
    {"binary prefix without digits", "0b2", 0, "", conversion_bad_suffix, 0, 1},
    {"base 36", "Zz", 36, "", conversion_ok, 35 * 36 + 35, 2},
    {"digit beyond base", "128", 2, "", conversion_bad_suffix, 1, 1},
    {"trailing letters", "12abc", 10, "", conversion_bad_suffix, 12, 2},
    {"trailing blank", "42 ", 10, "", conversion_bad_suffix, 42, 2},
    {"octal with 8", "078", 0, "", conversion_bad_suffix, 7, 2},
    // Multiplier letters, which only count when the caller lists them.
    {"unlisted letter", "4k", 10, "", conversion_bad_suffix, 4, 1},
    {"kibi", "4k", 10, "kM", conversion_ok, 4096, 2},
    {"mebi", "3M", 10, "kM", conversion_ok, 3 << 20, 2},
    {"blocks", "2b", 10, "b", conversion_ok, 1024, 2},
    {"letter alone", "K", 10, "K", conversion_ok, 1024, 1},
    {"junk after a letter", "3kx", 10, "k", conversion_bad_suffix, 3072, 2},
    {"other listed letter", "4G", 10, "k", conversion_bad_suffix, 4, 1},
    {"unknown listed letter", "4q", 10, "q", conversion_bad_suffix, 4, 1},
    {"multiplied overflow", "16E", 10, "E", conversion_overflow, UINTMAX_MAX, 3},
    {"just fits", "15E", 10, "E", conversion_ok, 15ull << 60, 3},
};

// Runs each row twice, with and without an end pointer, and compares result, value, end position
// and errno.
TEST(xstrtoumax_test, classifies_texts) {
  for (const conversion_case &c : cases) {
    SCOPED_TRACE(c.name);
    uintmax_t value = untouched;
    char *end = nullptr;
    // A value that no row expects, so the errno check below fails if the conversion leaves errno
    // as it found it.
    errno = EDOM;
    EXPECT_EQ(xstrtoumax(c.text, &end, c.base, &value, c.suffixes), c.kind);
    EXPECT_EQ(value, c.value);
    // Rows without a number have consumed 0: the end goes back to the very start of the text, even
    // when blanks or a sign came first.
    EXPECT_EQ(end, c.text + c.consumed);
    // The result kinds are tested as bits, so this covers plain overflow as well as overflow
    // combined with a bad suffix.
    EXPECT_EQ(errno, (c.kind & conversion_overflow) ? ERANGE : 0);

    // The end position is optional and changes nothing else.
    uintmax_t again = untouched;
    EXPECT_EQ(xstrtoumax(c.text, nullptr, c.base, &again, c.suffixes), c.kind);
    EXPECT_EQ(again, c.value);
  }
}

// With no list, k is no multiplier: "7k" stores 7 and reports the rest as a bad suffix. A lone "k"
// has no digits either and is invalid, whereas a listed letter alone counts as one unit.
TEST(xstrtoumax_test, null_suffix_list_is_the_empty_one) {
  uintmax_t value = 0;
  EXPECT_EQ(xstrtoumax("7k", nullptr, 10, &value, nullptr), conversion_bad_suffix);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(xstrtoumax("k", nullptr, 10, &value, nullptr), conversion_invalid);
}

// Base 1 lies inside the checked range of 0 to 36, so it does not abort. It is reported as an
// ordinary invalid conversion, with the value unchanged and the end at the start of the text.
TEST(xstrtoumax_test, base_one_reads_nothing) {
  uintmax_t value = untouched;
  const char *text = "1";
  char *end = nullptr;
  EXPECT_EQ(xstrtoumax(text, &end, 1, &value, ""), conversion_invalid);
  EXPECT_EQ(value, untouched);
  EXPECT_EQ(end, text);
}

// The internal check names the place, the condition and why it holds.
TEST(xstrtoumax_death_test, base_out_of_range_aborts) {
  // EXPECT_DEATH matches a regular expression, hence the escaped dot and parentheses. The source
  // line is matched as any number, so edits to xstrtol.cc do not break the test.
  const char *report =
      ": xstrtol\\.cc:[0-9]+: xstrtoumax: internal check failed: "
      "0 <= strtol_base && strtol_base <= 36 \\(callers pass base 0 or 2 to 36\\)\n";
  uintmax_t value;
  // 37 and -1 are the nearest values outside the range on either side.
  EXPECT_DEATH(xstrtoumax("1", nullptr, 37, &value, ""), report);
  EXPECT_DEATH(xstrtoumax("1", nullptr, -1, &value, ""), report);
}

}  // namespace
