/*
 * Checks how the last component of a file name is found and measured, without touching the file
 * system. One table drives both overloads of final_component and feeds the result to
 * final_component_length, so the three must agree on slashes, dots and empty names.
 */
#include "file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct component_case {
  const char *name;
  const char *input;
  const char *component;  // what final_component returns
  size_t length;          // final_component_length of that
};

constexpr component_case component_cases[] = {
    {"plain", "file", "file", 4},
    {"relative path", "a/b", "b", 1},
    {"absolute path", "/usr/lib/x.so", "x.so", 4},
    {"trailing slash stays", "a/b/", "b/", 1},
    {"several trailing slashes", "a/bc///", "bc///", 2},
    {"doubled inner slashes", "a//b", "b", 1},
    {"leading slashes skipped", "//x", "x", 1},
    {"root alone", "/", "", 0},
    {"only slashes", "///", "", 0},
    {"empty", "", "", 0},
    {"dot", ".", ".", 1},
    {"dot dot after directory", "a/..", "..", 2},
    {"one character then slashes", "b//", "b//", 1},
};

TEST(final_component_test, finds_the_last_component_of_every_shape_of_name) {
  for (const component_case &row : component_cases) {
    SCOPED_TRACE(row.name);
    const char *found = final_component(row.input);
    EXPECT_STREQ(found, row.component);
    // The result points into the given text, at its end for the empty case.
    EXPECT_GE(found, row.input);
    // Equality is allowed: for "///" the result is the terminating null.
    EXPECT_LE(found, row.input + std::char_traits<char>::length(row.input));

    std::string_view view = final_component(std::string_view(row.input));
    EXPECT_EQ(view, row.component);
    // The view must refer to the original characters, not to a copy.
    EXPECT_EQ(view.data(), found);

    EXPECT_EQ(final_component_length(found), row.length);
  }
}

TEST(final_component_length_test, is_at_least_one_for_non_empty_text) {
  // A name made only of slashes counts as one character here, although final_component turns "/"
  // into empty text of length 0.
  EXPECT_EQ(final_component_length("/"), 1u);
  EXPECT_EQ(final_component_length("////"), 1u);
  EXPECT_EQ(final_component_length(""), 0u);
  // The view's own length counts, not a terminator.
  EXPECT_EQ(final_component_length(std::string_view("ab/cd", 2)), 2u);
}

}  // namespace
