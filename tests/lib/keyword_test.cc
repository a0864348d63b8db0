// Keyword matching, the complaint about a bad keyword and the listing.
#include "keyword.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics.h"
#include "support/cli.h"

namespace {

// The backup methods, as the choice of backup method uses them.
enum method { none_method, simple_method, existing_method, numbered_method };

// The null pointer ends the list. The value table runs parallel to it without an entry for the
// terminator, so the eight words need exactly eight values, and words with equal values are
// synonyms.
constexpr const char *backup_words[] = {"none", "off",      "simple", "never", "existing",
                                        "nil",  "numbered", "t",      nullptr};
constexpr method backup_values[] = {none_method,     none_method,     simple_method,
                                    simple_method,   existing_method, existing_method,
                                    numbered_method, numbered_method};

ptrdiff_t match_backup_word(const char *argument) {
  // Values are passed as untyped memory, so the size of one element tells the matcher how far to
  // step and how much to compare.
  return match_keyword(argument, backup_words, backup_values, sizeof backup_values[0]);
}

struct match_case {
  const char *argument;
  // Index of the matching word, -1 when nothing matches, or -2 when the abbreviation fits words
  // with different values.
  ptrdiff_t expected;
};

TEST(match_keyword_test, backup_words) {
  // "ni" fits only "nil" and gives 5, while "n" also fits "none", "never" and "numbered" and is
  // ambiguous. Empty text begins every word, so it is ambiguous too. Case and trailing blanks
  // count.
  constexpr match_case cases[] = {
      {"simple", 2}, {"never", 3},   {"si", 2},       {"sim", 2},      {"s", 2}, {"e", 4},
      {"ex", 4},     {"nil", 5},     {"ni", 5},       {"nu", 6},       {"t", 7}, {"no", 0},
      {"o", 1},      {"none", 0},    {"numbered", 6}, {"n", -2},       {"", -2}, {"x", -1},
      {"nonex", -1}, {"nevers", -1}, {"T", -1},       {"simple ", -1},
  };
  for (const match_case &c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(match_backup_word(c.argument), c.expected);
  }
}

TEST(match_keyword_test, exact_match_wins_over_longer_keywords) {
  // "ab" is exact although it also begins "abc" of another value, and an
  // exact match later in the list wins over earlier abbreviations.
  constexpr const char *words[] = {"abc", "ab", "abd", nullptr};
  constexpr int values[] = {1, 2, 3};
  EXPECT_EQ(match_keyword("ab", words, values, sizeof values[0]), 1);
  // All three words begin with "a" and their values differ, so no exact match settles it.
  EXPECT_EQ(match_keyword("a", words, values, sizeof values[0]), -2);
  EXPECT_EQ(match_keyword("abc", words, values, sizeof values[0]), 0);
}

TEST(match_keyword_test, synonyms_and_ambiguity) {
  struct table_case {
    const char *name;
    int values[3];
    ptrdiff_t expected;
  };
  // Which of "xa", "xb", "xc" the abbreviation "x" selects.
  constexpr const char *words[] = {"xa", "xb", "xc", nullptr};
  // Equal values make the words synonyms and the first index wins. One differing value is enough
  // for -2, wherever it stands in the table.
  constexpr table_case cases[] = {
      {"all synonyms: the first in table order", {7, 7, 7}, 0},
      {"two values", {1, 1, 2}, -2},
      {"third keyword shares the first value", {1, 2, 1}, -2},
      {"differing value between equal ones", {2, 1, 1}, -2},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_keyword("x", words, c.values, sizeof c.values[0]), c.expected);
  }
}

TEST(match_keyword_test, compares_whole_values) {
  // Values that differ only in their last byte are different values.
  struct wide {
    char bytes[5];
  };
  constexpr const char *words[] = {"pa", "pb", nullptr};
  constexpr wide same[] = {{"abcd"}, {"abcd"}};
  // The first three bytes agree, so a comparison that stopped there would wrongly treat the two as
  // synonyms.
  constexpr wide differ[] = {{"abcd"}, {"abce"}};
  EXPECT_EQ(match_keyword("p", words, same, sizeof(wide)), 0);
  EXPECT_EQ(match_keyword("p", words, differ, sizeof(wide)), -2);
}

constexpr char backup_listing[] =
    "Valid arguments are:\n"
    "  - 'none', 'off'\n"
    "  - 'simple', 'never'\n"
    "  - 'existing', 'nil'\n"
    "  - 'numbered', 't'\n";

// The children in the tests that use this do not set a program name, so the prefix follows
// whatever the test binary was started as.
std::string diagnostic_prefix() {
  return std::string(program_invocation_name) + ": ";
}

TEST(report_bad_keyword_test, prints_one_diagnostic) {
  struct complaint_case {
    const char *argument;
    // Takes the negative results of match_keyword unchanged: -1 selects "invalid" and -2 selects
    // "ambiguous".
    ptrdiff_t problem;
    std::string expected;
  };
  const complaint_case cases[] = {
      {"x", -1, "invalid argument 'x' for 'backup type'\n"},
      {"n", -2, "ambiguous argument 'n' for 'backup type'\n"},
      {"it's", -1, "invalid argument 'it\\'s' for 'backup type'\n"},
  };
  for (const complaint_case &c : cases) {
    SCOPED_TRACE(c.argument);
    run_result r = run_in_child([&] { report_bad_keyword("backup type", c.argument, c.problem); });
    // Reporting only prints; it returns normally, and ending the program is left to the caller.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, diagnostic_prefix() + c.expected);
  }
}

TEST(list_valid_keywords_test, groups_adjacent_synonyms) {
  run_result r = run_in_child(
      [] { list_valid_keywords(backup_words, backup_values, sizeof backup_values[0]); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The listing goes to standard error, so it cannot mix with a program's real output.
  EXPECT_EQ(r.err, backup_listing);
}

TEST(list_valid_keywords_test, groups_only_with_the_group_opener) {
  struct listing_case {
    const char *name;
    // A word joins the current line only if its value equals that of the word which opened the
    // line. With {1, 1, 2, 1} the last word matches the first group, but "c" has opened a new one,
    // so "d" gets its own line.
    int values[4];
    const char *expected;
  };
  constexpr const char *words[] = {"a", "b", "c", "d", nullptr};
  constexpr listing_case cases[] = {
      {"one group", {1, 1, 1, 1}, "Valid arguments are:\n  - 'a', 'b', 'c', 'd'\n"},
      {"no synonyms", {1, 2, 3, 4}, "Valid arguments are:\n  - 'a'\n  - 'b'\n  - 'c'\n  - 'd'\n"},
      {"separated synonyms",
       {1, 2, 1, 1},
       "Valid arguments are:\n  - 'a'\n  - 'b'\n  - 'c', 'd'\n"},
      {"back to an earlier value",
       {1, 1, 2, 1},
       "Valid arguments are:\n  - 'a', 'b'\n  - 'c'\n  - 'd'\n"},
  };
  for (const listing_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_in_child([&] { list_valid_keywords(words, c.values, sizeof c.values[0]); });
    EXPECT_EQ(r.err, c.expected);
  }
}

// Writes through stdio, so the text reaches the parent only if the child runs its handlers and
// flushes its streams.
void print_at_exit() {
  fputs("at-exit handler ran\n", stdout);
}

TEST(match_keyword_or_exit_test, returns_the_match_silently) {
  run_result r = run_in_child([] {
    ptrdiff_t index = match_keyword_or_exit("backup type", "nu", backup_words, backup_values,
                                            sizeof backup_values[0], keyword_failure_exit);
    printf("%td\n", index);
  });
  // Status 0 and empty error output show that the exit action was not called.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "6\n");
  EXPECT_EQ(r.err, "");
}

TEST(match_keyword_or_exit_test, complains_lists_and_exits) {
  struct failure_case {
    const char *context;
    const char *argument;
    std::string first_line;
  };
  const failure_case cases[] = {
      {"backup type", "n", "install: ambiguous argument 'n' for 'backup type'\n"},
      {"$VERSION_CONTROL", "x", "install: invalid argument 'x' for '$VERSION_CONTROL'\n"},
      {"backup type", "", "install: ambiguous argument '' for 'backup type'\n"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.argument);
    run_result r = run_in_child([&] {
      // Sets the name used both in the diagnostic prefix and in the closing hint.
      remember_program_name("install");
      atexit(print_at_exit);
      match_keyword_or_exit(c.context, c.argument, backup_words, backup_values,
                            sizeof backup_values[0], keyword_failure_exit);
      // Must not be reached. If the call did return, this text would show up in the captured
      // output.
      fputs("returned\n", stdout);
    });
    EXPECT_EQ(r.status, 1);
    // The exit goes through exit(), so at-exit handlers (stream closing) run.
    EXPECT_EQ(r.out, "at-exit handler ran\n");
    EXPECT_EQ(r.err,
              c.first_line + backup_listing + "Try 'install --help' for more information.\n");
  }
}

TEST(match_keyword_or_exit_test, uses_the_given_exit_action) {
  // The replacement action leaves with _exit, and its status 42 cannot be confused with the usual
  // failure status of 1.
  run_result r = run_in_child([] {
    remember_program_name("prog");
    match_keyword_or_exit("backup type", "bogus", backup_words, backup_values,
                          sizeof backup_values[0], [] { _exit(42); });
  });
  EXPECT_EQ(r.status, 42);
  // The "Try ... --help" line is absent here, so that hint belongs to keyword_failure_exit, while
  // the complaint and the listing are printed before the exit action is called.
  EXPECT_EQ(r.err,
            std::string("prog: invalid argument 'bogus' for 'backup type'\n") + backup_listing);
}

}  // namespace
