#include "evaluator.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "checks.h"
#include "diagnostics.h"
#include "primaries.h"
#include "quote.h"
#include "xalloc.h"

char *const *arg_vector;
int arg_count;
int arg_cursor;

void (*syntax_error_exit)(int status) = exit;

namespace {

// Consumes one word.
void advance() {
  arg_cursor++;
}

// Reports a missing argument when the words are exhausted.
void require_argument() {
  if (arg_cursor >= arg_count) {
    report_missing_argument();
  }
}

// True when the word at index is a two-character word starting with "-".
bool is_unary_operator_word(int index) {
  const char *word = arg_vector[index];
  return word[0] == '-' && word[1] != '\0' && word[2] == '\0';
}

// Reads the forms that the rules by count settle on their own. When the form
// is one that the general grammar must read, *needs_expression is set and
// nothing further is consumed; the value returned is then the parity of the
// "!" words consumed in front of that expression, to be applied to its value.
bool read_by_count(int n, bool *needs_expression);

// The three-word rules; sets *needs_expression when the middle word is a
// connective.
bool read_three(bool *needs_expression) {
  if (is_binary_operator(arg_vector[arg_cursor + 1])) {
    return binary_operator(left_operand::word);
  }
  if (word_is(arg_cursor, "!")) {
    advance();
    return !evaluate_two();
  }
  if (word_is(arg_cursor, "(") && word_is(arg_cursor + 2, ")")) {
    bool value = arg_vector[arg_cursor + 1][0] != '\0';
    arg_cursor += 3;
    return value;
  }
  if (word_is(arg_cursor + 1, "-a") || word_is(arg_cursor + 1, "-o")) {
    *needs_expression = true;
    return false;
  }
  report_syntax_error(_("%s: binary operator expected"),
                      free_parse_and_quote(0, arg_vector[arg_cursor + 1]));
}

bool read_four(bool *needs_expression) {
  if (word_is(arg_cursor, "!")) {
    advance();
    return !read_three(needs_expression);
  }
  if (word_is(arg_cursor, "(") && word_is(arg_cursor + 3, ")")) {
    advance();
    bool value = evaluate_two();
    advance();
    return value;
  }
  *needs_expression = true;
  return false;
}

bool read_by_count(int n, bool *needs_expression) {
  switch (n) {
    case 1:
      return evaluate_one();
    case 2:
      return evaluate_two();
    case 3:
      return read_three(needs_expression);
    case 4:
      return read_four(needs_expression);
    default:
      MELVANE_CHECK(n > 0, "no caller passes an empty expression");
      *needs_expression = true;
      return false;
  }
}

// The number of words of the group whose "(" was just consumed: the distance
// to a ")" among the next four words after the cursor (the word at the cursor
// always belongs to the group), else everything that remains.
int group_word_count() {
  for (int distance = 1; distance <= 4 && arg_cursor + distance < arg_count; distance++) {
    if (word_is(arg_cursor + distance, ")")) {
      return distance;
    }
  }
  return remaining_arguments();
}

// Consumes the ")" that must end a group.
void close_group() {
  if (arg_cursor >= arg_count) {
    // TRANSLATORS: %s is the closing parenthesis ")" in quotation marks.
    report_syntax_error(_("%s expected"), free_parse_and_quote(0, ")"));
  }
  if (!word_is(arg_cursor, ")")) {
    // TRANSLATORS: the first %s is the closing parenthesis ")", the second the
    // word found in its place, both in quotation marks.
    report_syntax_error(_("%s expected, found %s"), free_parse_and_quote(0, ")"),
                        free_parse_and_quote(1, arg_vector[arg_cursor]));
  }
  advance();
}

// A term that is not a parenthesised group: a binary comparison, a unary
// test or a plain string.
bool read_primary() {
  int left = remaining_arguments();
  if (left >= 4 && word_is(arg_cursor, "-l") && is_binary_operator(arg_vector[arg_cursor + 2])) {
    return binary_operator(left_operand::length);
  }
  if (left >= 3 && is_binary_operator(arg_vector[arg_cursor + 1])) {
    return binary_operator(left_operand::word);
  }
  if (is_unary_operator_word(arg_cursor)) {
    return unary_test();
  }
  bool value = arg_vector[arg_cursor][0] != '\0';
  advance();
  return value;
}

// One general-grammar expression that has not ended yet.
struct open_expression {
  bool result;         // OR of the finished AND-groups
  bool group;          // AND of the terms of the current group so far
  bool negate;         // "!" words of the count rules in front of it
  bool invert;         // "!" words of the term whose "(" opened it
  bool parenthesised;  // it ends with a ")"; false for the outermost
};

// The expressions enclosing the current one, innermost last. The array is
// kept until a diagnostic ends the evaluation (an evaluation abandoned by
// syntax_error_exit leaves nothing unowned behind); a plain array keeps the
// C++ library's exception machinery out of the program.
open_expression *enclosing;
size_t enclosing_size;
size_t enclosing_capacity;

void push_enclosing(const open_expression &e) {
  if (enclosing_size == enclosing_capacity) {
    enclosing = static_cast<open_expression *>(
        x2nrealloc(enclosing, &enclosing_capacity, sizeof *enclosing));
  }
  enclosing[enclosing_size++] = e;
}

}  // namespace

const char *free_parse_and_quote(int slot, const char *word) {
  free(enclosing);
  enclosing = nullptr;
  enclosing_size = 0;
  enclosing_capacity = 0;
  return quote_locale_n(slot, word);
}

void set_arguments(int argc, char *const *argv) {
  arg_vector = argv;
  arg_count = argc;
  arg_cursor = 1;
}

bool word_is(int index, const char *text) {
  const char *word = arg_vector[index];
  return word != nullptr && strcmp(word, text) == 0;
}

void report_syntax_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted_error_v(0, 0, format, args);
  va_end(args);
  syntax_error_exit(2);
  MELVANE_UNREACHABLE("a replacement exit hook returned");
}

void report_missing_argument() {
  report_syntax_error(_("missing argument after %s"),
                      free_parse_and_quote(0, arg_vector[arg_count - 1]));
}

bool evaluate_one() {
  bool value = arg_vector[arg_cursor][0] != '\0';
  advance();
  return value;
}

bool evaluate_two() {
  if (word_is(arg_cursor, "!")) {
    bool value = arg_vector[arg_cursor + 1][0] == '\0';
    arg_cursor += 2;
    return value;
  }
  if (is_unary_operator_word(arg_cursor)) {
    return unary_test();
  }
  report_missing_argument();
}

bool evaluate_three() {
  bool needs_expression = false;
  bool value = read_three(&needs_expression);
  return needs_expression ? evaluate_expression() != value : value;
}

bool posixtest(int n) {
  bool needs_expression = false;
  bool value = read_by_count(n, &needs_expression);
  return needs_expression ? evaluate_expression() != value : value;
}

// The grammar is an OR of AND-groups of terms, each term optionally negated
// and possibly a parenthesised group read again by the rules by count. A
// group that needs the general grammar does not recurse: the expression
// around it is pushed on the enclosing array and the loop goes on with the
// inner expression, so that the depth of nesting costs memory, not stack.
bool evaluate_expression() {
  enclosing_size = 0;
  open_expression current = {false, true, false, false, false};
  require_argument();
  for (;;) {
    // Read one term, or open the expression of a group.
    bool invert = false;
    while (word_is(arg_cursor, "!")) {
      advance();
      invert = !invert;
      require_argument();
    }
    bool value;
    if (word_is(arg_cursor, "(")) {
      advance();
      require_argument();
      bool needs_expression = false;
      bool inner = read_by_count(group_word_count(), &needs_expression);
      if (needs_expression) {
        push_enclosing(current);
        current = {false, true, inner, invert, true};
        require_argument();
        continue;
      }
      close_group();
      value = inner != invert;
    } else {
      value = read_primary() != invert;
    }

    // Combine the term; each expression that ends here hands its value to
    // the one around it as a finished term.
    for (;;) {
      current.group = current.group && value;
      if (arg_cursor < arg_count && word_is(arg_cursor, "-a")) {
        advance();
        require_argument();
        break;
      }
      current.result = current.result || current.group;
      if (arg_cursor < arg_count && word_is(arg_cursor, "-o")) {
        advance();
        current.group = true;
        require_argument();
        break;
      }
      bool finished = current.result != current.negate;
      if (!current.parenthesised) {
        return finished;
      }
      close_group();
      value = finished != current.invert;
      current = enclosing[--enclosing_size];
    }
  }
}

int evaluate_command_line(int argc, char *const *argv) {
  set_arguments(argc, argv);
  if (arg_count < 2) {
    return 1;
  }
  bool value = posixtest(arg_count - 1);
  if (arg_cursor != arg_count) {
    report_syntax_error(_("extra argument %s"), free_parse_and_quote(0, arg_vector[arg_cursor]));
  }
  return value ? 0 : 1;
}
