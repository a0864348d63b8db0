// test: evaluates the conditional expression given as its arguments and
// answers by exit status alone: 0 true, 1 false or absent, 2 malformed.
#include "evaluator.h"
#include "exit_streams.h"
#include "startup.h"

int main(int argc, char **argv) {
  start_program(argv[0], 2, finish_standard_output);
  return evaluate_command_line(argc, argv);
}
