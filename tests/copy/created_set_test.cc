#include "created_set.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/cli.h"
#include "support/fixtures.h"
#include "unique_fd.h"

namespace {

struct set_deleter {
  void operator()(file_set *set) const { free_file_set(set); }
};
using owned_set = std::unique_ptr<file_set, set_deleter>;

// The set is freed when the owner goes out of scope, also when an ASSERT leaves the test early.
owned_set make_set() {
  return owned_set(create_file_set(created_destinations_initial_size));
}

// All other fields are zero. The set tests can therefore describe files that don't exist, and a
// lookup that depended on another attribute would get no help from it.
struct stat attributes_of(ino_t inode, dev_t device) {
  struct stat st {};
  st.st_ino = inode;
  st.st_dev = device;
  return st;
}

// A tree with directories d and d/e, a link l to d, and the working
// directory moved into it for the duration of the fixture.
struct entry_tree {
  temp_dir dir;
  unique_fd start;
  entry_tree() {
    // Opened before the chdir below, since "." has to mean the old working directory. The
    // destructor goes back through this descriptor, and its body runs before the members are
    // destroyed, so the process has left the tree by the time dir is cleaned up.
    start.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mkdir((dir / "d").c_str(), 0755) != 0 || mkdir((dir / "d/e").c_str(), 0755) != 0 ||
        symlink("d", (dir / "l").c_str()) != 0 || chdir(dir.path.c_str()) != 0) {
      ADD_FAILURE() << "cannot build the tree";
    }
  }
  ~entry_tree() {
    if (fchdir(start.get()) != 0) {
      ADD_FAILURE() << "cannot return";
    }
  }
};

TEST(same_entry_name_test, compares_final_components_and_directory_parts) {
  entry_tree tree;
  struct case_row {
    const char *name;
    const char *first;
    const char *second;
    bool expected;
  };
  const case_row rows[] = {
      {"dot prefix", "x", "./x", true},
      {"different components", "x", "y", false},
      // No file system access happens when the components differ, so a
      // missing directory part does not matter.
      {"different components, missing directories", "nowhere/x", "elsewhere/y", false},
      {"root spelled twice", "/f", "//f", true},
      {"trailing slashes", "d/e/", "d/e", true},
      {"doubled slashes", "d//f", "d/f", true},
      {"same component, other directory", "d/f", "d/e/f", false},
      {"different length", "d/fo", "d/f", false},
      {"dot dot", "d/e/f", "d/e/../e/f", true},
      {"directory part is a link, compared as the link", "l/f", "d/f", false},
      {"only slashes", "/", "//", true},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(same_entry_name(AT_FDCWD, row.first, AT_FDCWD, row.second), row.expected);
    EXPECT_EQ(same_entry_name(AT_FDCWD, row.second, AT_FDCWD, row.first), row.expected);
  }
}

TEST(same_entry_name_test, resolves_each_name_against_its_own_directory) {
  entry_tree tree;
  unique_fd d(open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  unique_fd e(open("d/e", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(same_entry_name(d.get(), "f", AT_FDCWD, "d/f"));
  EXPECT_TRUE(same_entry_name(e.get(), "../f", d.get(), "f"));
  EXPECT_TRUE(same_entry_name(d.get(), "f", AT_FDCWD, (tree.dir / "d/f").c_str()));
  EXPECT_FALSE(same_entry_name(d.get(), "f", e.get(), "f"));
}

TEST(same_entry_name_test, ends_program_when_directory_part_cannot_be_examined) {
  entry_tree tree;
  struct case_row {
    const char *name;
    const char *missing;
    const char *expected;  // the end of the one line on standard error
  };
  // The directory part is quoted like any file name in install's messages,
  // so that a control character in it cannot forge another line.
  const case_row rows[] = {
      {"plain name", "missing//f", ": 'missing': No such file or directory\n"},
      {"newline in the name", "new\nline/f", ": 'new'$'\\n''line': No such file or directory\n"},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    run_result result =
        run_in_child([&] { same_entry_name(AT_FDCWD, "d/f", AT_FDCWD, row.missing); });
    EXPECT_EQ(result.status, 1);
    std::string expected = row.expected;
    ASSERT_GE(result.err.size(), expected.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - expected.size()), expected) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST(file_set_test, adds_and_finds_by_name_inode_and_device) {
  entry_tree tree;
  owned_set set = make_set();
  set_add_file(set.get(), "f", attributes_of(10, 1));
  EXPECT_EQ(file_set_size(set.get()), 1u);

  struct case_row {
    const char *name;
    const char *file_name;
    ino_t inode;
    dev_t device;
    bool expected;
  };
  const case_row rows[] = {
      {"same entry", "f", 10, 1, true},
      {"same entry by another name", "./f", 10, 1, true},
      {"file replaced: other inode", "f", 11, 1, false},
      {"other device", "f", 10, 2, false},
      {"other name", "g", 10, 1, false},
      {"same name in another directory", "d/f", 10, 1, false},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(set_has_file(set.get(), row.file_name, attributes_of(row.inode, row.device)),
              row.expected);
  }

  // An equal entry leaves the set unchanged; a different one is added.
  set_add_file(set.get(), "./f", attributes_of(10, 1));
  EXPECT_EQ(file_set_size(set.get()), 1u);
  set_add_file(set.get(), "d/f", attributes_of(10, 1));
  EXPECT_EQ(file_set_size(set.get()), 2u);
  EXPECT_TRUE(set_has_file(set.get(), "d/f", attributes_of(10, 1)));
}

TEST(file_set_test, no_set_holds_nothing) {
  set_add_file(nullptr, "f", attributes_of(1, 1));
  EXPECT_FALSE(set_has_file(nullptr, "f", attributes_of(1, 1)));
  EXPECT_EQ(file_set_size(nullptr), 0u);
}

TEST(file_set_test, keeps_every_entry_while_growing) {
  owned_set set = make_set();
  // Names that share their final component and inodes that repeat, so that
  // entries collide on each part of the key.
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    set_add_file(set.get(), ("n" + std::to_string(i % 1000)).c_str(),
                 attributes_of(static_cast<ino_t>(i / 1000) * 4096, static_cast<dev_t>(i % 3)));
  }
  EXPECT_EQ(file_set_size(set.get()), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string name = "n" + std::to_string(i % 1000);
    ino_t inode = static_cast<ino_t>(i / 1000) * 4096;
    ASSERT_TRUE(set_has_file(set.get(), name.c_str(), attributes_of(inode, i % 3))) << i;
    ASSERT_FALSE(set_has_file(set.get(), name.c_str(), attributes_of(inode + 1, i % 3))) << i;
  }
}

}  // namespace
