// The leaves of a test expression: unary tests of files, strings and
// descriptors, and binary comparisons of strings, integers and files.
#pragma once

#include <stddef.h>

// Bytes needed by length_to_decimal for the largest size_t, with the null.
inline constexpr size_t decimal_length_size = 21;

// Evaluates the unary test at the cursor (a two-character word starting with
// "-") and its operand, consuming both. An unknown letter is a syntax error;
// a missing operand is reported as a missing argument.
bool unary_test();

// How the left operand of a binary comparison is written.
enum class left_operand {
  word,    // the word at the cursor
  length,  // "-l STRING" at the cursor: the length of STRING
};

// True when word is one of the twelve binary operators.
bool is_binary_operator(const char *word);

// Evaluates the binary comparison at the cursor and consumes its words; the
// operator follows the left operand. A right operand written as "-l STRING"
// is recognised here. Malformed integers and "-l" with a file comparison
// are syntax errors.
bool binary_operator(left_operand left_form);

// Validates an integer operand: optional blanks, an optional sign, at least
// one digit, optional blanks. Returns the text from the "-" (if any) or the
// first digit, trailing blanks included; reports "invalid integer %s"
// otherwise.
const char *parse_integer_operand(const char *word);

// Writes length in decimal into buffer (decimal_length_size bytes) and
// returns buffer.
char *length_to_decimal(size_t length, char *buffer);

// Compares two integer texts as returned by parse_integer_operand or
// length_to_decimal, exactly for any number of digits, in time linear in
// their length. Returns a negative, zero or positive number.
int compare_integer_strings(const char *left, const char *right);
