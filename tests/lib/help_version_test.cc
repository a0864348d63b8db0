/*
 * Checks the texts behind --help and --version: the usage hint, the option lines, the closing help
 * lines, the author list and the spelling of an author's name. Each call that prints runs in a
 * child, so its output can be captured and its locale, environment and program name stay out of
 * the test process. The locale tests first ask for compiled locales or catalogues, and skip what
 * cannot be built.
 */
#include "help_version.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "diagnostics.h"
#include "melvane_config.h"
#include "support/cli.h"
#include "support/fixtures.h"

namespace {

// Switches the child to a locale, compiled ones found through locales.
void enter_locale(const std::string &locales, int category, const char *name) {
  // gettext prefers LANGUAGE to the locale for choosing translations, so a value from the
  // developer's environment could change the result.
  unsetenv("LANGUAGE");
  if (!locales.empty()) {
    // glibc looks up compiled locales in LOCPATH. It must be set before setlocale runs.
    setenv("LOCPATH", locales.c_str(), 1);
  }
  if (setlocale(category, name) == nullptr) {
    // Makes the failure visible in the parent, whose check for empty error output then fails.
    fprintf(stderr, "no locale %s\n", name);
  }
}

const std::string home = MELVANE_HOME_PAGE;

TEST(help_version_test, usage_hint_names_the_invocation) {
  for (const char *argv0 : {"./install", "/usr/local/bin/install", "/x/.libs/lt-install"}) {
    SCOPED_TRACE(argv0);
    run_result r = run_in_child([&] {
      remember_program_name(argv0);
      suggest_help();
    });
    // The "lt-" prefix and the .libs directory come from libtool's wrapper for uninstalled
    // programs. That form is reduced to the plain name, while other paths are shown as they were
    // typed.
    std::string shown = std::string(argv0) == "/x/.libs/lt-install" ? "install" : argv0;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Try '" + shown + " --help' for more information.\n");
  }
}

TEST(help_version_test, standard_option_lines) {
  EXPECT_STREQ(HELP_OPTION_DESCRIPTION, "      --help        display this help and exit\n");
  EXPECT_STREQ(VERSION_OPTION_DESCRIPTION,
               "      --version     output version information and exit\n");
}

TEST(help_version_test, help_tail_has_a_translation_line_outside_english) {
  std::string en = compiled_locale("en_US.UTF-8", "en_US", "UTF-8");
  std::string de = compiled_locale("de_DE.UTF-8", "de_DE", "UTF-8");
  if (en.empty() || de.empty()) {
    GTEST_SKIP() << "cannot compile the en_US and de_DE locales";
  }
  const std::string online = "\n" MELVANE_PACKAGE_NAME " online help: <" + home + ">\n";
  const std::string translation = "Report any translation bugs to <" + home + "translations/>\n";
  const std::string manual = "Full documentation <" + home +
                             "install>\n"
                             "or available locally via: info '(melvane) install invocation'\n";
  struct tail_case {
    const char *name;
    // With LC_MESSAGES alone the other categories stay in the C locale, so that row shows that the
    // message language decides about the translation line.
    int category;
    const char *locale;
    bool translation_line;
  };
  static const tail_case cases[] = {
      {"POSIX locale", LC_ALL, "C", true},
      {"UTF-8 POSIX locale", LC_ALL, "C.UTF-8", true},
      {"German", LC_ALL, "de_DE.UTF-8", true},
      {"English", LC_ALL, "en_US.UTF-8", false},
      {"English messages only", LC_MESSAGES, "en_US.UTF-8", false},
  };
  for (const tail_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_in_child([&] {
      enter_locale(en, c.category, c.locale);
      print_help_tail("install");
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, online + (c.translation_line ? translation : "") + manual);
  }
}

TEST(help_version_test, version_text_names_every_author) {
  // Eleven names go past the longest full list. Nine are printed at most; with ten or more, "and
  // others" stands for the rest, so counts 10 and 11 give the same text.
  static const char *const names[] = {"Ann", "Ben", "Cy",  "Di", "Ed", "Flo",
                                      "Gus", "Hal", "Ida", "Jo", "Kai"};
  struct author_case {
    size_t count;
    const char *line;
  };
  static const author_case cases[] = {
      {0, ""},
      {1, "Written by Ann.\n"},
      {2, "Written by Ann and Ben.\n"},
      {3, "Written by Ann, Ben, and Cy.\n"},
      {4, "Written by Ann, Ben, Cy,\nand Di.\n"},
      {5, "Written by Ann, Ben, Cy,\nDi, and Ed.\n"},
      {6, "Written by Ann, Ben, Cy,\nDi, Ed, and Flo.\n"},
      {7, "Written by Ann, Ben, Cy,\nDi, Ed, Flo, and Gus.\n"},
      {8, "Written by Ann, Ben, Cy,\nDi, Ed, Flo, Gus,\nand Hal.\n"},
      {9, "Written by Ann, Ben, Cy,\nDi, Ed, Flo, Gus,\nHal, and Ida.\n"},
      {10, "Written by Ann, Ben, Cy,\nDi, Ed, Flo, Gus,\nHal, Ida, and others.\n"},
      {11, "Written by Ann, Ben, Cy,\nDi, Ed, Flo, Gus,\nHal, Ida, and others.\n"},
  };
  const std::string head =
      "install (" MELVANE_PACKAGE_NAME ") " MELVANE_VERSION
      "\n"
      "Copyright (C) " MELVANE_COPYRIGHT_YEAR
      " the melvane authors.\n"
      "Licence: MIT <https://opensource.org/license/mit>.\n"
      "You may change and pass on this program under the terms of that licence.\n"
      "It comes WITHOUT ANY WARRANTY, as far as the law allows.\n"
      "\n";
  for (const author_case &c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<const char *> authors(names, names + c.count);
    // print_version gets no count and relies on the null pointer to end the list. For count 0 the
    // array holds just that pointer, and the output is the head alone.
    authors.push_back(nullptr);
    run_result r = run_in_child(
        [&] { print_version("install", MELVANE_PACKAGE_NAME, MELVANE_VERSION, authors.data()); });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, head + c.line);
  }
}

TEST(help_version_test, author_spelling_follows_the_character_set) {
  std::string latin1 = compiled_locale("de_DE.ISO-8859-1", "de_DE", "ISO-8859-1");
  struct spelling_case {
    const char *locale;
    const char *expected;
  };
  // The accented spelling is expected only in UTF-8 locales, with either way of writing the
  // character set. Latin-1 could represent the letter too, but still gets the ASCII form.
  static const spelling_case cases[] = {
      {"C", "Ilse Varga"},
      {"C.UTF-8", "Ilse V\u00e1rga"},
      {"C.utf8", "Ilse V\u00e1rga"},
      {"de_DE.ISO-8859-1", "Ilse Varga"},
  };
  for (const spelling_case &c : cases) {
    SCOPED_TRACE(c.locale);
    // Drops this one row and keeps the others, which need no compiled locale.
    if (latin1.empty() && std::string(c.locale) == "de_DE.ISO-8859-1") {
      continue;  // the locale sources are missing
    }
    run_result r = run_in_child([&] {
      enter_locale(latin1, LC_ALL, c.locale);
      fputs(display_author_name("Ilse Varga", "Ilse V\u00e1rga"), stdout);
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected);
  }
}

// A translation of the ASCII spelling wins over both spellings, also when it
// is the ASCII spelling itself.
TEST(help_version_test, translated_author_name_is_used) {
  std::string locales = compiled_locale("de_DE.UTF-8", "de_DE", "UTF-8");
  if (locales.empty()) {
    GTEST_SKIP() << "cannot compile locale de_DE.UTF-8";
  }
  static const char *const translations[] = {"Varga Ilse", "Ilse Varga"};
  for (size_t i = 0; i < std::size(translations); i++) {
    const char *translation = translations[i];
    SCOPED_TRACE(translation);
    // The index gives each translation a catalogue of its own, so the second pass cannot pick up
    // the first one's text.
    std::string catalogue =
        compiled_catalogue("author-messages-" + std::to_string(i), "author_test",
                           std::string("msgid \"Ilse Varga\"\nmsgstr \"") + translation + "\"\n");
    if (catalogue.empty()) {
      GTEST_SKIP() << "msgfmt is missing";
    }
    run_result r = run_in_child([&] {
      enter_locale(locales, LC_ALL, "de_DE.UTF-8");
      // Both calls are needed: the first says where the domain's catalogue lies, the second makes
      // it the default domain for lookups that name none.
      bindtextdomain("author_test", catalogue.c_str());
      textdomain("author_test");
      fputs(display_author_name("Ilse Varga", "Ilse V\u00e1rga"), stdout);
    });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, translation);
  }
}

}  // namespace
