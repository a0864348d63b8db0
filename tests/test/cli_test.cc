// The test program as users run it: exit status, standard error and
// standard output for every form of expression.
#include "support/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace {

using words = std::vector<std::string>;

// The full diagnostic line of the program started by its build path.
std::string diagnostic(const std::string &message, const char *program = test_program()) {
  // An empty message stands for no output at all, not for a bare program name. The result is
  // compared with the whole of standard error, so a second line or a missing newline fails a row
  // as well.
  return message.empty() ? "" : std::string(program) + ": " + message + "\n";
}

// One row of a table: the operands and what the program must make of them. Status 0 means true, 1
// false and 2 an expression that cannot be evaluated; in the tables here the rows with status 2
// are the ones that carry a message.
struct expression_case {
  const char *name;
  words args;
  int status;
  std::string message;  // the diagnostic without the program name; "" for none
};

// Runs each row in a process of its own under the same options. The checks are EXPECT, not ASSERT,
// so one failing row does not hide those after it, and SCOPED_TRACE adds the row's name to a
// failure. Standard output has to stay empty whatever the result.
void check_cases(const std::vector<expression_case> &cases, const run_options &options = {}) {
  for (const expression_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_program(test_program(), c.args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, diagnostic(c.message));
    EXPECT_EQ(r.out, "");
  }
}

// Up to four words, their number decides the form before their look does. A single word is a
// string test, so "-n" or "!" alone is true. With three words a binary operator in the middle
// comes first, which makes "! = !" a comparison of equal strings and not a negation. With four, "!
// a = b" negates a test of three words and "( -z '' )" wraps one of two. In "( x y )" the
// diagnostic names the last word of the whole command line, ")", and not "y".
TEST(test_cli_test, rules_by_argument_count) {
  check_cases({
      {"no operands", {}, 1, ""},
      {"empty word", {""}, 1, ""},
      {"option-like words are strings", {"--help"}, 0, ""},
      {"lone -n", {"-n"}, 0, ""},
      {"lone !", {"!"}, 0, ""},
      {"lone (", {"("}, 0, ""},
      {"lone -l", {"-l"}, 0, ""},
      {"lone -a", {"-a"}, 0, ""},
      {"lone -t is a string", {"-t"}, 0, ""},
      {"lone ]", {"]"}, 0, ""},
      {"! empty", {"!", ""}, 0, ""},
      {"! word", {"!", "x"}, 1, ""},
      {"two words, unary", {"-n", "x"}, 0, ""},
      {"( ) is no form", {"(", ")"}, 2, "missing argument after ')'"},
      {"a ] is no form", {"a", "]"}, 2, "missing argument after ']'"},
      {"! ! x", {"!", "!", "x"}, 0, ""},
      {"! = ! compares strings", {"!", "=", "!"}, 0, ""},
      {"( x )", {"(", "x", ")"}, 0, ""},
      {"( empty )", {"(", "", ")"}, 1, ""},
      {"three words with -a", {"a", "-a", ""}, 1, ""},
      {"three words with -o", {"", "-o", "b"}, 0, ""},
      {"three plain words", {"a", "b", "c"}, 2, "'b': binary operator expected"},
      {"-l needs four words", {"-l", "abc", "-eq"}, 2, "'abc': binary operator expected"},
      {"! before three words", {"!", "a", "=", "b"}, 0, ""},
      {"( two words )", {"(", "-z", "", ")"}, 0, ""},
      {"( x y ) fails inside", {"(", "x", "y", ")"}, 2, "missing argument after ')'"},
      {"four words to the grammar", {"x", "-a", "!", ""}, 0, ""},
      {"five plain words", {"a", "b", "c", "d", "e"}, 2, "extra argument 'b'"},
      {"stray bracket", {"1", "=", "1", "]"}, 2, "extra argument ']'"},
      {"-- is an operand", {"--", "=", "--"}, 0, ""},
  });
}

// Here "!" binds tightest, then -a, then -o. "x -o y -a ''" is true as x or (y and false); read
// from left to right it would be false. "! ( a = b ) -o c" negates the group alone. Errors win
// over results: "x -o 1a -eq 1" ends with 2 although x already settles the -o, so the right-hand
// side has to be checked too. Where two terms are wrong, as in "-Q x -a 1a -eq 1", the first is
// the one reported.
TEST(test_cli_test, general_grammar) {
  check_cases({
      {"-a binds tighter than -o", {"x", "-a", "y", "-o", "z"}, 0, ""},
      {"-o then -a", {"x", "-o", "y", "-a", ""}, 0, ""},
      {"false or false", {"", "-o", "", "-o", ""}, 1, ""},
      {"and with one false", {"x", "-a", "", "-a", "y"}, 1, ""},
      {"negated group", {"!", "(", "a", "=", "b", ")", "-o", "c"}, 0, ""},
      {"negated group and", {"!", "(", "a", "=", "a", ")", "-a", "c"}, 1, ""},
      {"long group", {"(", "a", "-a", "b", "-a", "c", ")"}, 0, ""},
      {"long group false", {"(", "a", "-a", "", "-a", "c", ")"}, 1, ""},
      {"nested groups", {"(", "(", "x", "-a", "y", ")", ")", "-a", "z"}, 0, ""},
      {"!! in a term", {"!", "!", "-n", "x", "-a", "y"}, 0, ""},
      {"unclosed group", {"(", "x", "-a", "y"}, 2, "')' expected"},
      {"group closed early", {"(", "x", ")", ")", ")"}, 2, "extra argument ')'"},
      {"another word instead of )",
       {"(", "a", "b", "c", "d", "e", ")"},
       2,
       "')' expected, found 'b'"},
      {"trailing -a", {"x", "-a", "y", "-a"}, 2, "missing argument after '-a'"},
      {"trailing -o", {"x", "-a", "y", "-o"}, 2, "missing argument after '-o'"},
      {"trailing !", {"x", "-a", "y", "-a", "!"}, 2, "missing argument after '!'"},
      {"trailing (", {"x", "-a", "y", "-a", "("}, 2, "missing argument after '('"},
      {"missing unary operand", {"x", "-a", "-n"}, 2, "missing argument after '-n'"},
      {"-a is no unary test", {"!", "-a", "x"}, 2, "'-a': unary operator expected"},
      {"-o is no unary test", {"x", "-a", "-o"}, 2, "'-o': unary operator expected"},
      {"first error wins", {"-Q", "x", "-a", "1a", "-eq", "1"}, 2, "'-Q': unary operator expected"},
      {"later terms still checked", {"x", "-o", "1a", "-eq", "1"}, 2, "invalid integer '1a'"},
  });
}

// Integers may carry a sign and blanks around them and have no upper limit: twenty nines do not
// fit in 64 bits and still compare greater than 1. An empty word, or a second number after a
// blank, is an error, and the left operand is checked before the right. "-l abc" stands for 3
// beside an integer operator, is skipped by "=", and is refused by -nt, -ot and -ef. For -t a
// number beyond int is simply no terminal: 2147483648 gives 1, not an error.
TEST(test_cli_test, string_and_integer_primaries) {
  check_cases({
      {"-z empty", {"-z", ""}, 0, ""},
      {"-z word", {"-z", "x"}, 1, ""},
      {"-n empty", {"-n", ""}, 1, ""},
      {"unknown unary", {"-Q", "x"}, 2, "'-Q': unary operator expected"},
      {"=", {"a", "=", "a"}, 0, ""},
      {"== differs", {"a", "==", "b"}, 1, ""},
      {"!=", {"a", "!=", "b"}, 0, ""},
      {"!= of a greater left", {"b", "!=", "a"}, 0, ""},
      {"!= of equal words", {"a", "!=", "a"}, 1, ""},
      {"= of a greater left", {"b", "=", "a"}, 1, ""},
      {"== of equal words", {"a", "==", "a"}, 0, ""},
      {"-l skipped by =", {"-l", "abc", "=", "abc"}, 0, ""},
      {"right -l skipped by =", {"abc", "=", "-l", "abc"}, 0, ""},
      {"blanks and signs", {" 12 ", "-eq", "+12"}, 0, ""},
      {"negative zero", {"-0", "-eq", "0"}, 0, ""},
      {"twenty nines", {"99999999999999999999", "-gt", "1"}, 0, ""},
      {"-ne", {"1", "-ne", "2"}, 0, ""},
      {"-ne of a greater left", {"2", "-ne", "1"}, 0, ""},
      {"-lt false", {"2", "-lt", "2"}, 1, ""},
      {"-le", {"2", "-le", "2"}, 0, ""},
      {"-gt negatives", {"-9", "-gt", "-10"}, 0, ""},
      {"-ge false", {"-11", "-ge", "-10"}, 1, ""},
      {"left length", {"-l", "abc", "-eq", "3"}, 0, ""},
      {"right length", {"3", "-eq", "-l", "abc"}, 0, ""},
      {"both lengths", {"-l", "abc", "-lt", "-l", "abcd"}, 0, ""},
      {"length of empty", {"-l", "", "-eq", "0"}, 0, ""},
      {"invalid left", {"1a", "-eq", "1"}, 2, "invalid integer '1a'"},
      {"left validated first", {"x", "-eq", "y"}, 2, "invalid integer 'x'"},
      {"invalid right", {"1", "-eq", "1 2"}, 2, "invalid integer '1 2'"},
      {"empty integer", {"", "-eq", "0"}, 2, "invalid integer ''"},
      {"-nt with -l", {"-l", "a", "-nt", "b"}, 2, "-nt does not accept -l"},
      {"-ot with right -l", {"a", "-ot", "-l", "b"}, 2, "-ot does not accept -l"},
      {"-ef with -l", {"-l", "a", "-ef", "b"}, 2, "-ef does not accept -l"},
      {"-t of a non-integer", {"-t", "x"}, 2, "invalid integer 'x'"},
      {"-t negative", {"-t", "-1"}, 1, ""},
      {"-t eleven digits", {"-t", "12345678901"}, 1, ""},
      {"-t beyond int", {"-t", "2147483648"}, 1, ""},
      {"-t overflowing", {"-t", "999999999999999999999999"}, 1, ""},
      {"-t of a pipe", {"-t", "1"}, 1, ""},
  });
}

// Standard input is tried in three states: a terminal, closed, and open on something that is no
// terminal. The operand of -t is read as an integer, so " +0 " and "-0" both mean descriptor 0.
TEST(test_cli_test, terminal_descriptors) {
  run_options terminal_in;
  terminal_in.in = stream_setup::terminal;
  check_cases({{"-t 0 on a terminal", {"-t", "0"}, 0, ""},
               {"blanks and sign", {"-t", " +0 "}, 0, ""},
               {"negative zero", {"-t", "-0"}, 0, ""},
               {"stdout is a pipe", {"-t", "1"}, 1, ""}},
              terminal_in);
  run_options closed_in;
  closed_in.in = stream_setup::closed;
  check_cases({{"-t 0 closed", {"-t", "0"}, 1, ""}}, closed_in);
  // No options are passed, so standard input is captured, which run_program sets up as /dev/null.
  check_cases({{"-t 0 on /dev/null", {"-t", "0"}, 1, ""}});
}

// The marks around a quoted word follow the locale's character set. With curly marks the
// apostrophe in "it's" can stand as it is.
TEST(test_cli_test, quotes_in_utf8_locale) {
  run_options utf8;
  utf8.env = environment("C.UTF-8");
  check_cases(
      {
          {"extra argument", {"a", "b", "c", "d", "e"}, 2, "extra argument \u2018b\u2019"},
          {"two values",
           {"(", "a", "b", "c", "d", "e", ")"},
           2,
           "\u2018)\u2019 expected, found \u2018b\u2019"},
          {"apostrophe kept", {"it's", "-eq", "1"}, 2, "invalid integer \u2018it's\u2019"},
      },
      utf8);
  // These rows run under the default LC_ALL=C, where the apostrophe is the quoting mark itself:
  // "it's" has to come out with a backslash before its apostrophe, and a newline as a backslash
  // and an n, which keeps the diagnostic on one line.
  check_cases({{"apostrophe escaped", {"it's", "-eq", "1"}, 2, "invalid integer 'it\\'s'"},
               {"newline escaped", {"-t", "a\nb"}, 2, "invalid integer 'a\\nb'"}});
}

// The state of standard output must not change the answer, as the program has nothing to print
// there. Without standard error the diagnostic is lost, but the status still has to tell that the
// expression was wrong.
TEST(test_cli_test, standard_streams) {
  run_options closed_out;
  closed_out.out = stream_setup::closed;
  run_result r = run_program(test_program(), {"x"}, closed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  run_options full_out;
  full_out.out = stream_setup::file;
  // Every write to this device fails for lack of space. The empty operand must still give a plain
  // false, 1, and not the 2 of an error.
  full_out.out_path = "/dev/full";
  r = run_program(test_program(), {""}, full_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");

  run_options closed_err;
  closed_err.err = stream_setup::closed;
  r = run_program(test_program(), {"a", "b", "c"}, closed_err);
  EXPECT_EQ(r.status, 2);
  // A status of 2 already excludes a signal, since run_program reports -1 then; this line shows
  // which signal it was if the program did crash.
  EXPECT_EQ(r.signal, 0);
}

// A tree with one file of every kind the unary tests tell apart.
struct file_tree_test : testing::Test {
  // The test framework makes a new fixture object for every test, so each one gets its own tree,
  // removed when the object goes.
  temp_dir dir;
  run_options in_dir;

  void SetUp() override {
    // The program starts inside the tree, so the rows can use short relative names.
    in_dir.cwd = dir.path;
    write_file(dir / "file", "data");
    write_file(dir / "empty", "");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    // The target of a link is resolved from the directory that holds the link, so it works from
    // any working directory. "nowhere", two lines on, is never created, which leaves that link
    // dangling.
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("dir", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // bind is what creates the socket file. The file stays after the descriptor is closed, so
    // nothing has to listen while the tests run.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = dir / "socket";
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating null,
    // which the zeroed structure already holds; a long TMPDIR stops the test here instead of
    // giving a cut name.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(s);
    write_file(dir / "setuid", "");
    ASSERT_EQ(chmod((dir / "setuid").c_str(), 04755), 0);
    write_file(dir / "setgid", "");
    ASSERT_EQ(chmod((dir / "setgid").c_str(), 02755), 0);
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0755), 0);
    // chmod ignores the umask; under 022 a mode of 01777 given to mkdir would lose write
    // permission for group and others.
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    // A second name for the same inode, while "copy" has equal contents in an inode of its own.
    // Between them the -ef rows tell identity from equality.
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "hardlink").c_str()), 0);
    write_file(dir / "copy", "data");
  }

  // Sets the access and modification times of a file.
  void set_times(const std::string &name, timespec access, timespec modification) {
    // The order is fixed by utimensat: access time first, modification time second.
    timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
};

// Only -h and -L look at a link itself; the others follow it, so "dangling" passes -h and fails
// -e. A path that cannot be resolved is false and not an error: "missing" gives 1, as does
// "file/", whose slash demands a directory. "missing -ef missing" is false as well, although both
// names are the same, because there is no file to compare.
TEST_F(file_tree_test, file_types_and_modes) {
  check_cases(
      {
          {"-e file", {"-e", "file"}, 0, ""},
          {"-e missing", {"-e", "missing"}, 1, ""},
          {"-e dangling link", {"-e", "dangling"}, 1, ""},
          {"-h dangling link", {"-h", "dangling"}, 0, ""},
          {"-L link", {"-L", "link"}, 0, ""},
          {"-h file", {"-h", "file"}, 1, ""},
          {"-f file", {"-f", "file"}, 0, ""},
          {"-f through link", {"-f", "link"}, 0, ""},
          {"-f dir", {"-f", "dir"}, 1, ""},
          {"-d dir", {"-d", "dir"}, 0, ""},
          {"-d through link", {"-d", "dirlink"}, 0, ""},
          {"-d file", {"-d", "file"}, 1, ""},
          {"-d with a file as directory", {"-d", "file/"}, 1, ""},
          {"-p fifo", {"-p", "fifo"}, 0, ""},
          {"-p file", {"-p", "file"}, 1, ""},
          {"-S socket", {"-S", "socket"}, 0, ""},
          {"-S fifo", {"-S", "fifo"}, 1, ""},
          {"-c /dev/null", {"-c", "/dev/null"}, 0, ""},
          {"-c file", {"-c", "file"}, 1, ""},
          {"-b /dev/null", {"-b", "/dev/null"}, 1, ""},
          {"-s file", {"-s", "file"}, 0, ""},
          {"-s empty", {"-s", "empty"}, 1, ""},
          {"-s missing", {"-s", "missing"}, 1, ""},
          {"-u setuid", {"-u", "setuid"}, 0, ""},
          {"-u setgid", {"-u", "setgid"}, 1, ""},
          {"-g setgid", {"-g", "setgid"}, 0, ""},
          {"-g file", {"-g", "file"}, 1, ""},
          {"-k sticky", {"-k", "sticky"}, 0, ""},
          {"-k dir", {"-k", "dir"}, 1, ""},
          {"-ef hard link", {"file", "-ef", "hardlink"}, 0, ""},
          {"-ef symbolic link", {"file", "-ef", "link"}, 0, ""},
          {"-ef copy", {"file", "-ef", "copy"}, 1, ""},
          {"-ef missing", {"missing", "-ef", "missing"}, 1, ""},
          {"in an expression", {"-d", "dir", "-a", "!", "-f", "dir", "-a", "-s", "file"}, 0, ""},
      },
      in_dir);
}

TEST_F(file_tree_test, block_device) {
  REQUIRE_ROOT();
  // Creating the node takes privilege but does not open the device, so no working device has to
  // stand behind these numbers.
  ASSERT_EQ(mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  check_cases({{"-b block", {"-b", "block"}, 0, ""}, {"-c block", {"-c", "block"}, 1, ""}}, in_dir);
}

// A missing file counts as older than one that exists, so "old -nt missing" and "missing -ot old"
// are true, and with both missing neither test is. -N compares a file's own two times:
// "read_after_write" was modified at 2000 and read at 3000, which makes it false.
TEST_F(file_tree_test, timestamps) {
  write_file(dir / "old", "");
  write_file(dir / "new", "");
  write_file(dir / "newer_by_a_nanosecond", "");
  write_file(dir / "read_after_write", "");
  // Times are set after the files are written, as writing stamps them with the present. Each pair
  // holds seconds and nanoseconds: "old" is modified at 1000 s and 400 ns, "newer_by_a_nanosecond"
  // at 1000 s and 401 ns, so a comparison of whole seconds would find them equal. The 400 ns also
  // put the modification of "old" after its access time, which -N has to notice.
  set_times("old", {1000, 0}, {1000, 400});
  set_times("new", {1000, 0}, {2000, 0});
  set_times("newer_by_a_nanosecond", {1000, 0}, {1000, 401});
  set_times("read_after_write", {3000, 0}, {2000, 0});
  check_cases(
      {
          {"-nt", {"new", "-nt", "old"}, 0, ""},
          {"-nt reversed", {"old", "-nt", "new"}, 1, ""},
          {"-nt by nanoseconds", {"newer_by_a_nanosecond", "-nt", "old"}, 0, ""},
          {"-ot by nanoseconds", {"old", "-ot", "newer_by_a_nanosecond"}, 0, ""},
          {"-nt same file", {"old", "-nt", "old"}, 1, ""},
          {"-nt missing right", {"old", "-nt", "missing"}, 0, ""},
          {"-nt missing left", {"missing", "-nt", "old"}, 1, ""},
          {"-nt both missing", {"missing", "-nt", "gone"}, 1, ""},
          {"-ot", {"old", "-ot", "new"}, 0, ""},
          {"-ot missing left", {"missing", "-ot", "old"}, 0, ""},
          {"-ot missing right", {"old", "-ot", "missing"}, 1, ""},
          {"-ot both missing", {"missing", "-ot", "gone"}, 1, ""},
          {"-N modified after read", {"-N", "new"}, 0, ""},
          {"-N by nanoseconds", {"-N", "old"}, 0, ""},
          {"-N read after write", {"-N", "read_after_write"}, 1, ""},
          {"-N missing", {"-N", "missing"}, 1, ""},
      },
      in_dir);
}

// Runs one case per row as the given user: "root" (the test itself),
// "nobody" (real and effective ids), or "setuid" (a set-user-ID copy of the
// program owned by nobody, started by root: real id root, effective nobody).
struct identity_case {
  const char *name;
  const char *who;
  words args;
  int status;
};

// The test creates its files as root and gives some to the other user, so the same operand gives
// different answers by identity. Root reads and writes whatever the mode bits say, but executes
// only where at least one x bit is set: "plain" with 0644 fails -x and "script" with 0700 passes.
// For root's files the other user has just the last digit of the mode.
TEST_F(file_tree_test, access_follows_effective_ids) {
  REQUIRE_ROOT();
  unprivileged_user nobody = unprivileged();
  write_file(dir / "private", "secret", 0600);
  write_file(dir / "readonly", "x", 0444);
  write_file(dir / "plain", "x", 0644);
  write_file(dir / "script", "x", 0700);
  write_file(dir / "theirs", "x", 0600);
  ASSERT_EQ(chown((dir / "theirs").c_str(), nobody.uid, nobody.gid), 0);
  // Mode 0700 keeps the other user from searching the directory, so -e on the file inside is false
  // for that user although the file exists.
  ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
  write_file(dir / "closed/inside", "x");

  std::string setuid_copy = dir / "setuid-test";
  write_file(setuid_copy, read_file(test_program()), 0755);
  // The owner has to change before the mode, because on Linux a change of owner clears the
  // set-user-ID bit of an executable, even when root makes it.
  ASSERT_EQ(chown(setuid_copy.c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_EQ(chmod(setuid_copy.c_str(), 04755), 0);
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
  // Not on a nosuid file system, and not with a runtime (such as a
  // sanitizer's) that refuses to run set-user-ID.
  run_options probe = in_dir;
  // The copy has a file name of its own, so the usual program path is passed as the first word.
  probe.argv0 = test_program();
  // Both conditions are needed. On a nosuid file system the kernel ignores the bit and the copy
  // runs as plain root: the trial would succeed and the rows would then give root's answers. The
  // trial run catches the cases where the copy does not start properly at all.
  bool setuid_works =
      (fs.f_flag & ST_NOSUID) == 0 && run_program(setuid_copy, {"x"}, probe).status == 0;
  if (!setuid_works) {
    RecordProperty("setuid_rows", "skipped: the copy cannot run set-user-ID here");
  }

  // In the set-user-ID rows real and effective ids disagree, so they show which one decides. "-r
  // private" must be false there: the real user, root, could read the file, and the effective one
  // cannot. "-r theirs" is true because its owner is the effective user.
  const identity_case cases[] = {
      {"root reads a private file", "root", {"-r", "private"}, 0},
      {"root writes a read-only file", "root", {"-w", "readonly"}, 0},
      {"root cannot execute without x bits", "root", {"-x", "plain"}, 1},
      {"root executes", "root", {"-x", "script"}, 0},
      {"root owns its file", "root", {"-O", "private"}, 0},
      {"root's group", "root", {"-G", "private"}, 0},
      {"root does not own theirs", "root", {"-O", "theirs"}, 1},
      {"nobody cannot read", "nobody", {"-r", "private"}, 1},
      {"nobody reads world-readable", "nobody", {"-r", "plain"}, 0},
      {"nobody cannot write", "nobody", {"-w", "plain"}, 1},
      {"nobody searches a directory", "nobody", {"-x", "dir"}, 0},
      {"nobody cannot search closed", "nobody", {"-x", "closed"}, 1},
      {"nobody cannot see inside", "nobody", {"-e", "closed/inside"}, 1},
      {"nobody owns theirs", "nobody", {"-O", "theirs"}, 0},
      {"nobody's group", "nobody", {"-G", "theirs"}, 0},
      {"nobody not in root's group", "nobody", {"-G", "plain"}, 1},
      {"effective id decides read", "setuid", {"-r", "private"}, 1},
      {"effective id decides write", "setuid", {"-w", "plain"}, 1},
      {"effective id decides execute", "setuid", {"-x", "script"}, 1},
      {"effective id reads its own", "setuid", {"-r", "theirs"}, 0},
      {"effective id owns", "setuid", {"-O", "theirs"}, 0},
      {"effective id does not own root's", "setuid", {"-O", "private"}, 1},
  };
  for (const identity_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_options options = in_dir;
    std::string program = test_program();
    if (std::string(c.who) == "nobody") {
      // run_program takes these ids on in the child alone. The rows for root keep the default of
      // -1, and so the ids of the test.
      options.uid = nobody.uid;
      options.gid = nobody.gid;
    } else if (std::string(c.who) == "setuid") {
      if (!setuid_works) {
        // Only the set-user-ID rows are passed over; those for the two plain identities count in
        // any case.
        continue;
      }
      program = setuid_copy;
      options.argv0 = test_program();
    }
    run_result r = run_program(program, c.args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
}

// The kernel's limit on one argument, its terminating null included.
constexpr size_t max_arg_strlen = 32 * 4096;

// The operands are 131071 characters long, which with the null fills the limit of 131072.
// "smaller" and "nines" differ in their last digit alone, so a comparison that stops early or
// converts to a fixed-width number cannot order them. The padded seven has 131070 zeros before its
// digit and must still equal "7".
TEST(test_cli_test, integers_as_long_as_one_argument) {
  std::string nines(max_arg_strlen - 1, '9');
  std::string smaller = nines;
  smaller.back() = '8';
  std::string padded_seven = std::string(max_arg_strlen - 2, '0') + "7";
  std::string negative = "-" + nines.substr(1);
  std::string letters(max_arg_strlen - 1, 'x');
  check_cases({
      {"equal", {nines, "-eq", nines}, 0, ""},
      {"last digit differs", {smaller, "-lt", nines}, 0, ""},
      {"last digit differs, -ge", {smaller, "-ge", nines}, 1, ""},
      {"leading zeros", {padded_seven, "-eq", "7"}, 0, ""},
      {"negative below short", {negative, "-lt", "-1"}, 0, ""},
      {"length of a long string", {"-l", letters, "-eq", std::to_string(letters.size())}, 0, ""},
  });
}

TEST(test_cli_test, long_expressions) {
  words conjunction;
  // 25000 pairs of "x -a" and the closing "x" make 50001 words.
  for (int i = 0; i < 25'000; i++) {
    conjunction.push_back("x");
    conjunction.push_back("-a");
  }
  conjunction.push_back("x");
  words with_false = conjunction;
  // Terms stand at even positions and operators at odd ones, so position 25000 is a term in the
  // middle of the chain.
  with_false[25'000] = "";
  words disjunction(50'001, "");
  // Every odd position becomes an operator, which leaves 25001 empty, false terms. Only the last
  // is then made true, so the answer depends on the far end of the expression.
  for (size_t i = 1; i < disjunction.size(); i += 2) {
    disjunction[i] = "-o";
  }
  disjunction.back() = "x";
  // An odd number of negations turns the true "x" into false, hence the status of 1; losing or
  // adding one would flip it.
  words negations(100'001, "!");
  negations.push_back("x");
  check_cases({
      {"50001 words of -a", conjunction, 0, ""},
      {"one false term", with_false, 1, ""},
      {"50001 words of -o", disjunction, 0, ""},
      {"100001 negations", negations, 1, ""},
  });
}

// The largest depth for which execve accepts the words build(depth), with
// the result of running it then.
template <typename Builder>
std::pair<int, run_result> run_deepest(Builder build) {
  // run_program reports a failed execve with status 127 and a line of its own. Both are required,
  // so that another failure is not taken for an argument list that is too long.
  auto rejected = [](const run_result &r) {
    return r.status == 127 && r.err.find("run_program: execve") != std::string::npos;
  };
  long budget = sysconf(_SC_ARG_MAX);
  int low = 1, high = static_cast<int>(budget / 4);  // every word costs more than 4 bytes
  run_result best = run_program(test_program(), build(low));
  // If not even one level is accepted there is nothing to search, and the depth of 0 makes the
  // caller's ASSERT_GT fail.
  if (rejected(best)) {
    return {0, best};
  }
  // Throughout the search low is a depth that was accepted, with its result in best, and high one
  // that is not, so the loop ends when they are neighbours. With a limit of 2097152 bytes high
  // starts at 524288, the first middle is 262144, and about 19 runs settle the depth.
  while (low + 1 < high) {
    int middle = low + (high - low) / 2;
    run_result r = run_program(test_program(), build(middle));
    if (rejected(r)) {
      high = middle;
    } else {
      low = middle;
      best = r;
    }
  }
  return {low, best};
}

// Puts depth copies of opening before inner and as many ")" after it, one for each copy however
// many words it has. A depth of 2 with the opening "( !" around "x" gives "( ! ( ! x ) )".
words group_around(int depth, const words &inner, const words &opening) {
  words w;
  for (int i = 0; i < depth; i++) {
    w.insert(w.end(), opening.begin(), opening.end());
  }
  w.insert(w.end(), inner.begin(), inner.end());
  w.insert(w.end(), depth, ")");
  return w;
}

// The depth reached depends on the system's limits, so the expected status is worked out from the
// depth that was found. Nesting this deep must neither exhaust the stack nor change the answer.
TEST(test_cli_test, deepest_nesting_the_kernel_accepts) {
  struct row {
    const char *name;
    words opening;
    words inner;
    bool negates;  // each level negates, so the parity of the depth decides
  };
  const row rows[] = {
      {"parentheses", {"("}, {"x", "-a", "y"}, false},
      {"parentheses, false inside", {"("}, {"x", "-a", ""}, false},
      {"negated groups", {"(", "!"}, {"x", "-a", "y"}, true},
      {"negations", {"!"}, {"x"}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    auto build = [&](int depth) {
      words w = group_around(depth, r.inner, r.opening);
      if (r.opening == words{"!"}) {
        // group_around has added one ")" for each level at the end; cutting off depth words leaves
        // the plain chain, "! ! ! x" for a depth of 3.
        w.resize(w.size() - depth);  // no ")" after "!"
      }
      return w;
    };
    auto [depth, result] = run_deepest(build);
    // A search that ended early would leave a shallow expression and prove little, so a minimum
    // depth is demanded first.
    ASSERT_GT(depth, 50'000);
    // The last word of inner tells its value in these rows: "x -a ''" is false, and the others end
    // in a word that is not empty.
    bool inner_true = r.inner.back() != "";
    // An even number of negations cancels out. At depth 3 a true inner part becomes false and the
    // status 1; at depth 4 it stays true and the status is 0. The rows of plain parentheses keep
    // the inner value at any depth.
    bool value = r.negates && depth % 2 == 1 ? !inner_true : inner_true;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, value ? 0 : 1) << "depth " << depth;
    EXPECT_EQ(result.err, "");
  }
}

// Runs program with args under rising address-space limits: from the lowest
// limit at which it can be loaded at all (found by bisection) upwards in
// steps of 48 KiB, until a run has the memory to finish (done), at most 32
// runs. Returns the runs that did not finish; runs that could not even be
// loaded are left out.
std::vector<run_result> runs_short_of_memory(const char *program, const words &args,
                                             const run_options &options,
                                             bool (*done)(const run_result &)) {
  // prlimit sets the limit, in bytes, and then executes the program in its own place, so status
  // and output are the program's. The "--" keeps prlimit from reading the words that follow as its
  // options.
  auto run_limited = [&](long limit) {
    words w = {"--as=" + std::to_string(limit), "--", program};
    w.insert(w.end(), args.begin(), args.end());
    return run_program("/usr/bin/prlimit", w, options);
  };
  // The dynamic loader ends with 127 when it cannot map the program.
  auto not_loaded = [](const run_result &r) { return r.status == 127; };
  const long step = 48 << 10;
  long low = 1 << 20, high = 32 << 20;
  // The search keeps low at a limit too small to load the program and high at one that is enough;
  // it takes for granted that 32 MiB suffice. Ten halvings bring the span of 31 MiB down to 48 KiB
  // or less.
  while (high - low > step) {
    long middle = (low + high) / 2;
    (not_loaded(run_limited(middle)) ? low : high) = middle;
  }
  std::vector<run_result> short_runs;
  for (int i = 0; i < 32; i++) {
    // The limits rise from the lowest that loads the program, so the first runs have hardly any
    // memory to spare; the last of the 32 adds 1488 KiB.
    run_result r = run_limited(high + i * step);
    // The first run that finishes ends the series, since a higher limit would only let the program
    // finish again.
    if (done(r)) {
      break;
    }
    if (!not_loaded(r)) {
      short_runs.push_back(r);
    }
  }
  return short_runs;
}

// Exhausted memory is reported with its fixed line and status 2 however
// little memory and stack are left: the parse of a deep expression runs out
// of memory under a range of address-space limits. The line is translated
// whenever the catalogue could be loaded at start-up (under the lowest limits
// it cannot, and the English text is the one to print).
TEST(test_cli_test, memory_exhausted_under_an_address_space_limit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "no prlimit";
  }
  words args = group_around(200'000, {"x", "-a", "x"}, {"("});
  // group_around has put 200000 closing words at the end. Without them 200003 words remain: the
  // opening ones and "x -a x".
  args.resize(args.size() - 200'000);  // no ")": the parse never gets that far
  struct row {
    const char *name;
    const char *program;
    std::vector<std::string> env;
    const char *translation;  // nullptr: none
  };
  const row rows[] = {
      {"untranslated", test_program(), {"LC_ALL=C.UTF-8"}, nullptr},
      {"translated",
       MELVANE_CATALOGUE_TEST_BIN,
       {"LC_ALL=C.UTF-8", "LANGUAGE=xx"},
       "xx-memory exhausted xx"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_options options;
    options.env = r.env;
    std::vector<run_result> results =
        runs_short_of_memory(r.program, args, options, [](const run_result &result) {
          // With enough memory the parser gets to the end of the words and misses the ")", which
          // is status 2 as well. The message, not the status, therefore tells a finished run from
          // one that ran out of memory.
          return result.status == 2 && result.err.find("expected") != std::string::npos;
        });
    // Without a minimum the checks below would pass on an empty list. Twelve runs cover limits
    // over a range of more than 500 KiB.
    EXPECT_GE(results.size(), 12u);
    size_t translated = 0;
    for (const run_result &result : results) {
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, 2);
      // In the translated row either text may appear, depending on whether the catalogue could be
      // loaded under that limit. Where no translation is given, each run has to print the English
      // line.
      if (r.translation && result.err == diagnostic(r.translation, r.program)) {
        translated++;
      } else {
        EXPECT_EQ(result.err, diagnostic("memory exhausted", r.program));
      }
    }
    if (r.translation) {
      // The English text alone would satisfy the loop above; this demands that the translation was
      // really used in some runs.
      EXPECT_GE(translated, 4u);
    }
  }
}

// LANGUAGE chooses the catalogue only while the locale is not C, so the row with LC_ALL=C stays
// English and keeps the plain apostrophes. A message without a translation stays English too, but
// with the quotation marks of the locale. In the reordered row the translation prints the second
// value before the first, which works only if values are matched by position and not by order of
// appearance.
TEST(test_cli_test, diagnostics_from_the_catalogue) {
  const char *program = MELVANE_CATALOGUE_TEST_BIN;
  struct row {
    const char *name;
    std::vector<std::string> env;
    words args;
    std::string message;
  };
  const row rows[] = {
      {"translated",
       {"LC_ALL=C.UTF-8", "LANGUAGE=xx"},
       {"a", "b", "c", "d", "e"},
       "xx-extra \u2018b\u2019 xx"},
      {"reordered values",
       {"LC_ALL=C.UTF-8", "LANGUAGE=xx"},
       {"(", "a", "b", "c", "d", "e", ")"},
       "xx-found \u2018b\u2019, wanted \u2018)\u2019 xx"},
      {"no values", {"LC_ALL=C.UTF-8", "LANGUAGE=xx"}, {"-l", "a", "-nt", "b"}, "xx -nt and -l xx"},
      {"untranslated message",
       {"LC_ALL=C.UTF-8", "LANGUAGE=xx"},
       {"-Q", "x"},
       "\u2018-Q\u2019: unary operator expected"},
      {"C locale ignores LANGUAGE",
       {"LC_ALL=C", "LANGUAGE=xx"},
       {"a", "b", "c", "d", "e"},
       "extra argument 'b'"},
      {"no language chosen",
       {"LC_ALL=C.UTF-8"},
       {"a", "b", "c", "d", "e"},
       "extra argument \u2018b\u2019"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_options options;
    options.env = r.env;
    run_result result = run_program(program, r.args, options);
    // All rows hold expressions that cannot be evaluated, so the status is the same whatever the
    // language.
    EXPECT_EQ(result.status, 2);
    // The program is passed on because the line starts with the path of this build, not with that
    // of the default test program.
    EXPECT_EQ(result.err, diagnostic(r.message, program));
  }
}

}  // namespace
