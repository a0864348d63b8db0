// Matching a word from the command line or the environment against a table
// of keywords, with unambiguous abbreviations accepted.
//
// A table is two parallel lists owned by the caller: the keyword texts,
// closed by a null pointer, and one value per keyword, each value_size bytes,
// stored one after the other. Keywords with equal values are synonyms.
#pragma once

#include <cstddef>

// The failures of match_keyword, below every index.
inline constexpr ptrdiff_t keyword_not_found = -1;
inline constexpr ptrdiff_t keyword_ambiguous = -2;

// Returns the index of the keyword that argument names: an exact match at
// once, else the first keyword it abbreviates, provided every keyword it
// abbreviates has the same value. Returns keyword_not_found when no keyword
// matches and keyword_ambiguous when the abbreviation fits keywords of
// different values. Prints nothing.
ptrdiff_t match_keyword(const char *argument, const char *const *keywords, const void *values,
                        size_t value_size);

// Like match_keyword, but on failure reports the bad argument (naming the
// setting by context, an already translated word), lists the valid keywords
// and calls exit_action, which must not return. Returns the index otherwise.
ptrdiff_t match_keyword_or_exit(const char *context, const char *argument,
                                const char *const *keywords, const void *values, size_t value_size,
                                void (*exit_action)());

// Prints one diagnostic on standard error: "invalid argument %s for %s" when
// problem is keyword_not_found, "ambiguous argument %s for %s" when it is
// keyword_ambiguous, with argument and context quoted for the locale. Does
// not exit.
void report_bad_keyword(const char *context, const char *argument, ptrdiff_t problem);

// Prints "Valid arguments are:" and one line per group of adjacent synonyms
// ("  - 'a', 'b'") on standard error.
void list_valid_keywords(const char *const *keywords, const void *values, size_t value_size);

// The exit action of install: prints the short hint to try --help on
// standard error and exits with status 1 (at-exit handlers run).
[[noreturn]] void keyword_failure_exit();
