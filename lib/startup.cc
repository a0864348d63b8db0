#include "startup.h"

#include <locale.h>
#include <stdlib.h>

#include "diagnostics.h"
#include "melvane_config.h"
#include "xalloc.h"

void start_program(const char *argv0, int failure_status, void (*at_exit_handler)()) {
  remember_program_name(argv0);
  setlocale(LC_ALL, "");
  bindtextdomain(MELVANE_TEXT_DOMAIN, MELVANE_LOCALEDIR);
  textdomain(MELVANE_TEXT_DOMAIN);
  failure_exit_status = failure_status;
  install_new_handler();
  atexit(at_exit_handler);
}
