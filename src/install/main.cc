// The entry of install: start-up, options, checks, then the work of the
// operating form.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "copy_options.h"
#include "created_set.h"
#include "directories.h"
#include "exit_streams.h"
#include "install_file.h"
#include "manifest.h"
#include "options.h"
#include "startup.h"

namespace {

int install_files(install_plan &plan, const install_settings &s, copy_options *copy) {
  switch (plan.form) {
    case form_directories: {
      return make_dir_operands(plan.operand_count, plan.operands, {&s, copy});
    }
    case form_single: {
      char *source = plan.operands[0];
      char *destination = plan.operands[1];
      return install_single(source, destination, copy, s, plan.make_leading) ? EXIT_SUCCESS
                                                                             : EXIT_FAILURE;
    }
    case form_into_dir:
    case form_target_dir:
      break;
  }
  create_destination_set(copy);
  bool ok = true;
  for (int i = 0; i < plan.operand_count; i++) {
    // With -D the first SOURCE makes a missing target directory; the later
    // ones go into the directory it made, or fail silently without one.
    bool may_create_target_dir = i == 0 && plan.make_leading;
    ok = install_into_dir(plan.operands[i], plan.target_dir_name, copy, s, may_create_target_dir,
                          &plan.target_dir_fd) &&
         ok;
  }
  free_file_set(copy->created_destinations);
  copy->created_destinations = nullptr;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char **argv) {
  start_program(argv[0], EXIT_FAILURE, finish_standard_streams);
  install_settings settings;
  copy_options copy;
  init_install_copy_options(&copy);
  // Every file and directory gets exactly the mode passed to its creation;
  // the manifest alone is created as the caller's mask says.
  mode_t caller_umask = umask(0);
  parsed_options parsed = parse_install_options(argc, argv, &settings, &copy);
  install_plan plan = settle_install_form(argc, argv, parsed, &settings, &copy);
  // Opened after every check, so that misuse creates nothing, and before
  // anything is installed.
  manifest record;
  if (parsed.manifest_name != nullptr) {
    start_manifest(&record, parsed.manifest_name, caller_umask);
    settings.record = &record;
  }
  int status = install_files(plan, settings, &copy);
  // Whatever the manifest lacks makes the run a failure.
  if (!finish_manifest(&record) || manifest_failed(&record)) {
    status = EXIT_FAILURE;
  }
  return status;
}
