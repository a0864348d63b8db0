// The set of files one run of the copy engine has created: entries of
// (name, inode, device), so that a later copy of the same run neither
// overwrites a file just made nor writes through a symbolic link just made.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// A hash set of file entries. Grows as needed; look-up and insertion take
// constant time on average.
struct file_set;

// The number of entries the set of created destinations is sized for.
constexpr size_t created_destinations_initial_size = 61;

// A new empty set sized for about expected_entries entries. Exhausted memory
// ends the program.
file_set *create_file_set(size_t expected_entries);

// Frees the set and every entry. The copy engine only reads and adds to the
// set it is given; its owner frees it (install once its last SOURCE is
// done).
void free_file_set(file_set *set);

// Adds (name, attributes.st_ino, attributes.st_dev) to set, keeping an equal
// entry that is already present. Does nothing when set is null. The name is
// copied. Exhausted memory ends the program.
void set_add_file(file_set *set, const char *name, const struct stat &attributes);

// True when set holds an entry equal to (name, attributes.st_ino,
// attributes.st_dev); false when set is null.
bool set_has_file(const file_set *set, const char *name, const struct stat &attributes);

// The number of entries in set.
size_t file_set_size(const file_set *set);

// True when name1 relative to dir_fd1 and name2 relative to dir_fd2 denote
// the same directory entry: equal final components (trailing slashes aside)
// whose directory parts, examined without following a final symbolic link,
// are the same directory. Either descriptor may be AT_FDCWD. Differing final
// components answer false without touching the file system. A directory part
// that cannot be examined ends the program with status 1.
bool same_entry_name(int dir_fd1, const char *name1, int dir_fd2, const char *name2);
