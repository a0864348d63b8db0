// A scratch directory in which the built install program runs, with the
// helpers the install tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/fixtures.h"
#include "support/held_window.h"

// The hint that follows every misuse message of a run started as "install".
inline const std::string try_help = "Try 'install --help' for more information.\n";

struct install_run : ::testing::Test {
  temp_dir dir;

  // Runs install in dir (unless o.cwd says otherwise) as "install", so that
  // messages start with "install: ".
  run_result install(const std::vector<std::string> &args, run_options o = {}) {
    if (o.cwd.empty()) {
      o.cwd = dir.path;
    }
    if (o.argv0.empty()) {
      o.argv0 = "install";
    }
    return run_program(install_program(), args, o);
  }

  std::string at(const std::string &name) const { return dir / name; }

  // Runs install in dir under strace, which applies inject (an "inject=..."
  // expression) and discards its own lines. Messages name install by its
  // path.
  run_result traced(const std::string &inject, const std::vector<std::string> &args) {
    run_options o;
    o.cwd = dir.path;
    return run_traced({"-o", "/dev/null", "-e", inject}, install_program(), args, o);
  }

  // A shell script with the given body, executable by everyone.
  std::string write_script(const std::string &name, const std::string &body) {
    std::string path = dir / name;
    write_file(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  mode_t mode_of(const std::string &name) const { return stat_path(dir / name).st_mode & 07777; }

  // A fresh directory p<number> in dir, the unprivileged user's.
  std::string users_dir(int number) {
    std::string p = at("p" + std::to_string(number));
    EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
    const unprivileged_user nobody = unprivileged();
    EXPECT_EQ(chown(p.c_str(), nobody.uid, nobody.gid), 0);
    return p;
  }

  // Runs script with sh in cwd as the unprivileged user, without
  // supplementary groups; it must succeed.
  void as_nobody(const std::string &cwd, const std::string &script) {
    const unprivileged_user nobody = unprivileged();
    run_options o;
    o.cwd = cwd;
    o.uid = nobody.uid;
    o.gid = nobody.gid;
    run_result r = run_program("/bin/sh", {"-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

// install_run with what most cases install from: the files a ("alpha\n")
// and b ("beta\n") and the empty directory d.
struct install_sources : install_run {
  void SetUp() override {
    write_file(at("a"), "alpha\n");
    write_file(at("b"), "beta\n");
    mkdir(at("d").c_str(), 0755);
  }
};
