#include "primaries.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checks.h"
#include "diagnostics.h"
#include "evaluator.h"
#include "file_identity.h"

namespace {

bool is_digit(char c) {
  return '0' <= c && c <= '9';
}

bool is_blank(char c) {
  return isblank(static_cast<unsigned char>(c)) != 0;
}

// The number of digits at the start of text (leading zeros count too).
size_t count_digits(const char *digits) {
  size_t n = 0;
  while (is_digit(digits[n])) {
    n++;
  }
  return n;
}

const char *skip_zeros(const char *digits) {
  while (*digits == '0') {
    digits++;
  }
  return digits;
}

// Compares two unsigned digit strings, leading zeros ignored, in time linear
// in their length: negative, zero or positive. The digits end at the first
// character that is not a digit.
int compare_magnitudes(const char *left, const char *right) {
  left = skip_zeros(left);
  right = skip_zeros(right);
  int difference = 0;
  while (is_digit(*left) && *left == *right) {
    left++;
    right++;
  }
  if (is_digit(*left) && is_digit(*right)) {
    difference = *left - *right;
  }
  size_t left_rest = count_digits(left);
  size_t right_rest = count_digits(right);
  if (left_rest != right_rest) {
    return left_rest < right_rest ? -1 : 1;
  }
  return difference;
}

// True when the digits at the start of text include one other than zero.
bool has_nonzero_digit(const char *digits) {
  return is_digit(*skip_zeros(digits));
}

// File status, following symbolic links; false when the file cannot be
// examined. The link tests -h and -L take the link's own status instead.
bool get_status(const char *name, struct stat *st) {
  return stat(name, st) == 0;
}

// a is later than b, by seconds and then nanoseconds.
bool is_later(const timespec &a, const timespec &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The -t test: the operand must be an integer (anything else is a syntax
// error); true when its value, without overflow, is a descriptor from 0 to
// INT_MAX that refers to a terminal.
bool is_terminal_operand(const char *word) {
  const char *text = parse_integer_operand(word);
  errno = 0;
  intmax_t fd = strtoimax(text, nullptr, 10);
  return errno != ERANGE && 0 <= fd && fd <= INT_MAX && isatty(static_cast<int>(fd)) != 0;
}

bool evaluate_unary(char letter, const char *operand) {
  struct stat st;
  switch (letter) {
    case 'b':
      return get_status(operand, &st) && S_ISBLK(st.st_mode);
    case 'c':
      return get_status(operand, &st) && S_ISCHR(st.st_mode);
    case 'd':
      return get_status(operand, &st) && S_ISDIR(st.st_mode);
    case 'e':
      return get_status(operand, &st);
    case 'f':
      return get_status(operand, &st) && S_ISREG(st.st_mode);
    case 'g':
      return get_status(operand, &st) && (st.st_mode & S_ISGID) != 0;
    case 'G': {
      if (!get_status(operand, &st)) {
        return false;
      }
      errno = 0;
      gid_t gid = getegid();
      if (gid == static_cast<gid_t>(-1) && errno != 0) {
        return false;
      }
      return st.st_gid == gid;
    }
    case 'h':
    case 'L':
      return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
    case 'k':
      return get_status(operand, &st) && (st.st_mode & S_ISVTX) != 0;
    case 'n':
      return operand[0] != '\0';
    case 'N':
      return get_status(operand, &st) && is_later(st.st_mtim, st.st_atim);
    case 'O': {
      if (!get_status(operand, &st)) {
        return false;
      }
      errno = 0;
      uid_t uid = geteuid();
      if (uid == static_cast<uid_t>(-1) && errno != 0) {
        return false;
      }
      return st.st_uid == uid;
    }
    case 'p':
      return get_status(operand, &st) && S_ISFIFO(st.st_mode);
    case 'r':
      return euidaccess(operand, R_OK) == 0;
    case 's':
      return get_status(operand, &st) && st.st_size > 0;
    case 'S':
      return get_status(operand, &st) && S_ISSOCK(st.st_mode);
    case 't':
      return is_terminal_operand(operand);
    case 'u':
      return get_status(operand, &st) && (st.st_mode & S_ISUID) != 0;
    case 'w':
      return euidaccess(operand, W_OK) == 0;
    case 'x':
      return euidaccess(operand, X_OK) == 0;
    case 'z':
      return operand[0] == '\0';
    default:
      MELVANE_UNREACHABLE("the caller checked the letter");
  }
}

// What a binary operator compares.
enum class operands {
  strings,   // byte by byte
  integers,  // by value, of any length
  files,     // -nt, -ot and -ef: by status
};

// A binary operator: what it compares and, for strings and integers, its
// value when the left operand orders before, equal to or after the right one.
struct binary_operator_entry {
  const char *name;
  operands compared;
  bool when_less, when_equal, when_greater;
};

// The twelve binary operators: the grammar recognises them and
// binary_operator evaluates them by this one table.
constexpr binary_operator_entry binary_operators[] = {
    {"=", operands::strings, false, true, false},
    {"!=", operands::strings, true, false, true},
    {"==", operands::strings, false, true, false},
    {"-nt", operands::files},
    {"-ot", operands::files},
    {"-ef", operands::files},
    {"-eq", operands::integers, false, true, false},
    {"-ne", operands::integers, true, false, true},
    {"-lt", operands::integers, true, false, false},
    {"-le", operands::integers, true, true, false},
    {"-gt", operands::integers, false, false, true},
    {"-ge", operands::integers, false, true, true},
};

// The entry of the operator word, or nullptr when it is none.
const binary_operator_entry *find_binary_operator(const char *word) {
  for (const binary_operator_entry &entry : binary_operators) {
    if (strcmp(word, entry.name) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// The entry's value for the order (negative, zero or positive) of the left
// operand against the right one.
bool value_by_order(const binary_operator_entry &entry, int order) {
  return order < 0 ? entry.when_less : order == 0 ? entry.when_equal : entry.when_greater;
}

// The report that a file comparison was given "-l"; one catalogue key per
// operator.
[[noreturn]] void report_length_with_file_operator(char kind) {
  if (kind == 'n') {
    // TRANSLATORS: -nt and -l are operators of the expression: keep them.
    report_syntax_error("%s", _("-nt does not accept -l"));
  } else if (kind == 'o') {
    // TRANSLATORS: -ot and -l are operators of the expression: keep them.
    report_syntax_error("%s", _("-ot does not accept -l"));
  } else {
    // TRANSLATORS: -ef and -l are operators of the expression: keep them.
    report_syntax_error("%s", _("-ef does not accept -l"));
  }
}

// The file comparisons -nt, -ot and -ef, by the letter after the "-" (n, o
// or e). Both files are examined even when the first cannot be.
bool compare_files(char kind, const char *left, const char *right) {
  struct stat left_st, right_st;
  bool left_ok = get_status(left, &left_st);
  bool right_ok = get_status(right, &right_st);
  switch (kind) {
    case 'n':
      return left_ok && (!right_ok || is_later(left_st.st_mtim, right_st.st_mtim));
    case 'o':
      return right_ok && (!left_ok || is_later(right_st.st_mtim, left_st.st_mtim));
    default:
      return left_ok && right_ok && same_inode(left_st, right_st);
  }
}

}  // namespace

bool unary_test() {
  const char *op = arg_vector[arg_cursor];
  if (strchr("bcdefgGhLknNOprsStuwxz", op[1]) == nullptr) {
    report_syntax_error(_("%s: unary operator expected"), free_parse_and_quote(0, op));
  }
  arg_cursor++;
  if (arg_cursor >= arg_count) {
    report_missing_argument();
  }
  const char *operand = arg_vector[arg_cursor];
  arg_cursor++;
  return evaluate_unary(op[1], operand);
}

bool binary_operator(left_operand left_form) {
  bool left_length = left_form == left_operand::length;
  int left = arg_cursor;
  if (left_length) {
    left++;
  }
  int op_index = left + 1;
  int right = op_index + 1;
  bool right_length = false;
  if (arg_count - op_index > 2 && word_is(right, "-l")) {
    right_length = true;
    right++;
  }
  arg_cursor = right + 1;

  const char *op = arg_vector[op_index];
  const char *left_word = arg_vector[left];
  const char *right_word = arg_vector[right];
  const binary_operator_entry *entry = find_binary_operator(op);
  MELVANE_CHECK(entry != nullptr, "callers pass only the twelve binary operators");
  switch (entry->compared) {
    case operands::integers: {
      char left_length_text[decimal_length_size];
      char right_length_text[decimal_length_size];
      const char *left_text = left_length ? length_to_decimal(strlen(left_word), left_length_text)
                                          : parse_integer_operand(left_word);
      const char *right_text = right_length
                                   ? length_to_decimal(strlen(right_word), right_length_text)
                                   : parse_integer_operand(right_word);
      return value_by_order(*entry, compare_integer_strings(left_text, right_text));
    }
    case operands::files:
      if (left_length || right_length) {
        report_length_with_file_operator(op[1]);
      }
      return compare_files(op[1], left_word, right_word);
    case operands::strings:
      return value_by_order(*entry, strcmp(left_word, right_word));
  }
  MELVANE_UNREACHABLE("every kind of operands is handled above");
}

bool is_binary_operator(const char *word) {
  return find_binary_operator(word) != nullptr;
}

const char *parse_integer_operand(const char *word) {
  const char *p = word;
  while (is_blank(*p)) {
    p++;
  }
  const char *start = p;
  if (*p == '+') {
    start = ++p;
  } else if (*p == '-') {
    p++;
  }
  bool valid = is_digit(*p);
  while (is_digit(*p)) {
    p++;
  }
  while (is_blank(*p)) {
    p++;
  }
  if (!valid || *p != '\0') {
    report_syntax_error(_("invalid integer %s"), free_parse_and_quote(0, word));
  }
  return start;
}

char *length_to_decimal(size_t length, char *buffer) {
  char *p = buffer + decimal_length_size - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  memmove(buffer, p, static_cast<size_t>(buffer + decimal_length_size - p));
  return buffer;
}

int compare_integer_strings(const char *left, const char *right) {
  bool left_negative = *left == '-';
  bool right_negative = *right == '-';
  if (left_negative && right_negative) {
    return -compare_magnitudes(left + 1, right + 1);
  }
  if (left_negative) {
    // A negative zero equals a zero and is below anything positive.
    if (has_nonzero_digit(left + 1)) {
      return -1;
    }
    return has_nonzero_digit(right) ? -1 : 0;
  }
  if (right_negative) {
    if (has_nonzero_digit(right + 1)) {
      return 1;
    }
    return has_nonzero_digit(left) ? 1 : 0;
  }
  return compare_magnitudes(left, right);
}
