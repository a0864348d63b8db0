// Keyword arguments: matching with abbreviations, the complaint about a bad
// word and the listing of the valid ones.
#include "keyword.h"

#include <error.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checks.h"
#include "diagnostics.h"
#include "help_version.h"
#include "quote.h"

namespace {

const char *value_at(const void *values, size_t value_size, ptrdiff_t index) {
  return static_cast<const char *>(values) + static_cast<size_t>(index) * value_size;
}

bool same_value(const void *values, size_t value_size, ptrdiff_t a, ptrdiff_t b) {
  return memcmp(value_at(values, value_size, a), value_at(values, value_size, b), value_size) == 0;
}

}  // namespace

ptrdiff_t match_keyword(const char *argument, const char *const *keywords, const void *values,
                        size_t value_size) {
  size_t length = strlen(argument);
  ptrdiff_t match = keyword_not_found;
  bool ambiguous = false;
  for (ptrdiff_t i = 0; keywords[i]; ++i) {
    if (strncmp(keywords[i], argument, length) != 0) {
      continue;
    }
    if (keywords[i][length] == '\0') {
      return i;
    }
    if (match == keyword_not_found) {
      match = i;
    } else if (!same_value(values, value_size, match, i)) {
      ambiguous = true;
    }
  }
  return ambiguous ? keyword_ambiguous : match;
}

void report_bad_keyword(const char *context, const char *argument, ptrdiff_t problem) {
  MELVANE_CHECK(problem == keyword_not_found || problem == keyword_ambiguous,
                "only the failures of match_keyword are reported");
  error(0, 0,
        problem == keyword_not_found
            // TRANSLATORS: the first %s is the argument as given, the second the
            // setting it was given for, such as "backup type".
            ? _("invalid argument %s for %s")
            // TRANSLATORS: an argument that abbreviates keywords of different
            // meanings; the first %s is the argument, the second the setting.
            : _("ambiguous argument %s for %s"),
        quote_locale(argument), quote_locale_n(1, context));
}

void list_valid_keywords(const char *const *keywords, const void *values, size_t value_size) {
  // TRANSLATORS: followed by one line for each group of synonyms, such as
  // "  - 'none', 'off'"; the keywords themselves are not translated.
  fputs(_("Valid arguments are:"), stderr);
  ptrdiff_t opener = -1;
  for (ptrdiff_t i = 0; keywords[i]; ++i) {
    if (opener == -1 || !same_value(values, value_size, opener, i)) {
      fprintf(stderr, "\n  - %s", quote_locale(keywords[i]));
      opener = i;
    } else {
      fprintf(stderr, ", %s", quote_locale(keywords[i]));
    }
  }
  putc('\n', stderr);
}

ptrdiff_t match_keyword_or_exit(const char *context, const char *argument,
                                const char *const *keywords, const void *values, size_t value_size,
                                void (*exit_action)()) {
  ptrdiff_t index = match_keyword(argument, keywords, values, value_size);
  if (index >= 0) {
    return index;
  }
  report_bad_keyword(context, argument, index);
  list_valid_keywords(keywords, values, value_size);
  exit_action();
  MELVANE_UNREACHABLE("the exit action returned");
}

void keyword_failure_exit() {
  suggest_help();
  exit(EXIT_FAILURE);
}
