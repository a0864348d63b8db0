// A second, deliberately plain reading of test's expression rules: recursive
// descent over the words, with the rules by count for expressions (and
// parenthesised groups) of at most four words. Used to check the product's
// stack-based evaluator word for word; it shares no code with it.
#pragma once

#include <string>
#include <vector>

struct reference_outcome {
  int status;           // 0 true, 1 false, 2 syntax error
  std::string message;  // the diagnostic without the program name, "" for none
};

// Evaluates words (the operands, without the program name) as test would.
// Operands in messages are quoted with ASCII apostrophes, as in the POSIX
// locale; the words must need no escaping.
reference_outcome evaluate_reference(const std::vector<std::string> &words);
