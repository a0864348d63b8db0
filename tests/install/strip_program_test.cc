// The strip program is the one the user named, from the directory install
// was started in: a relative name with a slash, and the relative and empty
// entries of PATH, mean that directory in every form, whatever directory
// install works in by the time the program runs. Nothing planted in the
// destination's tree runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_run.h"

namespace {

struct strip_program_test : install_sources {
  std::string log;

  void SetUp() override {
    install_sources::SetUp();
    log = at("strip.log");
    ASSERT_EQ(mkdir(at("tools").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("shared/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("shared/bin/tools").c_str(), 0755), 0);
  }

  // A strip program at name that appends what to the log.
  void write_strip(const std::string &name, const std::string &what) {
    write_script(name, "echo " + what + " >> '" + log + "'\n");
  }

  std::string logged() const { return path_exists(log) ? read_file(log) : ""; }
};

// With -D and absolute operands install works inside the destination's
// directory when the strip program runs; ./tools/st still means the one
// beside the user.
TEST_F(strip_program_test, a_relative_name_with_a_slash_means_the_starting_directory) {
  write_strip("tools/st", "start");
  write_strip("shared/bin/tools/st", "planted");
  ASSERT_EQ(mkdir(at("d/tools").c_str(), 0755), 0);
  write_strip("d/tools/st", "planted");
  struct row {
    std::vector<std::string> operands;
    const char *logged;
  } rows[] = {
      {{"-D", at("a"), at("shared/bin/prog")}, "start\n"},
      {{"-D", at("a"), at("shared/bin/new/prog")}, "start\n"},
      {{"-D", "-t", at("shared/bin/new2"), at("a")}, "start\n"},
      {{at("a"), at("shared/bin")}, "start\n"},
      {{"a", "d/prog"}, "start\n"},
      {{"a", "b", "d"}, "start\nstart\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.operands[0] + " ... " + r.operands.back());
    unlink(log.c_str());
    std::vector<std::string> args = {"-s", "--strip-program=./tools/st"};
    args.insert(args.end(), r.operands.begin(), r.operands.end());
    run_result res = install(args);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(logged(), r.logged);
  }
}

// A name without a slash is looked up through PATH; its relative entries
// (".", an empty one, "tools") are the starting directory's, and the
// program still sees PATH as the user set it.
TEST_F(strip_program_test, relative_search_path_entries_mean_the_starting_directory) {
  write_script("mystrip", "echo \"start $PATH\" >> '" + log + "'\n");
  write_script("tools/mystrip", "echo \"tools $PATH\" >> '" + log + "'\n");
  write_strip("shared/bin/mystrip", "planted");
  write_strip("shared/bin/tools/mystrip", "planted");
  struct row {
    const char *path;
    const char *found;
  } rows[] = {
      {".:/usr/bin:/bin", "start"},     {":/usr/bin:/bin", "start"},
      {"/usr/bin:/bin:", "start"},      {"/usr/bin::/bin", "start"},
      {"tools:/usr/bin:/bin", "tools"}, {"./tools:/usr/bin:/bin", "tools"},
  };
  for (const row &r : rows) {
    for (bool leading : {false, true}) {
      SCOPED_TRACE(std::string(r.path) + (leading ? " with -D" : ""));
      unlink(log.c_str());
      unlink(at("shared/bin/prog").c_str());
      run_options o;
      o.env = {"LC_ALL=C", std::string("PATH=") + r.path};
      std::vector<std::string> args = {"-s", "--strip-program=mystrip"};
      if (leading) {
        args.insert(args.end(), {"-D", at("a"), at("shared/bin/prog")});
      } else {
        args.insert(args.end(), {"a", "shared/bin/prog"});
      }
      run_result res = install(args, o);
      EXPECT_EQ(res.status, 0) << res.err;
      EXPECT_EQ(res.err, "");
      EXPECT_EQ(logged(), std::string(r.found) + " " + r.path + "\n");
    }
  }
}

// A program that is not there is reported by the name the user gave, from
// the starting directory's point of view.
TEST_F(strip_program_test, a_missing_program_is_reported_by_its_given_name) {
  write_strip("shared/bin/tools/none", "planted");
  for (const char *program : {"./tools/none", "none"}) {
    SCOPED_TRACE(program);
    run_options o;
    o.env = {"LC_ALL=C", "PATH=tools"};
    run_result r = install(
        {"-D", "-s", std::string("--strip-program=") + program, at("a"), at("shared/bin/prog")}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("install: cannot run '") + program +
                         "': No such file or directory\n"
                         "install: strip process terminated abnormally\n");
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(path_exists(at("shared/bin/prog")));
  }
}

}  // namespace
