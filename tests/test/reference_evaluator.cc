/*
 * Decides a test expression by moving one cursor over the word list. evaluate_reference starts the
 * reader in by_count, where one to four words have rules of their own and longer lists go to
 * expression. From there expression splits on -o and -a, term handles negation, parentheses and
 * primaries, and a parenthesised group goes back through by_count with its own word count. The
 * methods share the cursor, so each must leave it just past the words it used. A syntax error is
 * thrown from any depth and becomes status 2 at the entry point.
 */
#include "reference_evaluator.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// Thrown to abandon the evaluation at the first syntax error.
struct syntax_error {
  std::string message;
};

std::string quoted(const std::string &word) {
  return "'" + word + "'";
}

struct reader {
  // Held by reference, so the caller's vector must outlive the reader and stay unchanged.
  const std::vector<std::string> &words;  // words[0] is the first operand
  size_t cursor = 0;

  size_t remaining() const { return words.size() - cursor; }
  // Answers false for an index past the end, so callers may look ahead freely. word() instead
  // throws std::out_of_range, which evaluate_reference does not catch, so the word count must be
  // known before calling it.
  bool at(size_t index, const char *text) const {
    return index < words.size() && words[index] == text;
  }
  const std::string &word(size_t index) const { return words.at(index); }

  [[noreturn]] void fail(std::string message) const { throw syntax_error{std::move(message)}; }
  // Names the last word of the whole list, wherever the cursor stands. The list is never empty
  // here because evaluate_reference returns early for that case.
  [[noreturn]] void missing_argument() const {
    fail("missing argument after " + quoted(words.back()));
  }

  static bool is_binary(const std::string &w) {
    for (const char *op :
         {"=", "!=", "==", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
      if (w == op) {
        return true;
      }
    }
    return false;
  }
  // Checks only the shape. The letter is checked in unary(), so "-q" reaching it there is a syntax
  // error, not a plain string.
  static bool is_unary_word(const std::string &w) { return w.size() == 2 && w[0] == '-'; }

  // Validated integer text: sign (only "-") and digits, blanks dropped.
  std::string integer(const std::string &w) const {
    size_t i = 0;
    while (i < w.size() && isblank(static_cast<unsigned char>(w[i]))) {
      i++;
    }
    std::string sign;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) {
      if (w[i] == '-') {
        sign = "-";
      }
      i++;
    }
    size_t digits_start = i;
    while (i < w.size() && isdigit(static_cast<unsigned char>(w[i]))) {
      i++;
    }
    std::string digits = w.substr(digits_start, i - digits_start);
    while (i < w.size() && isblank(static_cast<unsigned char>(w[i]))) {
      i++;
    }
    // Catches both a word with no digits, such as "" or "-", and trailing text, as in "12x".
    if (digits.empty() || i != w.size()) {
      fail("invalid integer " + quoted(w));
    }
    return sign + digits;
  }

  // Compares two validated integer texts of any length.
  static int compare(const std::string &a, const std::string &b) {
    auto split = [](const std::string &s, bool *negative) {
      *negative = !s.empty() && s[0] == '-';
      std::string digits = s.substr(*negative ? 1 : 0);
      // Leading zeros must go because the magnitudes are compared by length first.
      size_t first = digits.find_first_not_of('0');
      digits = first == std::string::npos ? "" : digits.substr(first);
      if (digits.empty()) {
        *negative = false;  // -0 is 0
      }
      return digits;
    };
    bool an, bn;
    std::string ad = split(a, &an), bd = split(b, &bn);
    if (an != bn) {
      return an ? -1 : 1;
    }
    // Without leading zeros the longer number is larger, and equal lengths sort as text. For -12
    // and -9 the lengths 2 and 1 give magnitude 1, which the negative sign turns into -1, so -12
    // is smaller.
    int magnitude = ad.size() != bd.size() ? (ad.size() < bd.size() ? -1 : 1)
                                           : (ad < bd   ? -1
                                              : ad > bd ? 1
                                                        : 0);
    return an ? -magnitude : magnitude;
  }

  // Expects a two-character word at the cursor, as is_unary_word ensures, and consumes it with its
  // operand.
  bool unary() {
    const std::string op = word(cursor);
    // Keep this list in step with the switch: a letter accepted here without a case of its own
    // would be evaluated as -z.
    if (std::strchr("bcdefgGhLknNOprsStuwxz", op[1]) == nullptr) {
      fail(quoted(op) + ": unary operator expected");
    }
    cursor++;
    if (remaining() == 0) {
      missing_argument();
    }
    const char *operand = word(cursor++).c_str();
    struct stat st;
    // Fills st only when called, so st may be read only after it has returned true.
    auto status = [&] { return stat(operand, &st) == 0; };
    switch (op[1]) {
      case 'b':
        return status() && S_ISBLK(st.st_mode);
      case 'c':
        return status() && S_ISCHR(st.st_mode);
      case 'd':
        return status() && S_ISDIR(st.st_mode);
      case 'e':
        return status();
      case 'f':
        return status() && S_ISREG(st.st_mode);
      case 'g':
        return status() && (st.st_mode & S_ISGID);
      case 'G':
        return status() && st.st_gid == getegid();
      case 'h':
      case 'L':
        // lstat looks at the link itself; stat would follow it and never report a link.
        return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
      case 'k':
        return status() && (st.st_mode & S_ISVTX);
      case 'n':
        return *operand != '\0';
      case 'N':
        return status() &&
               (st.st_mtim.tv_sec > st.st_atim.tv_sec || (st.st_mtim.tv_sec == st.st_atim.tv_sec &&
                                                          st.st_mtim.tv_nsec > st.st_atim.tv_nsec));
      case 'O':
        return status() && st.st_uid == geteuid();
      case 'p':
        return status() && S_ISFIFO(st.st_mode);
      case 'r':
        return euidaccess(operand, R_OK) == 0;
      case 's':
        return status() && st.st_size > 0;
      case 'S':
        return status() && S_ISSOCK(st.st_mode);
      case 't': {
        std::string n = integer(operand);
        errno = 0;
        long long fd = strtoll(n.c_str(), nullptr, 10);
        // A number too large for long long sets errno to ERANGE and gives false, not a syntax
        // error. The INT_MAX check keeps the cast from changing the value.
        return errno == 0 && fd >= 0 && fd <= INT_MAX && isatty(static_cast<int>(fd));
      }
      case 'u':
        return status() && (st.st_mode & S_ISUID);
      case 'w':
        return euidaccess(operand, W_OK) == 0;
      case 'x':
        return euidaccess(operand, X_OK) == 0;
      default:
        return *operand == '\0';  // z
    }
  }

  // With left_length the cursor stands on the left "-l", otherwise on the left operand.
  bool binary(bool left_length) {
    if (left_length) {
      cursor++;
    }
    size_t op_index = cursor + 1;
    // Needs the operator, "-l" and one more word. In "5 -eq -l abc" op_index is 1 and 4 - 1 = 3,
    // so the length of "abc" is used; in "a = -l" only 2 remain and "-l" is the operand itself.
    bool right_length = words.size() - op_index >= 3 && word(op_index + 1) == "-l";
    const std::string &left = word(cursor);
    const std::string &op = word(op_index);
    const std::string &right = word(op_index + (right_length ? 2 : 1));
    cursor += right_length ? 4 : 3;
    if (op == "=" || op == "==") {
      return left == right;
    }
    if (op == "!=") {
      return left != right;
    }
    if (op == "-nt" || op == "-ot" || op == "-ef") {
      if (left_length || right_length) {
        fail(op + " does not accept -l");
      }
      struct stat ls, rs;
      bool lok = stat(left.c_str(), &ls) == 0, rok = stat(right.c_str(), &rs) == 0;
      auto later = [](const timespec &a, const timespec &b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
      };
      if (op == "-nt") {
        // A file that cannot be read by stat counts as older than one that can; if both fail, the
        // result is false.
        return lok && (!rok || later(ls.st_mtim, rs.st_mtim));
      }
      if (op == "-ot") {
        return rok && (!lok || later(rs.st_mtim, ls.st_mtim));
      }
      return lok && rok && ls.st_dev == rs.st_dev && ls.st_ino == rs.st_ino;
    }
    // The left operand is validated first, so it is the one reported when both are bad.
    std::string l = left_length ? std::to_string(left.size()) : integer(left);
    std::string r = right_length ? std::to_string(right.size()) : integer(right);
    int c = compare(l, r);
    if (op == "-eq") {
      return c == 0;
    }
    if (op == "-ne") {
      return c != 0;
    }
    if (op == "-lt") {
      return c < 0;
    }
    if (op == "-le") {
      return c <= 0;
    }
    if (op == "-gt") {
      return c > 0;
    }
    return c >= 0;  // -ge
  }

  bool one() { return !word(cursor++).empty(); }

  bool two() {
    if (at(cursor, "!")) {
      bool value = word(cursor + 1).empty();
      cursor += 2;
      return value;
    }
    if (is_unary_word(word(cursor))) {
      return unary();
    }
    missing_argument();
  }

  bool three() {
    // The operator test comes first, so "( = )" compares two strings and is not a group.
    if (is_binary(word(cursor + 1))) {
      return binary(false);
    }
    if (at(cursor, "!")) {
      cursor++;
      return !two();
    }
    if (at(cursor, "(") && at(cursor + 2, ")")) {
      bool value = !word(cursor + 1).empty();
      cursor += 3;
      return value;
    }
    if (at(cursor + 1, "-a") || at(cursor + 1, "-o")) {
      return expression();
    }
    fail(quoted(word(cursor + 1)) + ": binary operator expected");
  }

  bool by_count(size_t n) {
    switch (n) {
      case 1:
        return one();
      case 2:
        return two();
      case 3:
        return three();
      case 4:
        // Removing the "!" leaves exactly three words, so the three-word rules apply to the rest.
        if (at(cursor, "!")) {
          cursor++;
          return !three();
        }
        if (at(cursor, "(") && at(cursor + 3, ")")) {
          cursor++;
          bool value = two();
          cursor++;
          return value;
        }
        return expression();
      default:
        return expression();
    }
  }

  bool term() {
    bool invert = false;
    // Each "!" flips the result, so two in a row cancel out.
    while (at(cursor, "!")) {
      cursor++;
      invert = !invert;
      if (remaining() == 0) {
        missing_argument();
      }
    }
    bool value;
    if (at(cursor, "(")) {
      cursor++;
      if (remaining() == 0) {
        missing_argument();
      }
      // The first ")" after one to four words sets the group's size. In "( ! x ) -a y" it is found
      // at d = 2, so two() reads the group. Starting at 1 makes the first inner word an operand
      // even if it is ")". With none found, the count is all that remains.
      size_t count = remaining();
      for (size_t d = 1; d <= 4 && cursor + d < words.size(); d++) {
        if (at(cursor + d, ")")) {
          count = d;
          break;
        }
      }
      value = by_count(count);
      if (remaining() == 0) {
        fail(quoted(")") + " expected");
      }
      if (!at(cursor, ")")) {
        fail(quoted(")") + " expected, found " + quoted(word(cursor)));
      }
      cursor++;
    } else if (remaining() >= 4 && at(cursor, "-l") && is_binary(word(cursor + 2))) {
      value = binary(true);
    } else if (remaining() >= 3 && is_binary(word(cursor + 1))) {
      // Tried before the unary form, so "-n = x" compares strings.
      value = binary(false);
    } else if (is_unary_word(word(cursor))) {
      value = unary();
    } else {
      value = one();
    }
    return value != invert;
  }

  // -a binds tighter than -o: the inner loop joins terms into a group and the outer loop joins
  // groups. Every term is parsed even once the result is settled, since that moves the cursor and
  // finds syntax errors. It stops at the first word that is neither connective and leaves the
  // caller to judge it.
  bool expression() {
    bool result = false;
    for (;;) {
      if (remaining() == 0) {
        missing_argument();
      }
      bool group = true;
      for (;;) {
        bool value = term();  // evaluated even when the group is already false
        group = group && value;
        if (remaining() > 0 && at(cursor, "-a")) {
          cursor++;
          if (remaining() == 0) {
            missing_argument();
          }
          continue;
        }
        break;
      }
      result = result || group;
      if (remaining() > 0 && at(cursor, "-o")) {
        cursor++;
        continue;
      }
      return result;
    }
  }
};

}  // namespace

reference_outcome evaluate_reference(const std::vector<std::string> &words) {
  if (words.empty()) {
    return {1, ""};
  }
  reader r{words};
  try {
    bool value = r.by_count(words.size());
    // Words left over after a complete expression are an error, even though a value was found.
    if (r.cursor != words.size()) {
      r.fail("extra argument " + quoted(words[r.cursor]));
    }
    return {value ? 0 : 1, ""};
  } catch (const syntax_error &e) {
    return {2, e.message};
  }
}
