// What every help text, version text and misuse hint has in common; a
// program supplies only its own usage and option lines.
#pragma once

#include "diagnostics.h"

// The two standard option lines that end the option list of every help
// text, in this order. Pass them through _() when printing.
inline constexpr char HELP_OPTION_DESCRIPTION[] =
    // TRANSLATORS: an option line of a help text: keep the option name, and
    // start the description in the column of the other option lines (counted
    // in characters).
    N_("      --help        display this help and exit\n");
inline constexpr char VERSION_OPTION_DESCRIPTION[] =
    // TRANSLATORS: an option line of a help text, like the --help line.
    N_("      --version     output version information and exit\n");

// Writes "Try '<invocation_name> --help' for more information." to
// standard error.
void suggest_help();

// Writes the closing lines of a help text to standard output: the online
// help address, the translation-report line (unless messages are in an en_
// locale), the full documentation address and the local manual node of
// program (the fixed program name, e.g. "install", not the command word).
void print_help_tail(char const *program);

// Writes the version text to standard output: "<program> (<package>)
// <version>", the rights line, the licence notice, an empty line and the
// author line. authors ends at its first null entry; at most ten are read
// (ten or more are written as nine names "and others").
void print_version(char const *program, char const *package, char const *version,
                   char const *const *authors);

// Returns the spelling of an author name to print: the catalogue's
// translation of ascii_name if there is one, else utf8_name when the
// locale's character set is UTF-8, else ascii_name.
char const *display_author_name(char const *ascii_name, char const *utf8_name);
