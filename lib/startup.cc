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

// The categories that the diagnostics do not need, smallest first as the
// locale files usually are: the collation tables come last.
constexpr int other_categories[] = {
    LC_NUMERIC,   LC_MONETARY,    LC_PAPER,          LC_NAME, LC_ADDRESS,
    LC_TELEPHONE, LC_MEASUREMENT, LC_IDENTIFICATION, LC_TIME, LC_COLLATE,
};

}  // namespace

void start_program(const char *argv0, int failure_status, void (*at_exit_handler)()) {
  remember_program_name(argv0);
  failure_exit_status = failure_status;
  buffer_diagnostic_lines();
  if (!reserve_stack()) {
    die_out_of_memory();
  }
  // Short of memory, a locale may not fit whole: its collation tables
  // alone take megabytes. The two categories the diagnostics need come
  // first (the character set, without which translations are converted to
  // ASCII, and the messages), then the catalogues, loaded by preparing the
  // report of exhausted memory, and only then the others: all at once when
  // they fit (one call, which finds the two loaded already), else each on
  // its own. None of them takes the room of what the messages need, and
  // one that does not fit costs none of the others. So wherever a limit
  // lets the programs speak the user's language, every higher one does
  // too. In the C locale none of this makes a system call.
  if (setlocale(LC_CTYPE, "") != nullptr) {
    setlocale(LC_MESSAGES, "");
  }
  bindtextdomain(MELVANE_TEXT_DOMAIN, MELVANE_LOCALEDIR);
  textdomain(MELVANE_TEXT_DOMAIN);
  install_new_handler();
  if (setlocale(LC_ALL, "") == nullptr) {
    for (int category : other_categories) {
      setlocale(category, "");
    }
  }
  atexit(at_exit_handler);
}
