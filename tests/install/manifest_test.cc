// The manifest of install (--manifest=FILE): the escaped form of names, the
// entries each operating form writes and their order, the shell reader and
// uninstall the manual shows, concurrent runs on one FILE, failures before
// and after installing, and a FILE that is planted, shared or full.
#include "manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "install_run.h"
#include "processes.h"
#include "support/held_window.h"

namespace {

// Every occurrence of from in text replaced by to.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: an empty one matches at every
  // position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The blocks of text between each begin and the next end in text, from
// position start on, up to stop.
std::vector<std::string> blocks_between(const std::string &text, const std::string &begin,
                                        const std::string &end, size_t start, size_t stop) {
  std::vector<std::string> blocks;
  // The largest size_t is npos, so the one comparison with stop also ends the loop when no further
  // begin is found, even where stop is npos itself.
  for (size_t at = text.find(begin, start); at < stop; at = text.find(begin, at)) {
    size_t body = at + begin.size();
    // Moving on to the end marker makes the next search start behind this block. Without an end
    // marker the block takes the rest of the text, and the search from npos finds nothing more.
    at = text.find(end, body);
    blocks.push_back(text.substr(body, at - body));
  }
  return blocks;
}

// The shell examples of the manual page's manifest section as its reader
// sees them: the reader loop, then the uninstall. Both run with the
// manifest's name in $manifest.
std::vector<std::string> man_page_examples() {
  // The examples are read from the manual's source, so the tests run what the manual prints and
  // not a copy of it. If the section heading is gone, the search starts at npos and yields no
  // blocks, which the count checked in show_the_same_shell_examples reports. The section's end is
  // not looked for: an example in a later section would be counted too.
  const std::string page = read_file(MELVANE_SOURCE_DIR "/man/melvane-install.1");
  std::vector<std::string> blocks =
      blocks_between(page, ".EX\n", ".EE\n", page.find(".SH MANIFEST"), page.npos);
  for (std::string &block : blocks) {
    // The escape for a backslash is undone last. Undone first, the source text \e- would become \-
    // and then lose its backslash to the replacement of \-, although it prints as a backslash and
    // a dash.
    block = replace_all(replace_all(replace_all(block, "\\-", "-"), "\\(aq", "'"), "\\e", "\\");
  }
  return blocks;
}

// The same from the Texinfo manual's node.
std::vector<std::string> texinfo_examples() {
  const std::string manual = read_file(MELVANE_SOURCE_DIR "/doc/melvane.texi");
  // The search for the closing @node starts one character further on, so that it does not find
  // this node's own line. In the last node it gives npos, and the blocks run to the end of the
  // manual.
  size_t node = manual.find("@node Manifest\n");
  std::vector<std::string> blocks =
      blocks_between(manual, "@example\n", "@end example\n", node, manual.find("@node", node + 1));
  for (std::string &block : blocks) {
    // The doubled at sign comes last for the same reason as \e above: @@{ prints as @{, and
    // undoing @@ first would leave a @{ that the next replacement turns into a lone brace.
    block = replace_all(replace_all(replace_all(block, "@{", "{"), "@}", "}"), "@@", "@");
  }
  return blocks;
}

// The shells the reader is tried with: the system's sh and, when present,
// bash.
std::vector<std::string> shells() {
  std::vector<std::string> found = {"/bin/sh"};
  if (access("/bin/bash", X_OK) == 0) {
    found.push_back("/bin/bash");
  }
  return found;
}

// Resolves symbolic links in path, because the manifest names the run's directory by its real
// path. A path that cannot be resolved is returned as it was given.
std::string real_path(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// One expected line of the manifest, with the name in plain form. The kind is the line's first
// word: file, dir or backup.
struct expected_entry {
  const char *kind;
  std::string name;  // relative to the run's directory unless absolute
};

// The manifest text that entries make for a run in root.
std::string entries_text(const std::string &root, const std::vector<expected_entry> &entries) {
  std::string text;
  for (const expected_entry &e : entries) {
    text += e.kind;
    text += ' ';
    // The name must not be empty, as its first character is looked at. In a run in /r the entry
    // {"dir", "n1"} becomes the line "dir /r/n1", and "./d/../c" becomes /r/./d/../c, joined
    // without being tidied up. The escaping is done by the function under test, so what it
    // produces is pinned by the manifest_names_test cases and not here.
    std::string name = e.name[0] == '/' ? e.name : root + "/" + e.name;
    append_escaped_name(&text, name);
    text += '\n';
  }
  return text;
}

// Adds to the sources a, b and d the two things most cases compare with: the resolved name of the
// run's directory, and the text of the manifest m in it.
struct manifest_test : install_sources {
  std::string root;  // the run's directory as install names it
  void SetUp() override {
    // The base comes first because overriding SetUp replaces it: without this call a, b and d
    // would not exist.
    install_sources::SetUp();
    root = real_path(dir.path);
  }
  // A manifest that was not made reads as empty text, so a comparison with no entries holds for a
  // missing file as well as for an empty one. Tests that care about the difference ask
  // path_exists.
  std::string manifest_text() const { return path_exists(at("m")) ? read_file(at("m")) : ""; }
};

// --- the escaped form

TEST(manifest_names_test, are_escaped_by_the_documented_rule) {
  struct escape_case {
    const char *name;
    // A std::string and not a C string, since one input holds a NUL byte and has to carry its
    // length.
    std::string input;
    // A byte without a short escape is written as \0 and exactly three octal digits: 0x7f is 0177,
    // hence \0177. The fixed width is what lets a digit follow, so \00017 reads as the byte 1 and
    // then the character 7. Of a malformed UTF-8 sequence only the bad bytes are escaped: in e2 c3
    // bc the stray e2 becomes \0342, and the valid pair behind it is kept as it is.
    std::string escaped;
  };
  const escape_case cases[] = {
      {"plain", "/usr/bin/a b", "/usr/bin/a b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"newline and tab", "a\nb\tc", "a\\nb\\tc"},
      {"other control bytes and DEL", std::string("\x01\x1f\x7f", 3), "\\0001\\0037\\0177"},
      {"NUL byte", std::string("a\0b", 3), "a\\0000b"},
      {"a digit after an escape",
       "\x01"
       "7",
       "\\00017"},
      {"valid UTF-8 of every length", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray bytes", "\xff\x80", "\\0377\\0200"},
      {"overlong form", "\xc0\xaf", "\\0300\\0257"},
      {"surrogate", "\xed\xa0\x80", "\\0355\\0240\\0200"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\0364\\0220\\0200\\0200"},
      {"cut short", "\xe2\x82", "\\0342\\0202"},
      {"cut short before a valid one", "\xe2\xc3\xbc", "\\0342\xc3\xbc"},
      {"percent and quotes", "%s'\"", "%s'\""},
  };
  for (const escape_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_escaped_name(&out, c.input);
    EXPECT_EQ(out, c.escaped);
    // Reading back must give the input byte for byte, so no two of the names may share an escaped
    // form.
    std::string back;
    ASSERT_TRUE(unescape_name(out, &back));
    EXPECT_EQ(back, c.input);
  }
}

// Pairs rather than single bytes, because the escaping of a byte can depend on its neighbour: a
// UTF-8 lead byte with or without its continuation, or a backslash before a digit. All 65536
// combinations are tried, NUL included.
TEST(manifest_names_test, every_pair_of_bytes_reads_back_and_stays_on_one_line) {
  for (int first = 0; first < 256; first++) {
    for (int second = 0; second < 256; second++) {
      const std::string name = {static_cast<char>(first), static_cast<char>(second)};
      std::string out;
      append_escaped_name(&out, name);
      // The length 3 is given so that the NUL belongs to the searched set; without it the literal
      // would end before the NUL.
      ASSERT_EQ(out.find_first_of(std::string("\n\t\0", 3)), std::string::npos) << first << second;
      std::string back;
      ASSERT_TRUE(unescape_name(out, &back)) << first << " " << second;
      ASSERT_EQ(back, name);
    }
  }
}

// Each text breaks the form in its own way: a backslash at the end, an unknown escape letter, \0
// with two digits or with one instead of three, octal values above a byte (777 is 511, 400 is
// 256), and a raw newline or tab, which the escaped form spells \n and \t.
TEST(manifest_names_test, text_not_in_the_escaped_form_is_refused) {
  const char *cases[] = {"a\\", "\\x41", "\\077", "\\04", "\\0777x", "\\0400", "a\nb", "a\tb"};
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    std::string back;
    EXPECT_FALSE(unescape_name(text, &back));
  }
}

// --- what each form records

TEST_F(manifest_test, every_form_records_what_it_made_in_order) {
  struct form_case {
    const char *name;
    std::vector<std::string> setup;  // existing destinations: "c" a copy of a (mode 0755)
    std::vector<std::string> args;
    std::vector<expected_entry> entries;
  };
  const std::string strip = write_script("strip-ok", "exit 0\n");
  const form_case cases[] = {
      {"form 1", {}, {"a", "c"}, {{"file", "c"}}},
      {"form 1, -D",
       {},
       {"-D", "a", "n1/n2/c"},
       {{"dir", "n1"}, {"dir", "n1/n2"}, {"file", "n1/n2/c"}}},
      {"form 1, -D below an existing directory",
       {},
       {"-D", "a", "d/n/c"},
       {{"dir", "d/n"}, {"file", "d/n/c"}}},
      {"form 1, . and .. kept as given", {}, {"a", "./d/../c"}, {{"file", "./d/../c"}}},
      {"form 2", {}, {"a", "b", "d"}, {{"file", "d/a"}, {"file", "d/b"}}},
      {"form 3", {}, {"-t", "d", "b", "a"}, {{"file", "d/b"}, {"file", "d/a"}}},
      {"form 3, -D",
       {},
       {"-D", "-t", "t1/t2", "a", "b"},
       {{"dir", "t1"}, {"dir", "t1/t2"}, {"file", "t1/t2/a"}, {"file", "t1/t2/b"}}},
      {"form 4, only the directories it made",
       {},
       {"-d", "x/y", "d", "d/z"},
       {{"dir", "x"}, {"dir", "x/y"}, {"dir", "d/z"}}},
      {"-b", {"c"}, {"-b", "a", "c"}, {{"backup", "c~"}, {"file", "c"}}},
      {"numbered backup",
       {"c"},
       {"--backup=numbered", "a", "c"},
       {{"backup", "c.~1~"}, {"file", "c"}}},
      {"-b without an old file", {}, {"-b", "a", "c"}, {{"file", "c"}}},
      {"-C with an up-to-date file", {"c"}, {"-C", "a", "c"}, {{"file", "c"}}},
      {"-C with a changed file", {"c"}, {"-C", "-b", "b", "c"}, {{"backup", "c~"}, {"file", "c"}}},
      {"--atomic with a backup",
       {"c"},
       {"--atomic", "-b", "a", "c"},
       {{"backup", "c~"}, {"file", "c"}}},
      {"--atomic", {"c"}, {"--atomic", "a", "c"}, {{"file", "c"}}},
      {"-s", {}, {"-s", "--strip-program=" + strip, "a", "c"}, {{"file", "c"}}},
      {"-s with a backup",
       {"c"},
       {"-s", "-b", "--strip-program=" + strip, "a", "c"},
       {{"backup", "c~"}, {"file", "c"}}},
      // "@" stands for the run's directory as given, not resolved.
      {"absolute destination", {}, {"a", "@/c"}, {{"file", "@/c"}}},
  };
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that neither the destinations nor the manifest of one case
    // reach the next. The strip program stays in the fixture's directory and is named by its path
    // there.
    temp_dir run("melvane-manifest-");
    const std::string run_root = real_path(run.path);
    write_file(run / "a", "alpha\n");
    write_file(run / "b", "beta\n");
    mkdir((run / "d").c_str(), 0755);
    for (const std::string &name : c.setup) {
      // These are the contents of a and the mode install gives by default, so the -C case finds
      // nothing to change. Its entry is expected all the same.
      write_file(run / name, "alpha\n", 0755);
    }
    // Turns "@/c" into the run's directory followed by /c and leaves other words alone. It uses
    // run.path and not run_root: an absolute destination is recorded as the caller wrote it, so
    // resolving it here would give the wrong expectation wherever the two differ.
    auto given = [&run](std::string word) {
      return word.rfind("@/", 0) == 0 ? run.path + word.substr(1) : word;
    };
    std::vector<std::string> args = {"--manifest=m"};
    for (const std::string &word : c.args) {
      args.push_back(given(word));
    }
    run_options o;
    // Set here because install() would otherwise start the program in the fixture's directory,
    // where m and the sources are different files.
    o.cwd = run.path;
    run_result r = install(args, o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<expected_entry> wanted = c.entries;
    for (expected_entry &e : wanted) {
      e.name = given(e.name);
    }
    // The whole text is compared, so an entry too many, such as one for a directory that already
    // existed, fails as surely as a missing or misplaced one.
    EXPECT_EQ(read_file(run / "m"), entries_text(run_root, wanted));
  }
}

// The second run must neither truncate the manifest nor write its entry ahead of the first run's.
TEST_F(manifest_test, later_runs_append) {
  ASSERT_EQ(install({"--manifest=m", "a", "c"}).status, 0);
  ASSERT_EQ(install({"--manifest=m", "-d", "e"}).status, 0);
  EXPECT_EQ(manifest_text(), entries_text(root, {{"file", "c"}, {"dir", "e"}}));
}

TEST_F(manifest_test, the_option_abbreviates_and_takes_its_argument_as_the_next_word) {
  ASSERT_EQ(install({"--mani", "m", "a", "c"}).status, 0);
  EXPECT_EQ(manifest_text(), entries_text(root, {{"file", "c"}}));
}

// --- reading it back

// Names that only the escapes carry through a line-based reader.
const std::vector<std::string> hard_names = {
    "new\nline",
    "tab\there",
    "back\\slash",
    "bad\xff\xfe utf8",
    "trailing space ",
    " leading space",
    "-dash",
    "%s%b\\c",
    "\xc3\xbc"
    "ber",
    "end\n",
};

TEST(manifest_manuals_test, show_the_same_shell_examples) {
  const std::vector<std::string> examples = man_page_examples();
  // Fatal, because examples[0] is read below. The count also fixes the positions by which the next
  // tests pick the reader (0) and the uninstall (1).
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(texinfo_examples(), examples);
  // The reader test puts its printf in place of this text. If the manual wrote the loop's body
  // differently, the replacement would change nothing and the loop would print no names.
  EXPECT_NE(examples[0].find("...;"), std::string::npos);
}

TEST_F(manifest_test, documented_reader_gives_back_every_name) {
  // The loop's "..." becomes what shows each entry.
  const std::string reader =
      replace_all(man_page_examples().at(0), "...;", "printf '%s %s\\0' \"$kind\" \"$name\";");
  for (const std::string &name : hard_names) {
    write_file(at(name), "x\n");
  }
  // The "--" is needed for the source called -dash. The target directory has a newline in its own
  // name, so the dir entry and the directory part of each file entry pass through the escapes too.
  std::vector<std::string> args = {"--manifest=m", "-D", "-t", "new\ndir", "--"};
  args.insert(args.end(), hard_names.begin(), hard_names.end());
  run_result r = install(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Entries are separated by NUL, the one byte besides the slash that no file name can hold, so
  // names with newlines, even a final one, compare exactly. It is added as a character because a
  // NUL inside the literal would end the string.
  std::string wanted = std::string("dir ") + root + "/new\ndir" + '\0';
  for (const std::string &name : hard_names) {
    wanted += "file " + root + "/new\ndir/" + name + '\0';
  }
  for (const std::string &shell : shells()) {
    // Both a bytewise and a UTF-8 locale, since the names include bytes that are not valid UTF-8
    // and a shell may treat those differently in each.
    for (const char *locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
      SCOPED_TRACE(shell + " " + locale);
      run_options o;
      o.cwd = dir.path;
      o.env = {locale, "PATH=/usr/bin:/bin"};
      // The word after the script becomes $0, so the manifest's name arrives as $1.
      run_result read = run_program(shell, {"-c", "manifest=$1; " + reader, "reader", at("m")}, o);
      EXPECT_EQ(read.err, "");
      EXPECT_EQ(read.out, wanted);
    }
  }
}

TEST_F(manifest_test, documented_uninstall_removes_what_the_runs_made) {
  const std::string uninstall = man_page_examples().at(1);
  for (const std::string &name : hard_names) {
    write_file(at(name), "x\n");
  }
  // Made before any run and therefore in no entry: the uninstall has to leave this directory in
  // place while it empties it of what the runs made.
  mkdir(at("kept").c_str(), 0755);
  write_file(at("kept/old"), "old\n");
  // The target has a newline in one component and a backslash at the end of the other, so its
  // entry ends in an escaped backslash right before the line's own newline.
  std::vector<std::string> first = {"--manifest=m", "-b", "-D", "-t", "kept/new\nsub/dir\\", "--"};
  first.insert(first.end(), hard_names.begin(), hard_names.end());
  ASSERT_EQ(install(first).status, 0);
  // A second run backs up files of the first and makes more directories.
  ASSERT_EQ(install({"--manifest=m", "-b", "a", "kept/old"}).status, 0);
  // The same destinations again: each file of the first run moves to its backup name, so the
  // manifest now holds some names twice and the uninstall meets entries whose file it has already
  // removed.
  std::vector<std::string> second = {"--manifest=m", "-b", "-t", "kept/new\nsub/dir\\", "--"};
  second.insert(second.end(), hard_names.begin(), hard_names.end());
  ASSERT_EQ(install(second).status, 0);
  ASSERT_EQ(install({"--manifest=m", "-d", "kept/e\xff/f", "kept/g"}).status, 0);
  // A file of someone else keeps its directory.
  write_file(at("kept/g/mine"), "mine\n");
  // Shows that the backup was there before, so that its absence after the uninstall means
  // something.
  ASSERT_TRUE(path_exists(at("kept/old~")));

  // Where bash is present the uninstall runs a second time on a manifest whose files are already
  // gone, and must succeed then too. In both rounds kept/g cannot be removed, as it holds the file
  // mine, and that must not fail the script either.
  for (const std::string &shell : shells()) {
    SCOPED_TRACE(shell);
    run_options o;
    o.cwd = dir.path;
    run_result r = run_program(shell, {"-c", "manifest=$1\n" + uninstall, "uninstall", at("m")}, o);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_FALSE(path_exists(at("kept/new\nsub")));
  EXPECT_FALSE(path_exists(at("kept/e\xff")));
  EXPECT_FALSE(path_exists(at("kept/old")));
  EXPECT_FALSE(path_exists(at("kept/old~")));
  EXPECT_TRUE(path_exists(at("kept/g/mine")));
  EXPECT_TRUE(path_exists(at("kept")));
  EXPECT_EQ(read_file(at("a")), "alpha\n");
  // The sources bear the same final names as the installed files. That they are still there shows
  // that the uninstall went by the full name in each entry.
  for (const std::string &name : hard_names) {
    EXPECT_TRUE(path_exists(at(name))) << name;
  }
}

// --- many runs at once

TEST_F(manifest_test, parallel_runs_keep_every_entry_whole) {
  // Each run writes two directory entries and eight file entries, so 640 lines compete for the one
  // manifest.
  constexpr int runs = 64;
  constexpr int files = 8;
  // Long names make each entry a few hundred bytes.
  const std::string long_part(120, 'n');
  std::vector<pid_t> pids;
  std::string wanted;
  for (int i = 0; i < runs; i++) {
    const std::string target = "r" + std::to_string(i) + "/" + long_part;
    std::vector<std::string> args = {"--manifest=" + at("m"), "-D", "-t", target};
    wanted += "dir " + root + "/r" + std::to_string(i) + "\n";
    wanted += "dir " + root + "/" + target + "\n";
    for (int f = 0; f < files; f++) {
      const std::string source = "s" + std::to_string(f) + long_part;
      // The sources are shared by all runs. They are written while the first run's arguments are
      // put together, before any process has been started.
      if (i == 0) {
        write_file(at(source), "x\n");
      }
      args.push_back(source);
      wanted += "file " + root + "/" + target + "/" + source + "\n";
    }
    // Started without waiting, so that the runs overlap; the loop below collects them.
    pids.push_back(start_install(dir.path, args));
  }
  for (pid_t pid : pids) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each run's entries in its own order, the runs in any order among
  // themselves: the sorted lines match, and every line is whole.
  auto sorted_lines = [](const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::string got = manifest_text();
  // Checked apart from the lines, because getline returns an unfinished last line just like a
  // complete one.
  ASSERT_EQ(got.back(), '\n');
  EXPECT_EQ(sorted_lines(got), sorted_lines(wanted));
}

TEST_F(manifest_test, each_entry_is_one_write) {
  REQUIRE_STRACE();
  run_options o;
  o.cwd = dir.path;
  const std::string trace = at("trace");
  // Strace cuts long strings short by default, and a cut entry would not match the pattern below;
  // hence -s 4096. The writev and pwrite64 calls are traced to show in the failure message, but
  // the pattern does not count them.
  run_result r = run_traced(
      {"-e", "trace=write,writev,pwrite64", "-e", "signal=none", "-s", "4096", "-o", trace},
      install_program(), {"--manifest=m", "-b", "-D", "-t", "x/y", "a", "b"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(trace);
  // Strace prints the newline as a backslash and an n, so a match is one write call whose data
  // starts with a kind and ends with a newline. The second group is the length asked for, the
  // third the length written. Two entries sent together would count as one, and an entry without
  // its newline as none, so the total below would fall short.
  const std::regex entry_write(R"(write\(\d+, "(file|dir|backup) [^"]*\\n", (\d+)\) = (\d+))");
  int whole = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), entry_write), end; it != end; ++it) {
    EXPECT_EQ((*it)[2], (*it)[3]);
    whole++;
  }
  // dir x, dir x/y, file x/y/a, file x/y/b: four entries, four writes.
  EXPECT_EQ(whole, 4) << text;
}

// --- failures

TEST_F(manifest_test, a_failed_operand_writes_nothing_for_itself) {
  const std::string failing_strip = write_script("strip-fails", "exit 1\n");
  write_file(at("old"), "old\n");
  write_file(at("kept"), "kept\n");
  struct failure_case {
    const char *name;
    std::vector<std::string> args;
    // What must be recorded in spite of the failure. The source /proc/self/mem in the table can be
    // opened, but reading it from offset 0 fails because nothing is mapped there, so that copy
    // breaks off after the backup was made.
    std::vector<expected_entry> entries;
  };
  const failure_case cases[] = {
      {"a missing source among others",
       {"-t", "d", "a", "missing", "b"},
       {{"file", "d/a"}, {"file", "d/b"}}},
      // The directories exist after the failure: they are recorded.
      {"-D directories of a failed file",
       {"-D", "missing", "n/o/p"},
       {{"dir", "n"}, {"dir", "n/o"}}},
      // The strip program failed after the old file went to its backup,
      // which holds it now.
      {"a backup made before the strip program failed",
       {"-s", "-b", "--strip-program=" + failing_strip, "a", "old"},
       {{"backup", "old~"}}},
      // The old file was put back: no backup holds it.
      {"a copy that failed after the backup", {"-b", "/proc/self/mem", "kept"}, {}},
      {"the same file", {"-b", "a", "./a"}, {}},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a manifest, so the text compared below is its own. The other files
    // carry over from case to case, and the checks after the loop look at what they all left.
    unlink(at("m").c_str());
    std::vector<std::string> args = {"--manifest=m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = install(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(manifest_text(), entries_text(root, c.entries));
  }
  EXPECT_EQ(read_file(at("old~")), "old\n");
  EXPECT_EQ(read_file(at("kept")), "kept\n");
  EXPECT_FALSE(path_exists(at("kept~")));
}

TEST_F(manifest_test, a_manifest_that_cannot_be_opened_stops_the_run_before_anything) {
  mkdir(at("m-dir").c_str(), 0755);
  // Opening a FIFO for writing waits for a reader unless the open is non-blocking; then it fails
  // at once with ENXIO, the message expected below. The timeout keeps a waiting open from hanging
  // the test.
  mkfifo(at("fifo").c_str(), 0644);
  struct open_case {
    const char *name;
    std::string manifest;
    std::string err;
  };
  const open_case cases[] = {
      {"missing directory", "no/m",
       "install: cannot open manifest 'no/m': No such file or directory\n"},
      {"a directory", "m-dir", "install: cannot open manifest 'm-dir': Is a directory\n"},
      {"a fifo without reader", "fifo",
       "install: cannot open manifest 'fifo': No such device or address\n"},
      {"empty name", "", "install: cannot open manifest '': No such file or directory\n"},
  };
  for (const open_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.timeout = 10;
    run_result r = install({"--manifest=" + c.manifest, "-D", "a", "n/c"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // With -D the directory n would be the first thing made, so its absence shows that the run
    // stopped before any work.
    EXPECT_FALSE(path_exists(at("n")));
  }
  // Misuse is reported before the manifest is made.
  run_result r = install({"--manifest=m", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(path_exists(at("m")));
}

TEST_F(manifest_test, a_starting_directory_without_a_name_stops_the_run_before_anything) {
  mkdir(at("gone").c_str(), 0755);
  run_options o;
  o.cwd = at("gone");
  // The shell removes its own working directory and then becomes install, which thus starts in a
  // directory that no longer has a name. $0 is the program and "$@" its arguments. All names are
  // passed through at(), as a relative one could not be found from there.
  run_result r = run_program("/bin/sh",
                             {"-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\"", install_program(),
                              "--manifest=" + at("m"), at("a"), at("c")},
                             o);
  EXPECT_EQ(r.status, 1);
  // Searched for and not compared whole, because this run was not started under the name "install"
  // and its message begins differently.
  EXPECT_NE(r.err.find(": cannot find the working directory for manifest '" + at("m") +
                       "': No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(path_exists(at("m")));
  EXPECT_FALSE(path_exists(at("c")));
}

TEST_F(manifest_test, an_unwritable_manifest_stops_the_run_before_anything) {
  write_file(at("m"), "", 0444);
  mkdir(at("ro").c_str(), 0555);
  run_options o;
  if (running_as_root()) {
    // Root may write any file: the check is an unprivileged user's.
    o.uid = unprivileged().uid;
    o.gid = unprivileged().gid;
    // Lets the unprivileged user create n here. Otherwise n could be missing for want of
    // permission and not because the run stopped at the manifest.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  }
  // The first name is an existing file that may not be written, the second a new file in a
  // directory that takes none.
  for (const char *name : {"m", "ro/m"}) {
    SCOPED_TRACE(name);
    run_result r = install({std::string("--manifest=") + name, "-D", "a", "n/c"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "install: cannot open manifest '" + std::string(name) + "': Permission denied\n");
    EXPECT_FALSE(path_exists(at("n")));
  }
}

// /dev/full can be opened, but each write to it fails with ENOSPC. Two entries are due and one
// message is expected, so the failure of the first write must not be reported again for the second
// file.
TEST_F(manifest_test, a_write_error_is_reported_once_and_the_files_stay_installed) {
  run_result r = install({"--manifest=/dev/full", "-t", "d", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot write to manifest '/dev/full': No space left on device\n");
  EXPECT_EQ(read_file(at("d/a")), "alpha\n");
  EXPECT_EQ(read_file(at("d/b")), "beta\n");
  // b is installed after the write for a has failed; its final mode shows that it still went
  // through every step.
  EXPECT_EQ(mode_of("d/b"), 0755u);
}

TEST_F(manifest_test, a_manifest_on_a_full_file_system_fails_the_run_after_installing) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_tmpfs(mount, 64);
  REQUIRE_MOUNT(mount);
  const std::string m = mount.path + "/m";
  // Made before the file system is filled, so that opening the manifest succeeds and the failure
  // comes with the first entry.
  write_file(m, "");
  // Fill what is left.
  int fd = open((mount.path + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  run_result r = install({"--manifest=" + m, "-D", "a", "n/c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot write to manifest " + std::string("'") + m +
                       "': No space left on device\n");
  EXPECT_EQ(read_file(at("n/c")), "alpha\n");
  // Not even part of an entry may be left behind.
  EXPECT_EQ(read_file(m), "");
}

// From a starting directory that can be searched but not read, the
// directories below the first are made by a child process of the saver.
struct manifest_from_unreadable_start_test : manifest_test {
  run_options as_user;
  void SetUp() override {
    // The base writes the sources and resolves root before the directory's mode is narrowed.
    manifest_test::SetUp();
    REQUIRE_ROOT();
    as_user.uid = unprivileged().uid;
    as_user.gid = unprivileged().gid;
    // Mode 0733 gives everyone but the owner write and search permission without read. The
    // directory is root's, so the unprivileged user can create and reach names in it but cannot
    // open it for reading.
    ASSERT_EQ(chmod(dir.path.c_str(), 0733), 0);
  }
  void TearDown() override { chmod(dir.path.c_str(), 0755); }
};

TEST_F(manifest_from_unreadable_start_test, a_child_process_records_what_it_made) {
  run_result r = install({"--manifest=m", "-D", "a", "x/y/c"}, as_user);
  EXPECT_EQ(r.status, 0) << r.err;
  r = install({"--manifest=m", "-d", "p/q", "r"}, as_user);
  EXPECT_EQ(r.status, 0) << r.err;
  // x is made by the parent and x/y by the child, so the order shows that the child's entries fall
  // into place between the parent's and that neither overwrites the other's.
  EXPECT_EQ(manifest_text(), entries_text(root, {{"dir", "x"},
                                                 {"dir", "x/y"},
                                                 {"file", "x/y/c"},
                                                 {"dir", "p"},
                                                 {"dir", "p/q"},
                                                 {"dir", "r"}}));
}

TEST_F(manifest_from_unreadable_start_test, a_write_error_in_the_child_fails_the_run_only) {
  // The parent's entry for the first directory fills the manifest's last
  // page on a full file system; the child's next entry finds no room.
  scratch_mount mount;
  mount_tmpfs(mount, 64);
  REQUIRE_MOUNT(mount);
  const std::string m = mount.path + "/m";
  const std::string first = entries_text(root, {{"dir", "x"}});
  // Leaves room in the first page for exactly one entry. With root /tmp/abc the entry "dir
  // /tmp/abc/x" has 15 bytes with its newline, so the filler has 4081. Tmpfs hands out whole
  // pages: those 15 bytes stay writable after the file system has been filled, while anything
  // beyond them needs a page that is not to be had.
  write_file(m, std::string(4096 - first.size(), '#'), 0644);
  // The run is the unprivileged user's, who could not open root's file of mode 0644 for writing.
  ASSERT_EQ(chown(m.c_str(), as_user.uid, as_user.gid), 0);
  int fd = open((mount.path + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  run_result r = install({"--manifest=" + m, "-D", "a", "x/y/c"}, as_user);
  EXPECT_EQ(r.status, 1);
  // Neither the entry for x/y nor the one for the file has room, yet one message is expected from
  // parent and child together.
  EXPECT_EQ(r.err, "install: cannot write to manifest '" + m + "': No space left on device\n");
  EXPECT_EQ(read_file(at("x/y/c")), "alpha\n");
  EXPECT_EQ(read_file(m), std::string(4096 - first.size(), '#') + first);
}

// --- where FILE is

TEST_F(manifest_test, the_manifest_is_never_a_destination) {
  write_file(at("m"), "earlier entry\n", 0644);
  // A second name for the manifest's file, at the place where the source hard would be installed.
  // Comparing names would miss it; the run has to recognize the file itself.
  ASSERT_EQ(link(at("m").c_str(), at("d/hard").c_str()), 0);
  struct same_case {
    const char *name;
    std::vector<std::string> args;
    std::string err;
    std::vector<expected_entry> entries;
  };
  const same_case cases[] = {
      {"form 1", {"a", "m"}, "install: will not overwrite manifest 'm' with 'a'\n", {}},
      {"-C with the same contents",
       {"-C", "m", "./m"},
       "install: will not overwrite manifest './m' with 'm'\n",
       {}},
      {"-b", {"-b", "a", "m"}, "install: will not overwrite manifest 'm' with 'a'\n", {}},
      {"a hard link, among others",
       {"-t", "d", "a", "hard"},
       "install: will not overwrite manifest 'd/hard' with 'hard'\n",
       {{"file", "d/a"}}},
  };
  write_file(at("hard"), "hard\n");
  for (const same_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the last one adds an entry for the file it did install.
    const std::string before = read_file(at("m"));
    std::vector<std::string> args = {"--manifest=m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = install(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(at("m")), before + entries_text(root, c.entries));
    // An installed file would have got mode 0755. The unchanged mode and the missing m~ show that
    // the destination was refused before any step touched it.
    EXPECT_EQ(mode_of("m"), 0644u);
    EXPECT_FALSE(path_exists(at("m~")));
  }
}

TEST_F(manifest_test, the_manifest_is_never_a_simple_backup) {
  write_file(at("c"), "old\n");
  write_file(at("c~"), "earlier entry\n");
  // The simple backup of c is called c~, which here is the manifest: moving the old file there
  // would replace every earlier entry. The run must fail before c itself is changed.
  run_result r = install({"--manifest=c~", "-b", "a", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite manifest 'c~' with 'c'\n");
  EXPECT_EQ(read_file(at("c~")), "earlier entry\n");
  EXPECT_EQ(read_file(at("c")), "old\n");
  // A numbered backup never replaces a file; a new destination needs none.
  r = install({"--manifest=c~", "--backup=numbered", "a", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(install({"--manifest=c~", "-b", "a", "new"}).status, 0);
  EXPECT_EQ(read_file(at("c~")),
            "earlier entry\n" +
                entries_text(root, {{"backup", "c.~1~"}, {"file", "c"}, {"file", "new"}}));
}

TEST_F(manifest_test, a_new_manifest_gets_the_callers_mask_and_installed_files_do_not) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // The mask matters only when the manifest is created, so the one from the round before has to
    // go.
    unlink(at("m").c_str());
    run_options o;
    o.umask = mask;
    ASSERT_EQ(install({"--manifest=m", "-m", "0666", "a", "c"}, o).status, 0);
    // Mask 022 gives 0644, 077 gives 0600 and 0 gives 0666, while c gets the 0666 of -m under each
    // of them.
    EXPECT_EQ(mode_of("m"), 0666 & ~mask);
    EXPECT_EQ(mode_of("c"), 0666u);
  }
  // An existing manifest keeps its mode.
  ASSERT_EQ(chmod(at("m").c_str(), 0600), 0);
  ASSERT_EQ(install({"--manifest=m", "a", "c"}).status, 0);
  EXPECT_EQ(mode_of("m"), 0600u);
}

// A newly opened file takes the lowest free descriptor. With standard input or output closed that
// can be 0 or 1, and a manifest opened as 1 would receive the lines of -v between its entries.
TEST_F(manifest_test, the_manifest_stays_clear_of_closed_standard_streams) {
  // With standard output closed, the verbose line is lost (a write error),
  // never written into the manifest.
  for (bool output_closed : {false, true}) {
    SCOPED_TRACE(output_closed);
    unlink(at("m").c_str());
    run_options o;
    (output_closed ? o.out : o.in) = stream_setup::closed;
    // The diagnostic for the missing source flushes standard output.
    run_result r = install({"--manifest=m", "-v", "-t", "d", "a", "missing", "b"}, o);
    // The missing source alone makes the status 1 in both rounds; what tells them apart, if
    // anything goes wrong, is the manifest's text.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(manifest_text(), entries_text(root, {{"file", "d/a"}, {"file", "d/b"}}));
  }
}

TEST_F(manifest_test, a_link_named_by_the_caller_is_followed) {
  write_file(at("real"), "");
  ASSERT_EQ(symlink("real", at("link").c_str()), 0);
  ASSERT_EQ(install({"--manifest=link", "a", "c"}).status, 0);
  // Read by the target's own name: had the link been replaced by a new file, real would still be
  // empty.
  EXPECT_EQ(read_file(at("real")), entries_text(root, {{"file", "c"}}));
  // A dangling one makes its target.
  ASSERT_EQ(symlink("made", at("dangling").c_str()), 0);
  ASSERT_EQ(install({"--manifest=dangling", "a", "c"}).status, 0);
  EXPECT_EQ(read_file(at("made")), entries_text(root, {{"file", "c"}}));
}

TEST_F(manifest_test, a_link_planted_in_a_shared_directory_is_not_followed) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  const std::string shared = at("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // The mode mkdir sets is cut by the umask, so the sticky bit and write permission for everyone
  // are set separately.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(at("victim"), "precious\n", 0644);
  // In a sticky directory that everyone may write, a link is to be followed if it belongs to the
  // caller, here root, or to the directory's owner. In the first case the link is nobody's and the
  // directory root's, so neither holds; in the third both are nobody's, and it is followed.
  struct link_case {
    const char *name;
    uid_t link_owner;
    uid_t dir_owner;
    bool followed;
  };
  const link_case cases[] = {
      {"another user's link", nobody.uid, 0, false},
      {"the caller's own link", 0, 0, true},
      {"the directory owner's link", nobody.uid, nobody.uid, true},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A followed link has entries appended to its target, so the target is reset before each case.
    write_file(at("victim"), "precious\n", 0644);
    unlink((shared + "/m").c_str());
    ASSERT_EQ(chown(shared.c_str(), c.dir_owner, 0), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(symlink(at("victim").c_str(), (shared + "/m").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the victim file.
    ASSERT_EQ(lchown((shared + "/m").c_str(), c.link_owner, nobody.gid), 0);
    run_result r = install({"--manifest=shared/m", "-D", "a", "n/c"});
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(at("victim")),
                "precious\n" + entries_text(root, {{"dir", "n"}, {"file", "n/c"}}));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "install: not following symlink 'shared/m': it belongs to another user in a "
                "shared directory\n");
      EXPECT_EQ(read_file(at("victim")), "precious\n");
      EXPECT_FALSE(path_exists(at("n")));
    }
    // Removed so that the next case makes n again and records it. The file goes first, as rmdir
    // takes only an empty directory; after a refused case neither exists and both calls simply
    // fail.
    unlink(at("n/c").c_str());
    rmdir(at("n").c_str());
  }
}

}  // namespace
