#include "evaluator.h"
#include "primaries.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

int sign(int n) {
  return (n > 0) - (n < 0);
}

TEST(CompareIntegerStrings, OrdersSignedDecimalTexts) {
  struct row {
    const char *name, *left, *right;
    int expected;
  };
  const row rows[] = {
      {"zeros", "0", "0", 0},
      {"negative zero left", "-0", "0", 0},
      {"negative zero right", "0", "-0", 0},
      {"two negative zeros", "-000", "-0", 0},
      {"leading zeros", "007", "7", 0},
      {"negative leading zeros", "-007", "-7", 0},
      {"trailing blanks ignored", "12  \t", "12", 0},
      {"more digits wins", "10", "9", 1},
      {"same length, first difference decides", "123456", "123556", -1},
      {"later digits do not override the first difference", "29", "31", -1},
      {"negatives invert", "-10", "-9", -1},
      {"negative below zero", "-1", "0", -1},
      {"negative zero below positive", "-0", "1", -1},
      {"negative zero above negative", "-0", "-1", 1},
      {"positive above negative zero", "1", "-00", 1},
      {"positive above negative", "3", "-5", 1},
      {"beyond 64 bits", "18446744073709551616", "18446744073709551615", 1},
      {"twenty nines above one", "99999999999999999999", "1", 1},
      {"thirty digits", "-123456789012345678901234567890", "-123456789012345678901234567891", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sign(compare_integer_strings(r.left, r.right)), r.expected);
    EXPECT_EQ(sign(compare_integer_strings(r.right, r.left)), -r.expected);
  }
}

TEST(CompareIntegerStrings, TenMillionDigits) {
  const size_t n = 10'000'000;
  std::string nines(n, '9');
  std::string almost = nines;
  almost.back() = '8';
  std::string power = "1" + std::string(n, '0');  // one more digit than nines
  std::string padded = std::string(n, '0') + "5";
  EXPECT_EQ(compare_integer_strings(nines.c_str(), nines.c_str()), 0);
  EXPECT_GT(compare_integer_strings(nines.c_str(), almost.c_str()), 0);
  EXPECT_LT(compare_integer_strings(nines.c_str(), power.c_str()), 0);
  EXPECT_EQ(compare_integer_strings(padded.c_str(), "5"), 0);
  std::string negative_nines = "-" + nines, negative_almost = "-" + almost;
  EXPECT_LT(compare_integer_strings(negative_nines.c_str(), negative_almost.c_str()), 0);
  std::string negative_zero = "-" + std::string(n, '0');
  EXPECT_EQ(compare_integer_strings(negative_zero.c_str(), "0"), 0);
  EXPECT_LT(compare_integer_strings(negative_zero.c_str(), padded.c_str()), 0);
}

TEST(LengthToDecimal, WritesEveryMagnitude) {
  char buffer[decimal_length_size];
  EXPECT_STREQ(length_to_decimal(0, buffer), "0");
  EXPECT_STREQ(length_to_decimal(131071, buffer), "131071");
  EXPECT_STREQ(length_to_decimal(SIZE_MAX, buffer), "18446744073709551615");
}

TEST(ParseIntegerOperand, ReturnsSignAndDigits) {
  struct row {
    const char *name, *word, *expected;
  };
  const row rows[] = {
      {"plain", "12", "12"},
      {"blanks around", " \t12 ", "12 "},
      {"plus dropped", "+12", "12"},
      {"minus kept", "\t-0", "-0"},
      {"leading zeros kept", "0012", "0012"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(parse_integer_operand(r.word), r.expected);
  }
}

TEST(ParseIntegerOperandDeathTest, RejectsNonIntegers) {
  const char *const words[] = {"", " ", "+", "-", "1a", "1 2", "--1", "+-1", "0x1", "1\n"};
  for (const char *word : words) {
    SCOPED_TRACE(word);
    EXPECT_EXIT(parse_integer_operand(word), testing::ExitedWithCode(2), "invalid integer '");
  }
}

// Evaluates words as a whole command line in this process.
int evaluate_words(const std::vector<std::string> &words) {
  std::vector<char *> argv = {const_cast<char *>("test")};
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  return evaluate_command_line(static_cast<int>(argv.size() - 1), argv.data());
}

// depth groups "( ! ( ! ... x -a y ) ... )": each "( ! ...)" negates.
std::vector<std::string> nested_negations(int depth) {
  std::vector<std::string> words;
  for (int i = 0; i < depth; i++) {
    words.push_back("(");
    words.push_back("!");
  }
  for (const char *w : {"x", "-a", "y"})
    words.push_back(w);
  words.insert(words.end(), depth, ")");
  return words;
}

struct deep_case {
  std::vector<std::string> words;
  int status = -1;
};

void *evaluate_deep_case(void *argument) {
  deep_case *c = static_cast<deep_case *>(argument);
  c->status = evaluate_words(c->words);
  return nullptr;
}

// The general grammar keeps its nesting off the machine stack: a million
// nested groups evaluate on a thread whose stack holds a few frames only.
TEST(EvaluateExpression, NestingDepthNeedsNoStack) {
  const int depth = 1'000'000;
  deep_case cases[3];
  cases[0].words = nested_negations(depth);      // even number of negations
  cases[1].words = nested_negations(depth - 1);  // odd
  cases[2].words.assign(depth, "(");
  for (const char *w : {"x", "-a", "y"})
    cases[2].words.push_back(w);
  cases[2].words.insert(cases[2].words.end(), depth, ")");
  const int expected[] = {0, 1, 0};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, evaluate_deep_case, &cases[i]), 0);
    pthread_join(thread, nullptr);
    EXPECT_EQ(cases[i].status, expected[i]);
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace
