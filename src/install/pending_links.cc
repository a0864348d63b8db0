// Placeholders that keep the program linkable while the directory routines
// are being written. Every definition is weak and the library comes last on
// the link line, so a real definition always wins; this file goes away once
// all of them exist.
#include <stdio.h>
#include <stdlib.h>

#include "cwd.h"
#include "directories.h"
#include "savewd.h"

namespace {
[[noreturn]] void not_yet(const char *what) {
  fprintf(stderr, "install: %s is not available yet\n", what);
  abort();
}
}  // namespace

__attribute__((weak)) bool create_leading_dirs(char const *, char *, copy_options const *, bool) {
  not_yet("create_leading_dirs");
}
__attribute__((weak)) int make_dir_operand(char *, savewd *, void *) {
  not_yet("make_dir_operand");
}
__attribute__((weak)) int for_each_dir_operand(int, char **, int (*)(char *, savewd *, void *),
                                               void *) {
  not_yet("for_each_dir_operand");
}
__attribute__((weak)) int remember_cwd(saved_cwd *) {
  not_yet("remember_cwd");
}
__attribute__((weak)) int return_to_cwd(saved_cwd const *) {
  not_yet("return_to_cwd");
}
__attribute__((weak)) void forget_cwd(saved_cwd *) {
  not_yet("forget_cwd");
}
