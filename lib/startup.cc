#include "startup.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "diagnostics.h"
#include "melvane_config.h"
#include "xalloc.h"

namespace {

// The machine stack the programs use below the frame of start_program, with
// room to spare: the deepest paths are the C library's formatted printing of
// a diagnostic (some 12 KiB) and its loading of a catalogue or a
// name-service module.
constexpr size_t stack_reserve = 64 << 10;

// Makes the kernel extend the stack mapping now over stack_reserve bytes
// below this frame, so that no later call needs the stack to grow. Growth
// counts against the address-space limit, and once the heap has taken the
// room the kernel refuses it: a function call that touches a fresh stack
// page then ends the program by SIGSEGV, in the middle of reporting the
// very lack of memory. Asked for through a system call that writes to the
// lowest address of the reserve, a refusal is an error return instead of a
// signal. Only the address range is taken: pages are still given as they
// are touched. Returns false when the limits leave no room for the reserve.
bool reserve_stack() {
  char *lowest = static_cast<char *>(__builtin_frame_address(0)) - stack_reserve;
  // Reads the stack limit into the lowest 16 bytes of the reserve.
  return syscall(SYS_prlimit64, 0, RLIMIT_STACK, nullptr, lowest) == 0;
}

}  // namespace

void start_program(const char *argv0, int failure_status, void (*at_exit_handler)()) {
  remember_program_name(argv0);
  failure_exit_status = failure_status;
  buffer_diagnostic_lines();
  if (!reserve_stack()) {
    die_out_of_memory();
  }
  if (setlocale(LC_ALL, "") == nullptr) {
    // The locale as a whole could not be loaded: short of memory, its
    // collation tables alone may not fit where its character set and
    // messages would. Those two are what the diagnostics need to speak the
    // user's language, in the user's character set; messages without the
    // character set would be converted to ASCII.
    if (setlocale(LC_CTYPE, "") != nullptr) {
      setlocale(LC_MESSAGES, "");
    }
  }
  bindtextdomain(MELVANE_TEXT_DOMAIN, MELVANE_LOCALEDIR);
  textdomain(MELVANE_TEXT_DOMAIN);
  install_new_handler();
  atexit(at_exit_handler);
}
