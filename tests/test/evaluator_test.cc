#include "evaluator.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "primaries.h"
#include "reference_evaluator.h"

namespace {

int sign(int n) {
  return (n > 0) - (n < 0);
}

TEST(compare_integer_strings_test, orders_signed_decimal_texts) {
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

TEST(compare_integer_strings_test, ten_million_digits) {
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

TEST(length_to_decimal_test, writes_every_magnitude) {
  char buffer[decimal_length_size];
  EXPECT_STREQ(length_to_decimal(0, buffer), "0");
  EXPECT_STREQ(length_to_decimal(131071, buffer), "131071");
  EXPECT_STREQ(length_to_decimal(SIZE_MAX, buffer), "18446744073709551615");
}

TEST(parse_integer_operand_test, returns_sign_and_digits) {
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

TEST(parse_integer_operand_death_test, rejects_non_integers) {
  const char *const words[] = {"", " ", "+", "-", "1a", "1 2", "--1", "+-1", "0x1", "1\n"};
  for (const char *word : words) {
    SCOPED_TRACE(word);
    EXPECT_EXIT(parse_integer_operand(word), testing::ExitedWithCode(2), "invalid integer '");
  }
}

// Evaluates words as a whole command line in this process.
int evaluate_words(const std::vector<std::string> &words) {
  std::vector<char *> argv = {const_cast<char *>("test")};
  for (const std::string &w : words) {
    argv.push_back(const_cast<char *>(w.c_str()));
  }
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
  for (const char *w : {"x", "-a", "y"}) {
    words.push_back(w);
  }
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
TEST(evaluate_expression_test, nesting_depth_needs_no_stack) {
  const int depth = 1'000'000;
  deep_case cases[3];
  cases[0].words = nested_negations(depth);      // even number of negations
  cases[1].words = nested_negations(depth - 1);  // odd
  cases[2].words.assign(depth, "(");
  for (const char *w : {"x", "-a", "y"}) {
    cases[2].words.push_back(w);
  }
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

jmp_buf after_syntax_error;

[[noreturn]] void leave_evaluation(int) {
  longjmp(after_syntax_error, 1);
}

// Runs the product's evaluator on words in this process, with its diagnostic
// written into a memory stream instead of the real standard error.
struct in_process_evaluator {
  char buffer[4096];
  FILE *capture = fmemopen(buffer, sizeof buffer, "w");
  FILE *real_stderr = stderr;

  in_process_evaluator() {
    syntax_error_exit = leave_evaluation;
    stderr = capture;
  }
  ~in_process_evaluator() {
    stderr = real_stderr;
    syntax_error_exit = exit;
    fclose(capture);
  }

  reference_outcome run(std::vector<char *> &argv) {
    rewind(capture);
    // volatile: set before the jump back from a syntax error.
    volatile int status = 2;
    if (setjmp(after_syntax_error) == 0) {
      status = evaluate_command_line(static_cast<int>(argv.size() - 1), argv.data());
    }
    fflush(capture);
    std::string err(buffer, static_cast<size_t>(ftell(capture)));
    std::string prefix = std::string(program_invocation_name) + ": ";
    if (err.compare(0, prefix.size(), prefix) == 0 && !err.empty() && err.back() == '\n') {
      err = err.substr(prefix.size(), err.size() - prefix.size() - 1);
    }
    return {status, err};
  }
};

static const char *const steering_words[] = {"(",  ")", "!", "-a", "-o",  "=", "-n",
                                             "-z", "x", "",  "-l", "-eq", "1"};

// Compares the product's outcome for words with the reference reading;
// returns false (after recording the failure) when they differ.
bool agrees_with_reference(in_process_evaluator &product, std::vector<std::string> &words) {
  std::vector<char *> argv = {const_cast<char *>("test")};
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  reference_outcome got = product.run(argv);
  reference_outcome want = evaluate_reference(words);
  if (got.status == want.status && got.message == want.message) {
    return true;
  }
  std::string shown;
  for (const std::string &w : words) {
    shown += "[" + w + "]";
  }
  ADD_FAILURE() << shown << ": got " << got.status << " \"" << got.message << "\", want "
                << want.status << " \"" << want.message << "\"";
  return false;
}

// Every vector of up to six words (five under the sanitizers) over the words
// that steer the grammar gives the status and diagnostic of the plain
// recursive reading of the rules, so the explicit stack of groups changes
// nothing but stack use.
TEST(evaluate_expression_test, agrees_with_recursive_rules_on_every_short_vector) {
  const size_t letters = std::size(steering_words);
#if defined(__SANITIZE_ADDRESS__)
  const size_t max_words = 5;  // six words take minutes under the sanitizers
#else
  const size_t max_words = 6;
#endif
  in_process_evaluator product;
  ASSERT_NE(product.capture, nullptr);
  int mismatches = 0;
  for (size_t length = 0; length <= max_words && mismatches < 10; length++) {
    std::vector<size_t> digits(length, 0);
    std::vector<std::string> words(length);
    for (;;) {
      for (size_t i = 0; i < length; i++) {
        words[i] = steering_words[digits[i]];
      }
      if (!agrees_with_reference(product, words) && ++mismatches == 10) {
        break;
      }
      size_t i = 0;
      while (i < length && ++digits[i] == letters) {
        digits[i++] = 0;
      }
      if (i == length) {
        break;
      }
    }
  }
}

// Random expressions built from the grammar (nested groups, negations,
// connectives, primaries whose operands are themselves steering words), a
// third of them then damaged by one replaced, dropped or added word.
struct expression_generator {
  uint64_t state = 0x9e3779b97f4a7c15u;
  uint64_t next(uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  }
  const char *any_word() { return steering_words[next(std::size(steering_words))]; }
  void term(std::vector<std::string> &out, int depth) {
    while (next(4) == 0) {
      out.push_back("!");
    }
    switch (next(depth > 0 ? 6 : 5)) {
      case 0:
        out.push_back(any_word());
        break;
      case 1:
        out.insert(out.end(), {next(2) ? "-n" : "-z", any_word()});
        break;
      case 2:
        out.insert(out.end(), {any_word(), "=", any_word()});
        break;
      case 3:
        out.insert(out.end(), {"-l", any_word(), "-eq", next(2) ? "1" : "0"});
        break;
      case 4:
        out.insert(out.end(), {next(2) ? "1" : "-l", "-eq", "1"});
        break;
      default:
        out.push_back("(");
        expression(out, depth - 1);
        out.push_back(")");
    }
  }
  void expression(std::vector<std::string> &out, int depth) {
    term(out, depth);
    while (next(2) == 0) {
      out.push_back(next(2) ? "-a" : "-o");
      term(out, depth);
    }
  }
  std::vector<std::string> make() {
    std::vector<std::string> words;
    expression(words, static_cast<int>(next(5)));
    switch (next(9)) {
      case 0:
        words[next(words.size())] = any_word();
        break;
      case 1:
        words.erase(words.begin() + static_cast<long>(next(words.size())));
        break;
      case 2:
        words.insert(words.begin() + static_cast<long>(next(words.size() + 1)), any_word());
        break;
      default:
        break;
    }
    return words;
  }
};

// Longer expressions, where groups read by the general grammar nest inside
// each other and inside groups settled by the rules by count.
TEST(evaluate_expression_test, agrees_with_recursive_rules_on_generated_expressions) {
  in_process_evaluator product;
  ASSERT_NE(product.capture, nullptr);
  expression_generator generator;
  int mismatches = 0;
  for (int round = 0; round < 300'000 && mismatches < 10; round++) {
    std::vector<std::string> words = generator.make();
    if (!agrees_with_reference(product, words)) {
      mismatches++;
    }
  }
}

}  // namespace
