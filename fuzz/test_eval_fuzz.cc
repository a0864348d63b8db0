// Feeds whole argument vectors to the test evaluator: the input is split on
// null bytes into words. A syntax error, which ends the program normally,
// returns here instead through the evaluator's exit hook.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "evaluator.h"

namespace {

jmp_buf after_syntax_error;

[[noreturn]] void leave_evaluation(int) {
  longjmp(after_syntax_error, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  syntax_error_exit = leave_evaluation;
  // Diagnostics are the expected answer to most inputs; keep them out of the
  // fuzzer's own output (sanitizer reports write to the descriptor directly).
  FILE *sink = fopen("/dev/null", "w");
  if (sink != nullptr) {
    stderr = sink;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<char *> argv;
  static char program_name[] = "test";
  argv.push_back(program_name);
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || text[i] == '\0') {
      argv.push_back(&text[start]);
      start = i + 1;
    }
  }
  argv.push_back(nullptr);
  if (setjmp(after_syntax_error) == 0) {
    evaluate_command_line(static_cast<int>(argv.size() - 1), argv.data());
  }
  return 0;
}
