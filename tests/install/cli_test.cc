// The command line of install: misuse messages and their order, warnings,
// option parsing conventions, the operating forms, owner and group, the help
// and version texts, and the standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_run.h"
#include "melvane_config.h"

namespace {

// Adds no state of its own. The tests lean on what install_sources sets up: a holding "alpha\n", b
// holding "beta\n" and an empty directory d. The names c, e and x start out absent, so finding one
// of them shows that install made it.
struct cli_test : install_sources {};

// One command line and the whole standard error it must give. Both tables that use it compare the
// text for equality, so a message that is repeated, missing or out of order fails the case. The
// expected status is no field, because each test has one status for its whole table.
struct misuse_case {
  const char *name;
  std::vector<std::string> args;
  // An empty string is an expectation too: the run must print no message.
  std::string err;
};

// Covers which mistake wins as well as the wording. Some cases hold two mistakes and expect the
// message of one: "-g 12x -o x9" must name the user though the bad group comes first, and "-m zz"
// alone must miss its operands before the mode is judged.
TEST_F(cli_test, misuse_is_reported_with_its_message_and_status_1) {
  // Appended just to the cases that expect the pointer to --help. A case without it demands that
  // the output ends with the message itself, so adding or dropping the hint in install has to be
  // matched here.
  const std::string hint = try_help;
  // The numeric limit is tried from both sides: 4294967296 is 2^32, one more than 32 bits hold,
  // and is refused here, while 4294967295 is accepted in owner_and_group_by_name_or_number.
  const misuse_case cases[] = {
      {"second -t",
       {"-t", "d", "-t", "d", "a"},
       "install: multiple target directories specified\n"},
      {"-d then -s",
       {"-d", "-s", "x"},
       "install: the strip option may not be used when installing a directory\n"},
      {"-s then -d",
       {"-s", "-d", "x"},
       "install: the strip option may not be used when installing a directory\n"},
      {"-d with -t, before the operand count",
       {"-d", "-t", "d"},
       "install: target directory not allowed when installing a directory\n"},
      {"no operand", {}, "install: missing file operand\n" + hint},
      {"-d without operand", {"-d"}, "install: missing file operand\n" + hint},
      {"-t without operand", {"-t", "d"}, "install: missing file operand\n" + hint},
      {"one operand", {"a"}, "install: missing destination file operand after 'a'\n" + hint},
      {"-t with -T",
       {"-t", "d", "-T", "a"},
       "install: cannot combine --target-directory (-t) and --no-target-directory (-T)\n"},
      {"-T with three operands", {"-T", "a", "b", "c"}, "install: extra operand 'c'\n" + hint},
      {"-t naming nothing",
       {"-t", "missing", "a"},
       "install: failed to access 'missing': No such file or directory\n"},
      {"-t naming a file", {"-t", "a", "b"}, "install: failed to access 'a': Not a directory\n"},
      {"last of three missing",
       {"a", "b", "missing"},
       "install: target 'missing': No such file or directory\n"},
      {"last of three a file", {"a", "b", "a"}, "install: target 'a': Not a directory\n"},
      {"invalid mode", {"-m", "u+z", "a", "b"}, "install: invalid mode 'u+z'\n"},
      {"mode checked after operands", {"-m", "zz"}, "install: missing file operand\n" + hint},
      {"-C with -p",
       {"-C", "-p", "a", "c"},
       "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n" + hint},
      {"-C with -s",
       {"-C", "-s", "a", "c"},
       "install: options --compare (-C) and --strip are mutually exclusive\n" + hint},
      {"user above 32 bits",
       {"-o", "4294967296", "a", "c"},
       "install: invalid user '4294967296'\n"},
      {"unknown user name",
       {"-o", "no such user", "a", "c"},
       "install: invalid user 'no such user'\n"},
      {"negative user", {"-o", "-1", "a", "c"}, "install: invalid user '-1'\n"},
      {"group with junk", {"-g", "12x", "a", "c"}, "install: invalid group '12x'\n"},
      {"group checked after user",
       {"-g", "12x", "-o", "x9", "a", "c"},
       "install: invalid user 'x9'\n"},
      {"unknown short option", {"-q", "a", "c"}, "install: invalid option -- 'q'\n" + hint},
      {"missing short argument",
       {"a", "c", "-m"},
       "install: option requires an argument -- 'm'\n" + hint},
      {"unknown long option",
       {"--bogus", "a", "c"},
       "install: unrecognized option '--bogus'\n" + hint},
      {"argument to a flag",
       {"--verbose=1", "a", "c"},
       "install: option '--verbose' doesn't allow an argument\n" + hint},
      {"missing long argument",
       {"a", "c", "--mode"},
       "install: option '--mode' requires an argument\n" + hint},
      {"ambiguous abbreviation",
       {"--s", "a", "c"},
       "install: option '--s' is ambiguous; possibilities: '--strip' '--strip-program' "
       "'--suffix'\n" +
           hint},
      {"error before --version",
       {"--bogus", "--version"},
       "install: unrecognized option '--bogus'\n" + hint},
      {"bad backup word",
       {"--backup=x", "a", "c"},
       "install: invalid argument 'x' for 'backup type'\n"
       "Valid arguments are:\n"
       "  - 'none', 'off'\n"
       "  - 'simple', 'never'\n"
       "  - 'existing', 'nil'\n"
       "  - 'numbered', 't'\n" +
           hint},
  };
  for (const misuse_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = install(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // c is the destination of the copying cases and x the directory of the -d cases, so their
    // absence shows that install gave up before creating anything under those names. It also keeps
    // the cases independent, since the loop does no cleaning up between them.
    EXPECT_FALSE(path_exists(at("c")));
    EXPECT_FALSE(path_exists(at("x")));
  }
}

// The counterpart of the misuse table: the same exact comparison of the messages, but the status
// must be 0 and the copy must be complete. The expected SELinux lines are those for a kernel
// without SELinux enabled.
TEST_F(cli_test, warnings_do_not_stop_the_installation) {
  const misuse_case cases[] = {
      {"--strip-program without -s",
       {"--strip-program=nothing", "a", "c"},
       "install: WARNING: ignoring --strip-program option as -s option was not specified\n"},
      {"-C with a set-user-id mode",
       {"-C", "-m", "4755", "a", "c"},
       "install: the --compare (-C) option is ignored when you specify a mode with non-permission "
       "bits\n"},
      {"--context with a value, once per occurrence",
       {"--context=x", "a", "--context=y", "c"},
       "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n"
       "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
      {"--preserve-context",
       {"--preserve-context", "a", "c"},
       "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
      {"-Z and --context alone are silent", {"-Z", "--context", "a", "c"}, ""},
      {"-c is ignored", {"-c", "a", "c"}, ""},
  };
  for (const misuse_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the c of the case before would satisfy the content check even if this run
    // copied nothing. In the first case there is no c yet, and the failing unlink does no harm.
    unlink(at("c").c_str());
    run_result r = install(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(at("c")), "alpha\n");
  }
}

// How the words of a command line are read: each case installs a or reports
// what it took for an operand.
TEST_F(cli_test, options_follow_the_long_option_conventions) {
  // A file whose name looks like an option. After "--" it serves as the source, and under
  // POSIXLY_CORRECT it is taken for the target. Because it exists, the second case ends in "Not a
  // directory" and not in "No such file or directory".
  write_file(at("-v"), "dash\n");
  struct parse_case {
    const char *name;
    std::vector<std::string> args;
    // Empty means that the environment run_options comes with is kept.
    std::vector<std::string> env;
    // err also decides the expected status: 0 when it is empty, 1 otherwise.
    std::string out, err;
    // The exact mode c must end up with, or 0 when the run must fail and leave no c.
    mode_t mode;
  };
  // The list takes the place of the whole environment, so it has to carry the locale and the
  // search path besides the variable under test. LC_ALL=C keeps the messages in the wording the
  // table expects.
  const std::vector<std::string> posix = {"LC_ALL=C", "PATH=/usr/bin:/bin", "POSIXLY_CORRECT=1"};
  // Each result shows how the words were split. In "-vm640" v takes no argument, so m follows and
  // takes the rest, giving 0640. In "--mo=u=rw,go=r" the name ends at the first "=", leaving
  // "u=rw,go=r", which is 0644. In "--backup simple a c" the word simple counts as an operand, so
  // there are three and c would have to be a directory.
  const parse_case cases[] = {
      {"abbreviated long option", {"--verb", "a", "c"}, {}, "'a' -> 'c'\n", "", 0755},
      {"option after the operands", {"a", "c", "-v"}, {}, "'a' -> 'c'\n", "", 0755},
      {"POSIXLY_CORRECT stops at the first operand",
       {"a", "c", "-v"},
       posix,
       "",
       "install: target '-v': Not a directory\n",
       0},
      {"-- ends the options", {"--", "-v", "c"}, {}, "", "", 0755},
      {"grouped short options with an attached argument",
       {"-vm640", "a", "c"},
       {},
       "'a' -> 'c'\n",
       "",
       0640},
      {"long argument as the next word", {"--mode", "600", "a", "c"}, {}, "", "", 0600},
      {"abbreviated long argument after =", {"--mo=u=rw,go=r", "a", "c"}, {}, "", "", 0644},
      {"optional argument only after =",
       {"--backup", "simple", "a", "c"},
       {},
       "",
       "install: target 'c': No such file or directory\n",
       0},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover c would break two expectations: the cases with mode 0 want it absent, and a
    // verbose run over an existing file prints a "removed" line before the arrow line.
    unlink(at("c").c_str());
    run_options o;
    if (!c.env.empty()) {
      o.env = c.env;
    }
    run_result r = install(c.args, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    if (c.mode != 0) {
      EXPECT_EQ(mode_of("c"), c.mode);
    } else {
      EXPECT_FALSE(path_exists(at("c")));
    }
  }
  // Guards the operand itself: it was read as a source and refused as a target, and neither may
  // change it.
  EXPECT_EQ(read_file(at("-v")), "dash\n");
}

// With umask 077 a file merely created with 0755 would end up as 0700. Seeing the full mode proves
// that install sets it explicitly after creation or shields itself from the umask.
TEST_F(cli_test, single_destination_gets_exact_mode_whatever_the_umask) {
  run_options o;
  o.umask = 077;
  run_result r = install({"a", "c"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("c")), "alpha\n");
  EXPECT_EQ(mode_of("c"), 0755u);

  // The clauses apply from left to right: a=rwx gives 0777, g-w 0757, o-w 0755 and +t 01755.
  // Starting with a=rwx makes the result independent of the mode the calculation begins with.
  r = install({"-m", "a=rwx,g-w,o-w,+t", "b", "e"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of("e"), 01755u);
}

// The runs build on each other in the same d, so their order matters: the "removed" lines of a
// later run are there because an earlier one left those files. The slashes of "d//" must shrink to
// one in the printed names.
TEST_F(cli_test, sources_go_into_a_directory_named_last_or_by_option) {
  run_result r = install({"-v", "a", "b", "d//"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> 'd/a'\n'b' -> 'd/b'\n");
  EXPECT_EQ(read_file(at("d/b")), "beta\n");

  // The source "./b" is printed as it was given, but only its last component goes into the
  // destination name, hence 'd/b'.
  r = install({"-v", "-m", "600", "-t", "d", "a", "./b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 'd/a'\n'a' -> 'd/a'\nremoved 'd/b'\n'./b' -> 'd/b'\n");
  EXPECT_EQ(mode_of("d/a"), 0600u);

  // A backup of each replaced file, named inside the target directory.
  r = install({"-v", "-b", "a", "d"});
  // A file that is moved to a backup is not reported as removed; the backup note at the end of the
  // line stands in for that.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> 'd/a' (backup: 'd/a~')\n");
  EXPECT_TRUE(path_exists(at("d/a~")));

  // A suffix alone asks for backups.
  r = install({"-S", ".old", "a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file replaced here is the copy of a from the run before, so the backup holds alpha as
  // well.
  EXPECT_EQ(read_file(at("d/a.old")), "alpha\n");

  // --debug implies the verbose lines and adds how the data was copied.
  r = install({"--debug", "b", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, which makes this a prefix test. What
  // follows "copy offload: " is left open, as it tells how the data was copied on the system at
  // hand.
  EXPECT_EQ(r.out.rfind("removed 'd/b'\n'b' -> 'd/b'\ncopy offload: ", 0), 0u) << r.out;
}

// The destination is the spelling as given, joined to the file name by a single slash. Trailing
// slashes collapse, so "./" gives "./a", but those inside stay: ".//./" gives ".//./a".
TEST_F(cli_test, working_directory_spellings_are_target_directories) {
  // A separate working directory keeps source and destination apart: installing a into "." where a
  // itself lives would name the same file twice.
  mkdir(at("sub").c_str(), 0755);
  const struct {
    const char *spelling, *destination;
  } cases[] = {{".", "./a"}, {"./", "./a"}, {"./.", "././a"}, {".//./", ".//./a"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spelling);
    // Keeps the verbose output to the one arrow line; an existing file would add a "removed" line.
    unlink(at("sub/a").c_str());
    run_options o;
    o.cwd = at("sub");
    run_result r = install({"-v", "../a", c.spelling}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'../a' -> '" + std::string(c.destination) + "'\n");
    EXPECT_EQ(read_file(at("sub/a")), "alpha\n");
  }
}

// The same operands without -T would put the file at d/a. With -T the name d itself is the
// destination, and a directory there must be refused.
TEST_F(cli_test, no_target_directory_treats_dest_as_a_file) {
  run_result r = install({"-T", "a", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot overwrite directory 'd' with non-directory\n");

  r = install({"-T", "a", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("c")), "alpha\n");
}

// The missing source stands in the middle on purpose. The copy of b shows that the loop goes on
// after the failure, and status 1 shows that a later success does not wipe the failure out.
TEST_F(cli_test, a_failing_source_does_not_stop_the_others) {
  run_result r = install({"a", "missing", "b", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat 'missing': No such file or directory\n");
  EXPECT_EQ(read_file(at("d/a")), "alpha\n");
  EXPECT_EQ(read_file(at("d/b")), "beta\n");
}

TEST_F(cli_test, owner_and_group_by_name_or_number) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  char hex_uid[32];
  // Built at run time from the real id, so the case holds whatever number the user has; 65534, for
  // example, becomes "0xfffe".
  snprintf(hex_uid, sizeof hex_uid, "0x%x", nobody.uid);
  struct owner_case {
    const char *name;
    std::vector<std::string> options;
    // The owner the file must have afterwards. Where a case does not ask for one, it is 0, the id
    // of the root user running the test; gid works likewise.
    uid_t uid;
    gid_t gid;
  };
  // 4294967295 is 2^32 - 1, the same bits as -1, which chown takes as "do not change". The c of
  // the case before is still there and belongs to nobody, yet 0 is expected: the result must not
  // inherit the owner of the file it replaces.
  const owner_case cases[] = {
      {"user by name", {"-o", "nobody"}, nobody.uid, 0},
      {"user in hexadecimal", {"-o", hex_uid}, nobody.uid, 0},
      {"group by number", {"-g", std::to_string(nobody.gid)}, 0, nobody.gid},
      {"both", {"--owner=nobody", "--group", std::to_string(nobody.gid)}, nobody.uid, nobody.gid},
      {"all ones leaves the owner", {"-o", "4294967295"}, 0, 0},
  };
  for (const owner_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-m", "4755", "a", "c"});
    run_result r = install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st = stat_path(at("c"));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    // The mode is set after the owner, so the set-user-id bit survives.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
  }
}

// Root is needed for the preparation, to hand d over and to start install under other ids. The
// runs themselves have the ids of nobody.
TEST_F(cli_test, an_unprivileged_user_installs_into_its_own_directory) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  // Without this the unprivileged run could not create its file in d.
  ASSERT_EQ(chown(at("d").c_str(), nobody.uid, nobody.gid), 0);
  run_options o;
  o.uid = nobody.uid;
  o.gid = nobody.gid;
  run_result r = install({"-m", "644", "a", "d/x"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = stat_path(at("d/x"));
  EXPECT_EQ(st.st_uid, nobody.uid);
  EXPECT_EQ(st.st_gid, nobody.gid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Asking for another owner is refused by the system; the file stays private.
  r = install({"-o", "0", "b", "d/y"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change ownership of 'd/y': Operation not permitted\n");
  // The default mode would be 0755. The refused owner change ends the work on this file before
  // that mode is applied, so it keeps the restricted mode it had while being built.
  EXPECT_EQ(mode_of("d/y"), 0600u);
}

// The comparison covers the whole text, so adding or rewording an option in install means changing
// the expected text here too.
TEST_F(cli_test, help_is_printed_in_full) {
  // The address must end in a slash, because "translations/" and "install" are appended to it
  // directly.
  const std::string home = MELVANE_HOME_PAGE;
  const std::string expected =
      "Usage: install [OPTION]... [-T] SOURCE DEST\n"
      "  or:  install [OPTION]... SOURCE... DIRECTORY\n"
      "  or:  install [OPTION]... -t DIRECTORY SOURCE...\n"
      "  or:  install [OPTION]... -d DIRECTORY...\n"
      "\n"
      "This install program copies files (often just compiled) into destination\n"
      "locations you choose.  If you want to download and install a ready-to-use\n"
      "package on a Oskel/Linux system, you should instead be using a package manager\n"
      "like yum(1) or apt-get(1).\n"
      "\n"
      "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
      "the existing DIRECTORY, while setting permission modes and owner/group.\n"
      "In the 4th form, create all components of the given DIRECTORY(ies).\n"
      "\n"
      "Mandatory arguments to long options are mandatory for short options too.\n"
      "      --atomic        build each file completely where no other user can\n"
      "                        reach it (unnamed, or in a private directory), then\n"
      "                        rename it over the destination in one step\n"
      "      --backup[=CONTROL]  make a backup of each existing destination file\n"
      "  -b                  like --backup but does not accept an argument\n"
      "  -c                  (ignored)\n"
      "  -C, --compare       compare content of source and destination files, and\n"
      "                        if no change to content, ownership, and permissions,\n"
      "                        do not modify the destination at all\n"
      "  -d, --directory     treat all arguments as directory names; create all\n"
      "                        components of the specified directories\n"
      "  -D                  create all leading components of DEST except the last,\n"
      "                        or all components of --target-directory,\n"
      "                        then copy SOURCE to DEST\n"
      "      --debug         explain how a file is copied.  Implies -v\n"
      "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
      "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
      "  -o, --owner=OWNER   set ownership (super-user only)\n"
      "      --manifest=FILE  append to FILE a line for every file installed,\n"
      "                        directory made and backup made\n"
      "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
      "                        to corresponding destination files\n"
      "  -s, --strip         strip symbol tables\n"
      "      --strip-program=PROGRAM  program used to strip binaries\n"
      "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
      "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
      "  -T, --no-target-directory  treat DEST as a normal file\n"
      "  -v, --verbose       print the name of each created file or directory\n"
      "      --preserve-context  preserve SELinux security context\n"
      "  -Z                      set SELinux security context of destination\n"
      "                            file and each created directory to default type\n"
      "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
      "                            SELinux or SMACK security context to CTX\n"
      "      --help        display this help and exit\n"
      "      --version     output version information and exit\n"
      "\n"
      "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
      "The version control method may be selected via the --backup option or through\n"
      "the VERSION_CONTROL environment variable.  Here are the values:\n"
      "\n"
      "  none, off       never make backups (even if --backup is given)\n"
      "  numbered, t     make numbered backups\n"
      "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
      "  simple, never   always make simple backups\n"
      "\n"
      "Oskel melvane online help: <" +
      home + ">\nReport any translation bugs to <" + home +
      "translations/>\n"
      "Full documentation <" +
      home +
      "install>\n"
      "or available locally via: info '(melvane) install invocation'\n";
  // Options after --help are not looked at.
  run_result r = install({"--help", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  // The usage lines name the program as it was started.
  run_options o;
  o.argv0 = "./inst";
  // "--he" also shows that a unique abbreviation is enough for --help.
  r = install({"--he"}, o);
  // 42 is the length of the expected line without its newline, so the comparison stops right after
  // DEST.
  EXPECT_EQ(r.out.substr(0, 42), "Usage: ./inst [OPTION]... [-T] SOURCE DEST");
}

// Options act in the order they are read: --version prints and ends the run before --bogus is
// seen, while the misuse table has the reverse order, which fails.
TEST_F(cli_test, version_is_printed_when_met) {
  run_result r = install({"--version", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Takes the first line with its newline. If the output had no newline, npos + 1 would wrap to 0
  // and leave an empty string, so the comparison fails as it should.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "install (" MELVANE_PACKAGE_NAME ") " MELVANE_VERSION "\n");
  EXPECT_NE(r.out.find("\n\nWritten by " MELVANE_AUTHOR ".\n"), std::string::npos) << r.out;
}

// The files count as installed even when the report about them is lost; just the exit status and a
// final message tell of the lost output.
TEST_F(cli_test, lost_verbose_output_turns_the_status_into_failure) {
  run_options full;
  full.out = stream_setup::file;
  // Writing to this device fails with "No space left on device", which stands in for a full disk.
  full.out_path = "/dev/full";
  run_result r = install({"-v", "a", "c"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  EXPECT_EQ(read_file(at("c")), "alpha\n");

  // With standard output closed the new files never take descriptor 1, so
  // the verbose lines cannot end up inside them.
  run_options closed;
  closed.out = stream_setup::closed;
  // A newly opened file gets the lowest free number. With 0 closed as well, a source could land on
  // 0 and the new file on 1 unless install guards those numbers, so this is the arrangement that
  // puts the guard to the test.
  closed.in = stream_setup::closed;
  r = install({"-v", "a", "b", "d"}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: Bad file descriptor\n");
  // Equality matters here: a verbose line written into the new file would show up as extra text.
  EXPECT_EQ(read_file(at("d/a")), "alpha\n");
  EXPECT_EQ(read_file(at("d/b")), "beta\n");

  // Nothing written, nothing lost.
  r = install({"b", "e"}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(cli_test, closed_standard_descriptors_stay_closed_while_installing) {
  // The strip program runs while install holds the target directory open; it
  // lists the descriptors of its parent.
  std::string probe = write_script("probe", "ls /proc/$PPID/fd > '" + at("d/a.fds") + "'\n");
  // A flag that is true means that install is started with that stream closed.
  struct closed_case {
    const char *name;
    bool in, out, err;
  };
  const closed_case cases[] = {
      {"input and output", true, true, false},
      {"error alone", false, false, true},
      {"all three", true, true, true},
  };
  for (const closed_case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(at("d/a").c_str());
    run_options o;
    if (c.in) {
      o.in = stream_setup::closed;
    }
    if (c.out) {
      o.out = stream_setup::closed;
    }
    if (c.err) {
      o.err = stream_setup::closed;
    }
    // The probe takes the place of strip and leaves its argument untouched. Its parent is install,
    // so $PPID leads to the descriptors of the process under test.
    run_result r = install({"-s", "--strip-program=" + probe, "a", "d"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline put in front lets the first entry be matched like the others. Searching for
    // "\n1\n" then finds a line that is exactly 1 and not 10 or 11.
    std::string fds = "\n" + read_file(at("d/a.fds"));
    // Indexed by descriptor number, so the order must stay input, output, error for 0, 1 and 2.
    const bool closed[] = {c.in, c.out, c.err};
    for (int fd = 0; fd <= 2; fd++) {
      // Looks just at the streams the case closed; the list says nothing here about those that
      // were left open.
      if (closed[fd]) {
        EXPECT_EQ(fds.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << fds;
      }
    }
  }
}

}  // namespace
