// The test evaluator reads an expression in one pass: the time per word must
// not grow with the length of the expression or the depth of its nesting.
// For each shape the cost of a run of N words, less the cost of a one-word
// run (the floor, measured in the same run), is divided by N; the ratio of
// that cost per word at the largest N to the smallest should stay near 1.
//
//   bench_test_expression [ROUNDS]     (default 15)
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// "x -a x -a ... x" with about n words, joined by the connective.
std::vector<std::string> chain(size_t n, const char *connective) {
  std::vector<std::string> words = {"x"};
  while (words.size() + 2 <= n) {
    words.push_back(connective);
    words.push_back("x");
  }
  return words;
}

// An even run of "!" before a word, so that the expression is true.
std::vector<std::string> negations(size_t n) {
  std::vector<std::string> words((n - 1) & ~static_cast<size_t>(1), "!");
  words.push_back("x");
  return words;
}

// Nested groups: "( ( ... ( x -a x ) -a x ) ... -a x )".
std::vector<std::string> nested(size_t n) {
  size_t depth = n / 4;
  std::vector<std::string> words(depth, "(");
  words.push_back("x");
  for (size_t i = 0; i < depth; i++) {
    words.push_back("-a");
    words.push_back("x");
    words.push_back(")");
  }
  return words;
}

double time_run(const std::vector<std::string> &words, int rounds) {
  std::vector<const char *> argv = {MELVANE_TEST_BIN};
  for (const std::string &w : words) {
    argv.push_back(w.c_str());
  }
  argv.push_back(nullptr);
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    int status = -1;
    double t = spawn_and_wait(argv, &status);
    if (t < 0 || status != 0) {
      fprintf(stderr, "bench_test_expression: run of %zu words failed (status %d)\n", words.size(),
              status);
      exit(1);
    }
    times.push_back(t);
  }
  return median(times);
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = bench_rounds(argc, argv, 15);
  const size_t sizes[] = {6250, 12500, 25000, 50000};
  struct shape {
    const char *name;
    std::vector<std::string> (*make)(size_t);
  };
  const shape shapes[] = {
      {"x -a x ...", [](size_t n) { return chain(n, "-a"); }},
      {"x -o x ...", [](size_t n) { return chain(n, "-o"); }},
      {"! ! ... x", negations},
      {"( ( x -a x ) ... )", nested},
  };
  double floor = time_run({"x"}, rounds * 4);
  printf("floor (one word): %.1f us; cost per word in ns (run time less the floor, / words)\n",
         floor * 1e6);
  for (const shape &s : shapes) {
    printf("  %-20s", s.name);
    double first = 0, last = 0;
    for (size_t n : sizes) {
      std::vector<std::string> words = s.make(n);
      double per_word = (time_run(words, rounds) - floor) / static_cast<double>(words.size());
      printf(" %6zu: %6.1f", words.size(), per_word * 1e9);
      if (first == 0) {
        first = per_word;
      }
      last = per_word;
    }
    printf("   ratio largest/smallest %.2f\n", last / first);
  }
  return 0;
}
