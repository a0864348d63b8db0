/* The floor of the start-up benchmark: a program that only sets the locale
   and selects the text domain, as both programs do before their own work. */
#include <libintl.h>
#include <locale.h>

#include "melvane_config.h"

int main(void) {
  setlocale(LC_ALL, "");
  bindtextdomain(MELVANE_TEXT_DOMAIN, MELVANE_LOCALEDIR);
  textdomain(MELVANE_TEXT_DOMAIN);
  return 0;
}
