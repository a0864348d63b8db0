// The expression reader of test: the argument cursor shared by every part of
// the evaluator, the rules by argument count, the general grammar of terms
// joined by -a and -o, and the one way test reports a syntax error.
#pragma once

// The argument vector being evaluated (terminated by a null entry at index
// arg_count); operands are examined in place, never copied.
extern char *const *arg_vector;
// Number of command-line words including the program name.
extern int arg_count;
// Index of the next word not yet consumed; starts at 1 and only grows.
extern int arg_cursor;

// Called instead of exit after a syntax error has been printed; exit by
// default. A replacement must not return (the caller aborts if it does).
extern void (*syntax_error_exit)(int status);

// Evaluates the expression formed by argv[1..argc-1] (start-up already done).
// Returns 1 for no operands or a false expression, 0 for a true one; a
// malformed expression is reported and ends the process with status 2.
int evaluate_command_line(int argc, char *const *argv);

// Points the cursor at the first operand of argv.
void set_arguments(int argc, char *const *argv);

// Evaluates the n words (n >= 1) from the cursor by the rules by count,
// handing longer expressions, and the three- and four-word ones the rules
// leave open, to the general grammar. Returns the truth value and leaves the
// cursor after what it consumed.
bool posixtest(int n);

// The rules for exactly one, two and three words at the cursor.
bool evaluate_one();
bool evaluate_two();
bool evaluate_three();

// Evaluates the general grammar from the cursor as far as it extends and
// returns its value; the word that stopped it (such as ")") is left in place.
// Works without recursion, so nesting depth is limited only by memory.
bool evaluate_expression();

// True when the word at index is exactly text (index may be arg_count).
bool word_is(int index, const char *text);

// Remaining words from the cursor.
inline int remaining_arguments() {
  return arg_count - arg_cursor;
}

// Frees the evaluation's own memory (the parse), then returns the quoted
// form of word for a diagnostic, in the given quoting slot. Only for a
// diagnostic that ends the evaluation: a long word may need that memory to be
// quoted.
const char *free_parse_and_quote(int slot, const char *word);

// Prints the formatted message as a test diagnostic and ends the process
// with status 2 through syntax_error_exit.
[[noreturn]] void report_syntax_error(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Reports "missing argument after %s" naming the last command-line word.
[[noreturn]] void report_missing_argument();
