// Compiling and applying chmod-style mode strings.
#include "mode_spec.h"

#include "checks.h"
#include "malloc_ptr.h"
#include "xalloc.h"

namespace {

constexpr mode_t all_mode_bits = 07777;
constexpr mode_t special_id_bits = 06000;  // set-user-id and set-group-id
constexpr mode_t read_bits = 0444;
constexpr mode_t write_bits = 0222;
constexpr mode_t exec_bits = 0111;

bool is_octal_digit(char c) {
  return '0' <= c && c <= '7';
}

bool is_operator(char c) {
  return c == '+' || c == '-' || c == '=';
}

// Reads octal digits starting at *text into *value and advances *text past
// them. Returns the number of digits read, or -1 as soon as the value exceeds
// 07777 (so arbitrarily long digit runs cannot overflow).
int read_octal(const char **text, mode_t *value) {
  mode_t v = 0;
  int digits = 0;
  const char *p = *text;
  for (; is_octal_digit(*p); ++p) {
    v = v * 8 + static_cast<mode_t>(*p - '0');
    if (v > all_mode_bits) {
      return -1;
    }
    ++digits;
  }
  *text = p;
  *value = v;
  return digits;
}

mode_step *allocate_steps(size_t count) {
  return static_cast<mode_step *>(xnmalloc(count, sizeof(mode_step)));
}

void set_end(mode_step *step) {
  *step = mode_step{'\0', step_end, 0, 0, 0};
}

// The whole text is an octal number.
mode_step *parse_numeric(const char *mode_text) {
  const char *p = mode_text;
  mode_t value;
  int digits = read_octal(&p, &value);
  if (digits < 0 || *p != '\0') {
    return nullptr;
  }
  // Up to four digits name set-user-id and set-group-id only when they set
  // them, so a directory keeps inherited ones; five or more name every bit.
  mode_t named = digits >= 5 ? all_mode_bits : (value & special_id_bits) | 01777;
  mode_step *steps = allocate_steps(2);
  steps[0] = mode_step{'=', step_plain, all_mode_bits, value, named};
  set_end(&steps[1]);
  return steps;
}

// One or more clauses separated by ",": who letters, then actions.
mode_step *parse_symbolic(const char *mode_text) {
  size_t operators = 0;
  for (const char *p = mode_text; *p; ++p) {
    operators += is_operator(*p);
  }
  malloc_ptr<mode_step[]> steps(allocate_steps(operators + 1));
  size_t used = 0;

  const char *p = mode_text;
  for (;;) {
    mode_t who = 0;
    for (;; ++p) {
      if (*p == 'u') {
        who |= 04700;
      } else if (*p == 'g') {
        who |= 02070;
      } else if (*p == 'o') {
        who |= 01007;
      } else if (*p == 'a') {
        who = all_mode_bits;
      } else {
        break;
      }
    }
    if (!is_operator(*p)) {
      return nullptr;
    }

    do {
      char op = *p++;
      mode_t perm = 0;
      mode_step_kind kind = step_plain;
      if (is_octal_digit(*p)) {
        // A number after an operator stands for every bit and is allowed
        // only without who letters and as the last action of its clause.
        mode_t value;
        if (who != 0 || read_octal(&p, &value) < 0 || (*p != ',' && *p != '\0')) {
          return nullptr;
        }
        steps[used++] = mode_step{op, step_plain, all_mode_bits, value, all_mode_bits};
        break;
      }
      if (*p == 'u' || *p == 'g' || *p == 'o') {
        perm = *p == 'u' ? 0700 : *p == 'g' ? 070 : 07;
        kind = step_copy;
        ++p;
      } else {
        for (;; ++p) {
          if (*p == 'r') {
            perm |= read_bits;
          } else if (*p == 'w') {
            perm |= write_bits;
          } else if (*p == 'x') {
            perm |= exec_bits;
          } else if (*p == 'X') {
            kind = step_x_if_exec;
          } else if (*p == 's') {
            perm |= special_id_bits;
          } else if (*p == 't') {
            perm |= 01000;
          } else {
            break;
          }
        }
      }
      mode_t named = who != 0 ? perm & who : perm;
      steps[used++] = mode_step{op, kind, who, perm, named};
    } while (is_operator(*p));

    if (*p == ',') {
      ++p;
    } else if (*p == '\0') {
      break;
    } else {
      return nullptr;
    }
  }
  MELVANE_CHECK(used <= operators, "each step is made by one of the operators counted");
  set_end(&steps[used]);
  return steps.release();
}

}  // namespace

mode_step *parse_mode_spec(const char *mode_text) {
  if (is_octal_digit(*mode_text)) {
    return parse_numeric(mode_text);
  }
  return parse_symbolic(mode_text);
}

mode_t apply_mode_spec(mode_t old_mode, bool is_directory, mode_t umask_bits,
                       const mode_step *steps, mode_t *affected_bits) {
  mode_t mode = old_mode & all_mode_bits;
  mode_t affected = 0;
  for (const mode_step *step = steps; step->kind != step_end; ++step) {
    mode_t who = step->who_bits;
    mode_t bits = step->perm_bits;
    // A directory keeps the set-user-id and set-group-id bits that the step
    // does not name explicitly.
    mode_t keep_special = is_directory ? special_id_bits & ~step->named_bits : 0;

    switch (step->kind) {
      case step_copy: {
        mode_t current = mode & bits;
        bits = current | ((current & read_bits) ? read_bits : 0) |
               ((current & write_bits) ? write_bits : 0) | ((current & exec_bits) ? exec_bits : 0);
        break;
      }
      case step_x_if_exec:
        if (is_directory || (mode & exec_bits)) {
          bits |= exec_bits;
        }
        break;
      case step_plain:
        break;
      default:
        MELVANE_UNREACHABLE("the parser makes only copy, conditional and plain steps");
    }

    bits &= who != 0 ? who : ~umask_bits;
    bits &= ~keep_special;

    switch (step->op) {
      case '+':
        affected |= bits;
        mode |= bits;
        break;
      case '-':
        affected |= bits;
        mode &= ~bits;
        break;
      case '=': {
        mode_t preserved = (who != 0 ? ~who : 0) | keep_special;
        affected |= all_mode_bits & ~preserved;
        mode = (mode & preserved) | bits;
        break;
      }
      default:
        MELVANE_UNREACHABLE("the parser takes only +, - and = as operators");
    }
  }
  if (affected_bits) {
    *affected_bits = affected;
  }
  return mode;
}
