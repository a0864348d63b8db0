// Feeds arbitrary texts to the mode string compiler. Every accepted
// mode string is applied to a few starting modes, files and directories,
// under a few umasks; the results must stay within the 12 permission bits and
// only affected bits may change.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mode_spec.h"

namespace {

constexpr mode_t start_modes[] = {0, 0644, 0755, 02755, 06711, 07777, S_IFDIR | 01777};
constexpr mode_t umasks[] = {0, 022, 077, 07777};

void check_steps(const mode_step *steps) {
  for (const mode_step *step = steps; step->kind != step_end; ++step) {
    if (step->kind != step_plain && step->kind != step_x_if_exec && step->kind != step_copy) {
      abort();
    }
    if (step->op != '+' && step->op != '-' && step->op != '=') {
      abort();
    }
    if ((step->who_bits | step->perm_bits | step->named_bits) & ~mode_t{07777}) {
      abort();
    }
  }
}

bool all_octal_digits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("01234567") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  mode_step *steps = parse_mode_spec(text.c_str());
  if (!steps) {
    return 0;
  }
  check_steps(steps);

  for (mode_t start : start_modes) {
    for (bool is_directory : {false, true}) {
      for (mode_t umask_bits : umasks) {
        mode_t affected = 0;
        mode_t mode = apply_mode_spec(start, is_directory, umask_bits, steps, &affected);
        if ((mode | affected) & ~mode_t{07777}) {
          abort();
        }
        if ((mode ^ (start & 07777)) & ~affected) {
          abort();
        }
        if (mode != apply_mode_spec(start, is_directory, umask_bits, steps, nullptr)) {
          abort();
        }
      }
    }
  }
  // A number given whole is the file mode that results from any start.
  if (all_octal_digits(text.c_str()) &&
      apply_mode_spec(0777, false, 022, steps, nullptr) != strtoul(text.c_str(), nullptr, 8)) {
    abort();
  }
  free(steps);
  return 0;
}
