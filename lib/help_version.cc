#include "help_version.h"

#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "ascii_case.h"
#include "melvane_config.h"

namespace {

// Where translators' mistakes are reported.
constexpr char translation_report_address[] = MELVANE_HOME_PAGE "translations/";

// The rights line of the version text.
constexpr char rights_line[] = "Copyright (C) " MELVANE_COPYRIGHT_YEAR " the melvane authors.";

// The three-line licence notice of the version text.
constexpr char licence_notice[] =
    N_("Licence: MIT <https://opensource.org/license/mit>.\n"
       "You may change and pass on this program under the terms of that licence.\n"
       "It comes WITHOUT ANY WARRANTY, as far as the law allows.\n");

void print_author_line(char const *const *authors) {
  size_t count = 0;
  while (count < 10 && authors[count] != nullptr) {
    count++;
  }
  char const *const *a = authors;
  switch (count) {
    case 0:
      break;
    case 1:
      // TRANSLATORS: the author line of --version for one author; %s is the name.
      printf(_("Written by %s.\n"), a[0]);
      break;
    case 2:
      // TRANSLATORS: the author line of --version for two authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s and %s.\n"), a[0], a[1]);
      break;
    case 3:
      // TRANSLATORS: the author line of --version for three authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
      break;
    case 4:
      // TRANSLATORS: the author line of --version for four authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
      break;
    case 5:
      // TRANSLATORS: the author line of --version for five authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
      break;
    case 6:
      // TRANSLATORS: the author line of --version for six authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    case 7:
      // TRANSLATORS: the author line of --version for seven authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2], a[3], a[4], a[5],
             a[6]);
      break;
    case 8:
      // TRANSLATORS: the author line of --version for eight authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3], a[4],
             a[5], a[6], a[7]);
      break;
    case 9:
      // TRANSLATORS: the author line of --version for nine authors; each %s is a name.
      // Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3],
             a[4], a[5], a[6], a[7], a[8]);
      break;
    default:
      // TRANSLATORS: the author line of --version for the first nine of ten or more authors; each
      // %s is a name. Keep the line breaks (\n) where they are.
      printf(_("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"), a[0], a[1], a[2],
             a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
  }
}

}  // namespace

void suggest_help() {
  // TRANSLATORS: printed after a usage error; %s is the command as it was
  // invoked. Keep "%s --help" as it is: it is the command to type.
  fprintf(stderr, _("Try '%s --help' for more information.\n"), invocation_name);
}

void print_help_tail(char const *program) {
  // TRANSLATORS: the first %s is the package name, the second its home page.
  printf(_("\n%s online help: <%s>\n"), MELVANE_PACKAGE_NAME, MELVANE_HOME_PAGE);
  // English needs no translation, so English locales do not get the line.
  char const *messages_locale = setlocale(LC_MESSAGES, nullptr);
  if (messages_locale != nullptr && strncmp(messages_locale, "en_", 3) != 0) {
    // TRANSLATORS: shown in the help of every locale but English ones; %s is
    // the address where mistakes of this translation are reported.
    printf(_("Report any translation bugs to <%s>\n"), translation_report_address);
  }
  // TRANSLATORS: "%s%s" is one address: the home page followed by the program
  // name "install". Keep the two %s together.
  printf(_("Full documentation <%s%s>\n"), MELVANE_HOME_PAGE, program);
  // TRANSLATORS: "info '(melvane) %s%s'" is a command to type, the program name
  // and " invocation" making the name of a manual node: translate only the
  // words before it.
  printf(_("or available locally via: info '(melvane) %s%s'\n"), program, " invocation");
}

void print_version(char const *program, char const *package, char const *version,
                   char const *const *authors) {
  printf("%s (%s) %s\n", program, package, version);
  printf("%s\n", rights_line);
  fputs(_(licence_notice), stdout);
  putchar('\n');
  print_author_line(authors);
}

char const *display_author_name(char const *ascii_name, char const *utf8_name) {
  // A translation equal to the ASCII spelling still counts: it asks for that
  // spelling.
  char const *translation = _(ascii_name);
  if (translation != ascii_name) {
    return translation;
  }
  char const *codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && equal_ignoring_ascii_case(codeset, "UTF-8")) {
    return utf8_name;
  }
  return ascii_name;
}
