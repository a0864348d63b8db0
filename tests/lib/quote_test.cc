/*
 * Checks the quoting functions against exact byte strings, because both the marks and the set of
 * printable characters follow the locale in force. A test first picks a locale, either a built-in
 * one or one compiled on the spot and found through LOCPATH, then runs a table of inputs through
 * one function pointer. Shell-style results are also fed to bash to prove that they read back
 * unchanged. The later tests turn to storage: numbered slots that own the returned strings, their
 * growth, and the variant that writes to a caller's buffer. Locale and LOCPATH are process-wide,
 * so the fixture resets them after each test.
 */
#include "quote.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/cli.h"
#include "support/fixtures.h"

namespace {

// The name only labels failures. Input and expectation are C strings compared byte for byte, so a
// zero byte cannot be part of a case.
struct quote_case {
  const char *name;
  const char *text;
  const char *expected;
};

// Runs each test in a known locale and returns to "C" afterwards.
class quote_in_locale_test : public ::testing::Test {
 protected:
  // A failed assertion returns from this helper only; the test body goes on in the locale that was
  // set before.
  void use_locale(const char *name) { ASSERT_NE(setlocale(LC_ALL, name), nullptr) << name; }
  void TearDown() override {
    setlocale(LC_ALL, "C");
    // With LOCPATH left set, the next test's setlocale would still search the directory of a
    // locale compiled here.
    unsetenv("LOCPATH");
  }
  // Each result is compared before the next call, since a later call may reuse the same buffer.
  void expect_cases(const quote_case *cases, size_t count, const char *(*quote)(const char *)) {
    for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_STREQ(quote(cases[i].text), cases[i].expected);
    }
  }
};

// Here the closing mark is a plain apostrophe, so an apostrophe in the text needs a backslash.
// Bytes above 127 are not characters in this locale and come out as three-digit octal, one escape
// per byte.
TEST_F(quote_in_locale_test, locale_style_in_posix_locale) {
  use_locale("C");
  static const quote_case cases[] = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"apostrophe is escaped", "it's", "'it\\'s'"},
      {"newline", "a\nb", "'a\\nb'"},
      {"every escape letter", "\a\b\f\n\r\t\v", "'\\a\\b\\f\\n\\r\\t\\v'"},
      {"control byte", "\001", "'\\001'"},
      {"escape byte", "x\033[0m", "'x\\033[0m'"},
      {"delete", "\177", "'\\177'"},
      {"high bytes are unprintable", "\303\251\377", "'\\303\\251\\377'"},
      {"backslash doubled", "a\\b", "'a\\\\b'"},
      {"shell specials unchanged", "$x *?[ab] ~#{}|&;", "'$x *?[ab] ~#{}|&;'"},
      {"grave accent and at sign", "`@`", "'`@`'"},
      {"double quote", "\"q\"", "'\"q\"'"},
      {"plain punctuation", "a%+,-./:]_Z9", "'a%+,-./:]_Z9'"},
  };
  expect_cases(cases, std::size(cases), quote_locale);
}

// The marks are now U+2018 and U+2019, so an apostrophe passes through and only the right mark,
// which would end the text, gets a backslash. An invalid sequence costs one byte at a time: in
// "\342(x" just \342 is escaped and "(" is read afresh.
TEST_F(quote_in_locale_test, locale_style_in_utf8_locale) {
  use_locale("C.UTF-8");
  static const quote_case cases[] = {
      {"plain", "abc", "\u2018abc\u2019"},
      {"empty", "", "\u2018\u2019"},
      {"apostrophe unchanged", "it's", "\u2018it's\u2019"},
      {"right mark escaped", "a\u2019b", "\u2018a\\\u2019b\u2019"},
      {"left mark unchanged", "\u2018", "\u2018\u2018\u2019"},
      {"newline", "a\nb", "\u2018a\\nb\u2019"},
      {"control byte", "\001", "\u2018\\001\u2019"},
      {"byte 255", "\377", "\u2018\\377\u2019"},
      {"printable multibyte kept", "caf\u00e9 \u4e2d", "\u2018caf\u00e9 \u4e2d\u2019"},
      {"unprintable multibyte escaped", "\u0085", "\u2018\\302\\205\u2019"},
      {"invalid sequence: one byte", "\342(x", "\u2018\\342(x\u2019"},
      {"lone continuation byte", "a\200b", "\u2018a\\200b\u2019"},
      {"incomplete sequence at end", "a\342\200", "\u2018a\\342\\200\u2019"},
      {"backslash doubled", "a\\b", "\u2018a\\\\b\u2019"},
  };
  expect_cases(cases, std::size(cases), quote_locale);
}

// An unprintable byte closes the single quotes, goes into $'...' and reopens them: a, newline, b
// gives 'a'$'\n''b'. A text with an apostrophe moves to double quotes if nothing else in it stands
// in the way; otherwise the apostrophe becomes '\''. The number sign and tilde permit double
// quotes only as the first character, hence the paired rows for "#it's" and "a#it's".
TEST_F(quote_in_locale_test, file_style_in_posix_locale) {
  use_locale("C");
  static const quote_case cases[] = {
      {"plain", "abc", "'abc'"},
      {"empty", "", "''"},
      {"apostrophe alone: double quotes", "it's", "\"it's\""},
      {"apostrophe and dollar", "it's $x", "'it'\\''s $x'"},
      {"newline", "a\nb", "'a'$'\\n''b'"},
      {"newline alone", "\n", "''$'\\n'"},
      {"escapes run together", "\t\001x", "''$'\\t\\001''x'"},
      {"apostrophe closes an escape", "\n'", "''$'\\n'\\'''"},
      {"apostrophe and escape", "it's\n", "'it'\\''s'$'\\n'"},
      {"backslash needs no escape", "a\\b", "'a\\b'"},
      {"shell specials", "$HOME *; rm", "'$HOME *; rm'"},
      {"high bytes", "\303\251", "''$'\\303\\251'"},
      {"leading number sign with apostrophe", "#it's", "\"#it's\""},
      {"inner number sign with apostrophe", "a#it's", "'a#it'\\''s'"},
      {"leading tilde with apostrophe", "~'", "\"~'\""},
      {"inner tilde with apostrophe", "a~'", "'a~'\\'''"},
      {"question mark with apostrophe", "it's?", "'it'\\''s?'"},
      {"at sign and braces with apostrophe", "@{x}'", "\"@{x}'\""},
      {"grave accent with apostrophe", "`'", "'`'\\'''"},
      {"double quote with apostrophe", "\"'", "'\"'\\'''"},
  };
  expect_cases(cases, std::size(cases), quote_file);
}

// Printable wide characters may stay inside double quotes, but a byte that needs an escape rules
// them out, because $'...' cannot be used within them.
TEST_F(quote_in_locale_test, file_style_in_utf8_locale) {
  use_locale("C.UTF-8");
  static const quote_case cases[] = {
      {"printable multibyte kept", "caf\u00e9", "'caf\u00e9'"},
      {"printable multibyte with apostrophe", "l'\u00e9t\u00e9", "\"l'\u00e9t\u00e9\""},
      {"invalid byte escaped", "a\377b", "'a'$'\\377''b'"},
      {"invalid byte with apostrophe", "'\377", "''\\'''$'\\377'"},
      {"unprintable multibyte", "\u0085", "''$'\\302\\205'"},
      {"incomplete at end", "x\342\200", "'x'$'\\342\\200'"},
  };
  expect_cases(cases, std::size(cases), quote_file);
}

// The shell form must give back exactly the original bytes when a POSIX
// shell reads it.
TEST_F(quote_in_locale_test, file_style_reads_back_in_a_shell) {
  std::string every_byte;
  // Starts at 1 because a zero byte would end the C string handed to quote_file.
  for (int c = 1; c < 256; c++) {
    every_byte += static_cast<char>(c);
  }
  // Several texts put a digit right after a control byte: "\0011" is byte 1 followed by the digit
  // 1, which a shorter octal escape would swallow.
  static const char *const texts[] = {
      "it's",          "it's $x",  "a\nb",  "'",   "''",         "\n'\n",
      "#it's",         "a#'",      "~'",    "{",   "}",          "{'",
      "\\'",           "a\\'\\nb", "\0011", "\t7", "$'x'",       "-n",
      "caf\303\251 '", "\342\200", "!'",    "\"'", "back`tick'", "x\177'"};
  for (const char *locale : {"C", "C.UTF-8"}) {
    use_locale(locale);
    for (std::string text : texts) {
      // The label is itself quoted, so control bytes in a failing text stay legible in the report.
      SCOPED_TRACE(std::string(locale) + ": " + quote_locale(text.c_str()));
      std::string out;
      // The quoted text is pasted into the command unprotected, so bash has to parse it. printf %s
      // adds no newline, which lets the output be compared whole.
      run_command({"/bin/bash", "-c", std::string("printf %s ") + quote_file(text.c_str())}, &out);
      EXPECT_EQ(out, text);
    }
    SCOPED_TRACE(locale);
    std::string out;
    run_command({"/bin/bash", "-c", std::string("printf %s ") + quote_file(every_byte.c_str())},
                &out);
    EXPECT_EQ(out, every_byte);
  }
}

TEST_F(quote_in_locale_test, marks_follow_the_character_set) {
  struct marks_case {
    const char *locale, *source, *charmap, *text, *expected;
  };
  // ISO-8859-1 has no curly marks, so apostrophes are used and \351 is kept as a letter. GB18030
  // encodes the marks as \241\256 and \241\257, and the right one inside the text gets a backslash
  // before its first byte.
  static const marks_case cases[] = {
      // Single-byte locale: high bytes are characters of their own.
      {"de_DE.ISO-8859-1", "de_DE", "ISO-8859-1", "caf\351 it's", "'caf\351 it\\'s'"},
      {"zh_CN.GB18030", "zh_CN", "GB18030", "a\241\257b", "\241\256a\\\241\257b\241\257"},
  };
  for (const marks_case &c : cases) {
    SCOPED_TRACE(c.locale);
    std::string path = compiled_locale(c.locale, c.source, c.charmap);
    if (path.empty()) {
      GTEST_SKIP() << "cannot compile locale " << c.locale;
    }
    // Has to come before use_locale, as setlocale looks at LOCPATH while searching for the locale.
    setenv("LOCPATH", path.c_str(), 1);
    use_locale(c.locale);
    EXPECT_STREQ(quote_locale(c.text), c.expected);
  }
}

// In GB18030 the second byte of a character may be a grave accent; such a
// character never goes inside double quotes, where a shell reading the bytes
// in another locale would start a command substitution.
TEST_F(quote_in_locale_test, double_quotes_hold_no_ascii_bytes_of_wider_characters) {
  std::string path = compiled_locale("zh_CN.GB18030", "zh_CN", "GB18030");
  if (path.empty()) {
    GTEST_SKIP() << "cannot compile locale zh_CN.GB18030";
  }
  setenv("LOCPATH", path.c_str(), 1);
  use_locale("zh_CN.GB18030");
  // The two rows differ in the second byte of the wide character: \201` contains an ASCII grave
  // accent and forces the '\'' form, while \201\201 has no ASCII byte and may stay in double
  // quotes.
  static const quote_case cases[] = {
      {"grave accent as second byte", "'\201`", "''\\''\201`'"},
      {"high second byte", "'\201\201", "\"'\201\201\""},
  };
  expect_cases(cases, std::size(cases), quote_file);
}

// Translated quotation marks take precedence over the character set, also
// when a translation is the same text as its key.
TEST_F(quote_in_locale_test, translated_marks_are_used) {
  std::string locales = compiled_locale("de_DE.UTF-8", "de_DE", "UTF-8");
  if (locales.empty()) {
    GTEST_SKIP() << "cannot compile locale de_DE.UTF-8";
  }
  struct catalogue_case {
    const char *name;
    const char *left, *right;  // the translations of "`" and "'"
    const char *text, *expected;
  };
  // In the second row the translation of "'" equals its key. Taking that for a missing translation
  // would give the curly UTF-8 marks instead of 'a\'b'.
  static const catalogue_case cases[] = {
      {"guillemets", "\u00bb", "\u00ab", "a\u00abb'", "\u00bba\\\u00abb'\u00ab"},
      {"ASCII apostrophes", "'", "'", "a'b", "'a\\'b'"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const catalogue_case &c = cases[i];
    SCOPED_TRACE(c.name);
    // The row index gives each catalogue a name of its own.
    std::string catalogue =
        compiled_catalogue("quote-messages-" + std::to_string(i), "quote_test",
                           std::string("msgid \"`\"\nmsgstr \"") + c.left +
                               "\"\n\nmsgid \"'\"\nmsgstr \"" + c.right + "\"\n");
    if (catalogue.empty()) {
      GTEST_SKIP() << "msgfmt is missing";
    }
    // The text domain and its binding are process-wide, so they are set in a child and vanish with
    // it.
    run_result r = run_in_child([&] {
      // gettext prefers LANGUAGE to the locale's own language, so an inherited value could lead it
      // to another catalogue.
      unsetenv("LANGUAGE");
      setenv("LOCPATH", locales.c_str(), 1);
      setlocale(LC_ALL, "de_DE.UTF-8");
      bindtextdomain("quote_test", catalogue.c_str());
      textdomain("quote_test");
      fputs(quote_locale(c.text), stdout);
    });
    EXPECT_EQ(r.out, c.expected);
  }
}

TEST_F(quote_in_locale_test, slots_keep_their_results) {
  use_locale("C");
  const char *first = quote_locale_n(0, "one");
  const char *second = quote_file_n(1, "two\n");
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two'$'\\n'");
  // The call without a slot number writes to slot 0, so first now points at "'three'" while slot 1
  // is untouched.
  const char *third = quote_locale("three");
  EXPECT_EQ(third, first);
  EXPECT_STREQ(third, "'three'");
  EXPECT_STREQ(second, "'two'$'\\n'");
  // A slot far beyond the table grows it; the earlier slots are kept.
  EXPECT_STREQ(quote_file_n(9, "nine"), "'nine'");
  // The old pointer is read again on purpose: growing the table must not move or free the strings
  // it already holds.
  EXPECT_STREQ(second, "'two'$'\\n'");
  EXPECT_STREQ(quote_locale_n(0, "three"), "'three'");
}

// Slot 0 starts in a 256-byte area; the first result that does not fit it
// with its terminator moves the slot to the heap, and shorter results then
// reuse that buffer. Run in a fresh process so that no earlier test has grown
// slot 0 already.
TEST(quote_slot_growth_test, first_long_result_leaves_the_initial_buffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process, whose exit code 1, 2 or 3 tells which step failed. With
  // one-byte marks, 253 letters take 255 bytes plus the terminator, exactly 256; 254 letters need
  // 257 and force the move.
  EXPECT_EXIT(
      {
        std::string fits(253, 'a');  // 255 bytes with the marks
        const char *initial = quote_locale(fits.c_str());
        if (quote_locale("x") != initial) {
          _exit(1);
        }
        std::string too_long(254, 'a');
        const char *grown = quote_locale(too_long.c_str());
        if (grown == initial || std::string(grown) != "'" + too_long + "'") {
          _exit(2);
        }
        if (quote_locale("y") != grown || strcmp(grown, "'y'") != 0) {
          _exit(3);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(quote_in_locale_test, results_longer_than_any_buffer_grow_the_slot) {
  use_locale("C");
  // Every byte as an escape: four times the text, in a slot of its own.
  std::string controls(100000, '\001');
  std::string expected = "'";
  for (size_t i = 0; i < controls.size(); i++) {
    expected += "\\001";
  }
  expected += "'";
  EXPECT_EQ(std::string(quote_locale_n(3, controls.c_str())), expected);
  std::string huge(1 << 20, 'z');
  const char *grown = quote_file(huge.c_str());
  EXPECT_EQ(std::string(grown), "'" + huge + "'");
  // The slot keeps its large buffer for a short result, so the pointer stays the same. The long
  // text was compared first because this call overwrites it.
  EXPECT_EQ(quote_file("short"), grown);
}

TEST_F(quote_in_locale_test, errno_is_left_unchanged) {
  use_locale("C.UTF-8");
  std::string big(5000, '\377');
  // Set only after the string is built, so that its allocation cannot disturb the value. The calls
  // below then meet invalid bytes, a long result and a buffer that is too small.
  errno = EACCES;
  quote_locale(big.c_str());
  quote_file_n(2, "\342(");
  char small[4];
  quote_into_buffer(small, sizeof small, "\377", {locale_style});
  EXPECT_EQ(errno, EACCES);
}

TEST_F(quote_in_locale_test, buffer_receives_what_fits) {
  use_locale("C");
  char buffer[16];
  memset(buffer, 'X', sizeof buffer);
  // The return value is the full length without the terminator, whatever the buffer size: 'a' is
  // 3, $'\n' is 5 and 'b' is 3, together 11.
  EXPECT_EQ(quote_into_buffer(buffer, sizeof buffer, "a\nb", {shell_escape_always_style}), 11u);
  EXPECT_STREQ(buffer, "'a'$'\\n''b'");
  memset(buffer, 'X', sizeof buffer);
  // A size of 5 leaves room for four characters and the terminator. The X after them shows that
  // nothing is written past the given size.
  EXPECT_EQ(quote_into_buffer(buffer, 5, "a\nb", {shell_escape_always_style}), 11u);
  EXPECT_STREQ(buffer, "'a'$");
  EXPECT_EQ(buffer[5], 'X');
  // Exactly the length: the terminator takes the last byte.
  EXPECT_EQ(quote_into_buffer(buffer, 5, "abc", {locale_style}), 5u);
  EXPECT_STREQ(buffer, "'abc");
  // A null buffer of size 0 just measures the result.
  EXPECT_EQ(quote_into_buffer(nullptr, 0, "it's", {shell_escape_always_style}), 6u);
  // The double-quote form replaces a longer single-quote form already begun.
  memset(buffer, 'X', sizeof buffer);
  // The single-quote form 'it'\''s' would take 9 characters, the double-quote form takes 6. No
  // trace of the first may remain in the buffer or in the count.
  EXPECT_EQ(quote_into_buffer(buffer, sizeof buffer, "it's", {shell_escape_always_style}), 6u);
  EXPECT_STREQ(buffer, "\"it's\"");
}

// Slot numbers must not be negative; the check aborts the process, so the call is made in a child
// and its message is matched.
TEST(quote_slots_death_test, negative_slot_aborts) {
  EXPECT_DEATH(quote_locale_n(-1, "x"), "internal check failed: slot >= 0");
}

}  // namespace
