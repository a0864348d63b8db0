// Compiling and applying mode strings.
#include "mode_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

mode_steps compile(const char *mode_text) {
  return mode_steps(parse_mode_spec(mode_text));
}

// What install derives from a mode string: the file mode, the directory
// mode and the directory bits the mode string affects, all from mode 0.
struct install_case {
  const char *mode_text;
  mode_t file_mode;
  mode_t dir_mode;
  mode_t dir_affected;
};

constexpr install_case install_cases[] = {
    {"755", 0755, 0755, 01777},
    {"0755", 0755, 0755, 01777},
    {"00755", 0755, 0755, 07777},
    {"0000755", 0755, 0755, 07777},
    {"4755", 04755, 04755, 05777},
    {"2755", 02755, 02755, 03777},
    {"6755", 06755, 06755, 07777},
    {"0", 0, 0, 01777},
    {"7777", 07777, 07777, 07777},
    {"u+x", 0100, 0100, 0100},
    {"+x", 0111, 0111, 0111},
    {"a=rwx,g-w,o-w", 0755, 0755, 01777},
    {"u=rwx,go=rx", 0755, 0755, 01777},
    {"=", 0, 0, 01777},
    {"u=rw,go=u", 0666, 0666, 01777},
    {"=X", 0, 0111, 01777},
    {"a+X", 0, 0111, 0111},
    {"+t", 01000, 01000, 01000},
    {"u+s", 04000, 04000, 04000},
    {"g+s", 02000, 02000, 02000},
    {"+s", 06000, 06000, 06000},
    {"o+s", 0, 0, 0},
    {"u=rwxs", 04700, 04700, 04700},
    {"=755", 0755, 0755, 07777},
    {"-755", 0, 0, 0755},
    {"=755,u+s", 04755, 04755, 07777},
    {"ug=rw,o=r", 0664, 0664, 01777},
    {"uu+x", 0100, 0100, 0100},
    {"u+r-w=x", 0100, 0100, 0700},
    {"a=", 0, 0, 01777},
    {"a=+", 0, 0, 01777},
    {"u=rwx,g=u-w,o=g", 0755, 0755, 01777},
    {"ug+x,o+r", 0114, 0114, 0114},
    {"a+rwx,u-w", 0577, 0577, 0777},
};

TEST(apply_mode_spec_test, derives_file_and_directory_modes_from_zero) {
  for (const install_case &c : install_cases) {
    SCOPED_TRACE(c.mode_text);
    mode_steps steps = compile(c.mode_text);
    ASSERT_NE(steps, nullptr);
    EXPECT_EQ(apply_mode_spec(0, false, 0, steps.get(), nullptr), c.file_mode);
    mode_t affected = 0123456;
    EXPECT_EQ(apply_mode_spec(0, true, 0, steps.get(), &affected), c.dir_mode);
    EXPECT_EQ(affected, c.dir_affected);
  }
}

// Applying to existing modes, under a umask, with the directory rules.
struct apply_case {
  const char *mode_text;
  mode_t old_mode;
  bool is_directory;
  mode_t umask_bits;
  mode_t expected;
  mode_t affected;
};

constexpr apply_case apply_cases[] = {
    {"g+w", 0644, false, 0, 0664, 020},
    {"go-w", 0777, false, 0, 0755, 022},
    {"+X", 0644, false, 0, 0644, 0},
    {"+X", 0744, false, 0, 0755, 0111},
    {"+X", 0644, true, 0, 0755, 0111},
    {"-X", 0755, false, 0, 0644, 0111},
    {"a-X", 0644, true, 0, 0644, 0111},
    // Without who letters the umask is left out; with them it is ignored.
    {"+w", 0, false, 022, 0200, 0200},
    {"a+w", 0, false, 022, 0222, 0222},
    {"=rw", 0777, false, 022, 0644, 07777},
    {"-x", 0777, false, 022, 0666, 0111},
    {"+7777", 0, false, 0777, 07777, 07777},
    // Copying the current bits of a class.
    {"=u", 0750, false, 0, 0777, 07777},
    {"g=o", 0705, false, 0, 0755, 02070},
    {"o+g", 0750, false, 0, 0755, 05},
    {"u-o", 0777, false, 0, 0077, 0700},
    {"go=u", 0, false, 0, 0, 03077},
    {"u=g", 07777, false, 0, 03777, 04700},
    // Assignments keep the bits outside their who letters.
    {"u=rwx", 07777, false, 0, 03777, 04700},
    {"o=", 01777, false, 0, 0770, 01007},
    // Directories keep set-user-id and set-group-id bits they were not told about.
    {"755", 02755, true, 0, 02755, 01777},
    {"755", 06700, true, 0, 06755, 01777},
    {"00755", 02755, true, 0, 0755, 07777},
    {"755", 02755, false, 0, 0755, 07777},
    {"2755", 04000, true, 0, 06755, 03777},
    {"u=rwx,go=rx", 02755, true, 0, 02755, 01777},
    {"g-s", 06755, true, 0, 04755, 02000},
    {"u-s", 06755, true, 0, 02755, 04000},
    {"a=rwx", 06000, true, 0, 06777, 01777},
    {"=755", 06000, true, 0, 0755, 07777},
    // Only the 12 permission bits of the starting mode count.
    {"u+w", S_IFREG | 0444, false, 0, 0644, 0200},
    {"+t", S_IFDIR | 0755, true, 0, 01755, 01000},
};

TEST(apply_mode_spec_test, applies_to_existing_modes) {
  for (const apply_case &c : apply_cases) {
    SCOPED_TRACE(testing::Message()
                 << c.mode_text << " on " << std::oct << c.old_mode
                 << (c.is_directory ? " dir" : " file") << " umask " << c.umask_bits);
    mode_steps steps = compile(c.mode_text);
    ASSERT_NE(steps, nullptr);
    mode_t affected = 0123456;
    EXPECT_EQ(apply_mode_spec(c.old_mode, c.is_directory, c.umask_bits, steps.get(), &affected),
              c.expected);
    EXPECT_EQ(affected, c.affected);
  }
}

// The compiled steps themselves, which install keeps and applies twice.
struct parse_case {
  const char *mode_text;
  mode_step steps[3];
};

constexpr parse_case parse_cases[] = {
    {"755", {{'=', step_plain, 07777, 0755, 01777}, {}}},
    {"4755", {{'=', step_plain, 07777, 04755, 05777}, {}}},
    {"00755", {{'=', step_plain, 07777, 0755, 07777}, {}}},
    {"u+x", {{'+', step_plain, 04700, 0111, 0100}, {}}},
    {"ug+s", {{'+', step_plain, 06770, 06000, 06000}, {}}},
    {"+rwx", {{'+', step_plain, 0, 0777, 0777}, {}}},
    {"go=u", {{'=', step_copy, 03077, 0700, 0}, {}}},
    {"u=g", {{'=', step_copy, 04700, 070, 0}, {}}},
    {"a-Xr", {{'-', step_x_if_exec, 07777, 0444, 0444}, {}}},
    {"o=t", {{'=', step_plain, 01007, 01000, 01000}, {}}},
    {"=644", {{'=', step_plain, 07777, 0644, 07777}, {}}},
    {"u+r-w", {{'+', step_plain, 04700, 0444, 0400}, {'-', step_plain, 04700, 0222, 0200}, {}}},
    {"g=o,+t", {{'=', step_copy, 02070, 07, 0}, {'+', step_plain, 0, 01000, 01000}, {}}},
};

TEST(parse_mode_spec_test, compiles_steps) {
  for (const parse_case &c : parse_cases) {
    SCOPED_TRACE(c.mode_text);
    mode_steps steps = compile(c.mode_text);
    ASSERT_NE(steps, nullptr);
    for (size_t i = 0;; ++i) {
      SCOPED_TRACE(i);
      const mode_step &got = steps.get()[i];
      const mode_step &want = c.steps[i];
      EXPECT_EQ(got.kind, want.kind);
      if (want.kind == step_end) {
        break;
      }
      EXPECT_EQ(got.op, want.op);
      EXPECT_EQ(got.who_bits, want.who_bits);
      EXPECT_EQ(got.perm_bits, want.perm_bits);
      EXPECT_EQ(got.named_bits, want.named_bits);
      if (got.kind == step_end) {
        break;
      }
    }
  }
}

TEST(parse_mode_spec_test, rejects_invalid_mode_strings) {
  const char *const invalid[] = {
      "",                        // nothing at all
      "u",                       // who letters without an operator
      "a",                       //
      "ug",                      //
      "u+x,",                    // trailing comma
      ",u+x",                    // empty first clause
      "u+x,,g+w",                // empty clause in the middle
      "u+z",                     // unknown permission letter
      "u+xz",                    //
      "z+x",                     // unknown who letter
      "g=ur",                    // a permission letter after a copy letter
      "u=gu",                    // two copy letters
      "u+x y",                   // blank in the middle
      "u+x ",                    // trailing blank
      " 755",                    // leading blank
      "755 ",                    //
      "8",                       // not an octal digit
      "9",                       //
      "75a",                     // digits, then a letter
      "0x755",                   //
      "07778",                   //
      "10000",                   // more than 12 bits
      "77777",                   //
      "0100000000000000000000",  // many digits must not wrap around
      "u=755",                   // a number after who letters
      "a+7",                     //
      "=10000",                  // a number above 07777 after an operator
      "=755u",                   // a number that does not end its clause
      "=755+x",                  //
      "-7-7",                    //
      "+8",                      //
  };
  for (const char *mode_text : invalid) {
    SCOPED_TRACE(mode_text);
    mode_steps steps = compile(mode_text);
    EXPECT_EQ(steps, nullptr);
  }
}

TEST(parse_mode_spec_test, accepts_empty_permission_runs) {
  // An operator may be followed by no permission letters at all.
  for (const char *mode_text : {"u+x-", "=", "+", "-", "u=,g=", "a+-=", "=,=", "=0,=1"}) {
    SCOPED_TRACE(mode_text);
    mode_steps steps = compile(mode_text);
    EXPECT_NE(steps, nullptr);
  }
}

TEST(parse_mode_spec_test, leaves_errno_alone) {
  errno = 4242;
  mode_steps good = compile("u+x");
  mode_steps bad = compile("u+q");
  EXPECT_NE(good, nullptr);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(errno, 4242);
}

}  // namespace
