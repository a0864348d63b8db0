#include "options.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "backup.h"
#include "copy_options.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "help_version.h"
#include "melvane_config.h"
#include "mode_spec.h"
#include "quote.h"
#include "xstrtol.h"

namespace {

// This build has no security-labeling support: the labeling options are
// accepted and answered with warnings.
constexpr bool labeling_supported = false;

// Long options without a short name.
enum long_only_option {
  atomic_option = CHAR_MAX + 1,
  backup_option,
  debug_option,
  manifest_option,
  preserve_context_option,
  strip_program_option,
  help_option,
  version_option,
};

constexpr char short_options[] = "bcCsDdg:m:o:pt:TvS:Z";

constexpr struct option long_options[] = {
    {"atomic", no_argument, nullptr, atomic_option},
    {"backup", optional_argument, nullptr, backup_option},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"debug", no_argument, nullptr, debug_option},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"manifest", required_argument, nullptr, manifest_option},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, preserve_context_option},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, strip_program_option},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// An unsigned number of at most 32 bits, as the owner and group options
// accept it when no database entry has that name.
bool read_id_number(const char *text, uintmax_t *value) {
  return xstrtoumax(text, nullptr, 0, value, "") == conversion_ok && *value <= UINT32_MAX;
}

// The id that name stands for: the id field of the entry that find_entry
// finds under that name, else an unsigned number (see read_id_number).
// close_database ends the lookup's use of the database either way.
template <typename Entry, typename Id>
bool resolve_id(const char *name, Id *id, Entry *(*find_entry)(const char *), Id Entry::*id_field,
                void (*close_database)()) {
  bool ok = true;
  if (const Entry *entry = find_entry(name)) {
    *id = entry->*id_field;
  } else {
    uintmax_t value;
    ok = read_id_number(name, &value);
    if (ok) {
      *id = static_cast<Id>(value);
    }
  }
  close_database();
  return ok;
}

}  // namespace

void init_install_copy_options(copy_options *copy) {
  set_copy_defaults(copy);
  copy->backup_type = no_backups;
  copy->keep_times = false;
  copy->verbose = false;
  copy->debug = false;
  copy->created_destinations = nullptr;
  copy->fixed = install_fixed_settings;
}

parsed_options parse_install_options(int argc, char **argv, install_settings *settings,
                                     copy_options *copy) {
  parsed_options parsed;
  install_settings &s = *settings;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case atomic_option:
        s.atomic_replace = true;
        break;
      case backup_option:
        parsed.backups_requested = true;
        if (optarg != nullptr) {
          parsed.backup_control = optarg;
        }
        break;
      case 'b':
        parsed.backups_requested = true;
        break;
      case 'c':
        break;
      case 'C':
        s.compare_first = true;
        break;
      case 'd':
        s.directory_form = true;
        break;
      case 'D':
        parsed.make_leading = true;
        break;
      case debug_option:
        copy->verbose = true;
        copy->debug = true;
        break;
      case 'g':
        parsed.group_name = optarg;
        break;
      case 'm':
        parsed.mode_spec = optarg;
        break;
      case manifest_option:
        parsed.manifest_name = optarg;
        break;
      case 'o':
        parsed.owner_name = optarg;
        break;
      case 'p':
        copy->keep_times = true;
        break;
      case 's':
        s.do_strip = true;
        // A parent that ignores child-termination signals would make the
        // wait for the strip program fail.
        signal(SIGCHLD, SIG_DFL);
        break;
      case strip_program_option:
        s.strip_command = optarg;  // the argument lives as long as the run
        parsed.strip_program_given = true;
        break;
      case 'S':
        parsed.backups_requested = true;
        parsed.backup_suffix_arg = optarg;
        break;
      case 't':
        if (parsed.target_directory != nullptr) {
          error(EXIT_FAILURE, 0, _("multiple target directories specified"));
        }
        parsed.target_directory = optarg;
        break;
      case 'T':
        parsed.no_target_dir = true;
        break;
      case 'v':
        copy->verbose = true;
        break;
      case preserve_context_option:
        if (!labeling_supported) {
          error(0, 0,
                _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
        }
        break;
      case 'Z':
        if (!labeling_supported && optarg != nullptr) {
          error(0, 0, _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
        }
        break;
      case help_option:
        usage(EXIT_SUCCESS);
      case version_option: {
        const char *authors[] = {display_author_name(MELVANE_AUTHOR, MELVANE_AUTHOR), nullptr};
        print_version("install", MELVANE_PACKAGE_NAME, MELVANE_VERSION, authors);
        exit(EXIT_SUCCESS);
      }
      default:
        usage(EXIT_FAILURE);
    }
  }
  parsed.first_operand = optind;
  return parsed;
}

namespace {

// -d makes directories: nothing to strip, no target directory to copy into.
void check_directory_form(const parsed_options &parsed, const install_settings &s) {
  if (s.directory_form && s.do_strip) {
    error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
  }
  if (s.directory_form && parsed.target_directory != nullptr) {
    error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));
  }
}

// The backup method (-b, --backup) and the suffix (-S, else the environment).
void choose_backups(const parsed_options &parsed, copy_options *copy) {
  copy->backup_type = parsed.backups_requested
                          // TRANSLATORS: the setting that a bad --backup argument is
                          // named for, in "invalid argument %s for %s".
                          ? select_backup_type(_("backup type"), parsed.backup_control)
                          : no_backups;
  choose_backup_suffix(parsed.backup_suffix_arg);
}

// At least one operand with -d or -t, else a source and a destination.
void check_operand_count(const parsed_options &parsed, const install_settings &s, char **operands,
                         int count) {
  int minimum = (s.directory_form || parsed.target_directory != nullptr) ? 1 : 2;
  if (count >= minimum) {
    return;
  }
  if (count == 0) {
    error(0, 0, _("missing file operand"));
  } else {
    error(0, 0, _("missing destination file operand after %s"), quote_file(operands[0]));
  }
  usage(EXIT_FAILURE);
}

// The operating form and its target directory: -T allows no directory
// target and two operands at most, -t names the target, and otherwise a
// last operand that opens as a directory is the target (with more than two
// operands it has to be one).
install_plan choose_form(const parsed_options &parsed, const install_settings &s, char **operands,
                         int count) {
  install_plan plan;
  plan.make_leading = parsed.make_leading;
  plan.form = s.directory_form ? form_directories : form_single;
  if (parsed.no_target_dir) {
    if (parsed.target_directory != nullptr) {
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    }
    if (count > 2) {
      error(0, 0, _("extra operand %s"), quote_file(operands[2]));
      usage(EXIT_FAILURE);
    }
  } else if (parsed.target_directory != nullptr) {
    plan.form = form_target_dir;
    plan.target_dir_name = parsed.target_directory;
    plan.target_dir_fd = open_target_dir(parsed.target_directory);
    if (plan.target_dir_fd == -1 && !(parsed.make_leading && errno == ENOENT)) {
      error(EXIT_FAILURE, errno, _("failed to access %s"), quote_file(parsed.target_directory));
    }
  } else if (!s.directory_form) {
    const char *last = operands[count - 1];
    int fd = open_target_dir(last);
    if (fd != -1) {
      plan.form = form_into_dir;
      plan.target_dir_name = last;
      plan.target_dir_fd = fd;
      count--;
    } else if (count > 2) {
      error(EXIT_FAILURE, errno, _("target %s"), quote_file(last));
    }
  }
  plan.operands = operands;
  plan.operand_count = count;
  return plan;
}

// The modes of -m, applied to zero: one for files, one (with the bits it
// enforces) for the directories of -d.
void apply_mode_option(const char *mode_spec, install_settings *s) {
  if (mode_spec == nullptr) {
    return;
  }
  mode_steps steps(parse_mode_spec(mode_spec));
  if (steps == nullptr) {
    error(EXIT_FAILURE, 0, _("invalid mode %s"), quote_locale(mode_spec));
  }
  constexpr bool for_file = false;
  constexpr bool for_directory = true;
  s->file_mode = apply_mode_spec(0, for_file, 0, steps.get(), nullptr);
  s->new_dir_mode = apply_mode_spec(0, for_directory, 0, steps.get(), &s->new_dir_mode_mask);
}

// --strip-program without -s is ignored; -C excludes -p and -s, and does
// not compare files whose mode has special bits.
void check_strip_and_compare(const parsed_options &parsed, const install_settings &s,
                             const copy_options &copy) {
  if (parsed.strip_program_given && !s.do_strip) {
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));
  }
  if (s.compare_first && copy.keep_times) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s.compare_first && s.do_strip) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }
  if (s.compare_first && has_special_bits(s.file_mode)) {
    error(0, 0,
          _("the --compare (-C) option is ignored when you specify a mode with non-permission "
            "bits"));
  }
}

// The ids of -o and -g, owner first.
void resolve_owner_and_group(const parsed_options &parsed, install_settings *s) {
  if (parsed.owner_name != nullptr && !resolve_owner(parsed.owner_name, &s->target_uid)) {
    error(EXIT_FAILURE, 0, _("invalid user %s"), quote_file(parsed.owner_name));
  }
  if (parsed.group_name != nullptr && !resolve_group(parsed.group_name, &s->target_gid)) {
    error(EXIT_FAILURE, 0, _("invalid group %s"), quote_file(parsed.group_name));
  }
}

}  // namespace

install_plan settle_install_form(int argc, char **argv, const parsed_options &parsed,
                                 install_settings *settings, copy_options *copy) {
  char **operands = argv + parsed.first_operand;
  int count = argc - parsed.first_operand;
  check_directory_form(parsed, *settings);
  choose_backups(parsed, copy);
  check_operand_count(parsed, *settings, operands, count);
  install_plan plan = choose_form(parsed, *settings, operands, count);
  apply_mode_option(parsed.mode_spec, settings);
  check_strip_and_compare(parsed, *settings, *copy);
  resolve_owner_and_group(parsed, settings);
  // Before anything changes directory (-D does), and before the program
  // runs in a private directory: a relative name means the directory the
  // user started in.
  if (settings->do_strip) {
    settings->strip = resolve_strip_program(settings->strip_command);
  }
  return plan;
}

bool names_working_directory(const char *name) {
  const char *p = name;
  for (;;) {
    if (*p != '.') {
      return false;
    }
    p++;
    if (*p == '\0') {
      return true;
    }
    if (*p != '/') {
      return false;
    }
    while (*p == '/') {
      p++;
    }
    if (*p == '\0') {
      return true;
    }
  }
}

int open_target_dir(const char *name) {
  if (names_working_directory(name)) {
    return AT_FDCWD;
  }
  return openat_not_std(AT_FDCWD, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool resolve_owner(const char *name, uid_t *uid) {
  return resolve_id(name, uid, getpwnam, &passwd::pw_uid, endpwent);
}

bool resolve_group(const char *name, gid_t *gid) {
  return resolve_id(name, gid, getgrnam, &group::gr_gid, endgrent);
}
