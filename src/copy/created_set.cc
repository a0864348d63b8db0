// The set of files created during one run: a hash table of
// (name, inode, device) entries with open addressing. The slot array holds
// the inode, device and name hash of each entry, so that a look-up compares
// those in place and touches a name only when they all match.
#include "created_set.h"

#include <error.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "file_identity.h"
#include "file_names.h"
#include "quote.h"

namespace {

// One remembered file; an empty slot has no name. The entry owns its copy
// of the name; releasing the slot frees it.
struct file_slot {
  std::unique_ptr<char[]> name;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t name_hash = 0;  // kept so that growing the table hashes no name again
};

// A key to look for: borrows the caller's name.
struct file_key {
  const char *name;
  uint64_t inode;
  uint64_t device;
  uint64_t name_hash;
};

// The table grows when more than half of its slots would be used, which
// keeps probe sequences short. Both counts are far below SIZE_MAX / 2: every
// slot occupies memory of several bytes.
bool exceeds_load(size_t entries, size_t slot_count) {
  return entries * 2 > slot_count;
}

// The hash of a name covers its final component without trailing slashes:
// names that denote the same entry ("f", "./f", "d/f" and "d//f" in the
// same place) must land in the same slot sequence. For a name that is a
// single component, as the copy engine's destination names are, this is the
// hash of the whole name.
uint64_t hash_name(const char *name) {
  const char *base = final_component(name);
  std::string_view component(base, final_component_length(base));
  uint64_t hash = 0;
  for (unsigned char byte : component) {
    hash = ((hash << 9) | (hash >> (64 - 9))) + byte;
  }
  return hash;
}

// The first slot of a name hash and inode in a table of slot_count slots.
size_t home_slot(uint64_t name_hash, uint64_t inode, size_t slot_count) {
  return static_cast<size_t>(((name_hash % slot_count) ^ inode) % slot_count);
}

bool is_prime(size_t candidate) {
  if (candidate < 2) {
    return false;
  }
  for (size_t divisor = 2; divisor <= candidate / divisor; ++divisor) {
    if (candidate % divisor == 0) {
      return false;
    }
  }
  return true;
}

// The smallest prime slot count that holds entries within the load limit.
size_t slot_count_for(size_t entries) {
  if (entries > SIZE_MAX / 8) {
    die_out_of_memory();
  }
  size_t count = 2 * entries + 1;
  while (!is_prime(count)) {
    ++count;
  }
  return count;
}

// The directory part of name, whose final component starts at base: the
// text before base without the slashes that end it; "/" when that text is
// only slashes, "." when there is none.
std::string directory_part(const char *name, const char *base) {
  size_t length = static_cast<size_t>(base - name);
  if (length == 0) {
    return ".";
  }
  while (length > 0 && name[length - 1] == '/') {
    --length;
  }
  if (length == 0) {
    return "/";
  }
  return std::string(name, length);
}

// The status of the directory part of name relative to dir_fd, not following
// a final symbolic link. Ends the program when it cannot be examined, naming
// the directory quoted as every file name in install's messages is.
struct stat examine_directory_part(int dir_fd, const char *name, const char *base) {
  std::string directory = directory_part(name, base);
  struct stat attributes;
  if (fstatat(dir_fd, directory.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
    error(EXIT_FAILURE, errno, "%s", quote_file(directory.c_str()));
  }
  return attributes;
}

bool slot_matches(const file_slot &slot, const file_key &key) {
  return slot.inode == key.inode && slot.device == key.device &&
         same_entry_name(AT_FDCWD, slot.name.get(), AT_FDCWD, key.name);
}

file_key key_of(const char *name, const struct stat &attributes) {
  return {name, static_cast<uint64_t>(attributes.st_ino), static_cast<uint64_t>(attributes.st_dev),
          hash_name(name)};
}

}  // namespace

struct file_set {
  std::vector<file_slot> slots;
  size_t count = 0;
};

namespace {

// The slot holding an entry equal to key, or the empty slot where it would
// go. The table always has empty slots, so the probe ends.
size_t probe(const file_set &set, const file_key &key) {
  size_t slot_count = set.slots.size();
  size_t index = home_slot(key.name_hash, key.inode, slot_count);
  while (set.slots[index].name != nullptr) {
    if (set.slots[index].name_hash == key.name_hash && slot_matches(set.slots[index], key)) {
      break;
    }
    index = index + 1 == slot_count ? 0 : index + 1;
  }
  return index;
}

// The empty slot for an entry that is known to be absent.
size_t free_slot(const std::vector<file_slot> &slots, uint64_t name_hash, uint64_t inode) {
  size_t index = home_slot(name_hash, inode, slots.size());
  while (slots[index].name != nullptr) {
    index = index + 1 == slots.size() ? 0 : index + 1;
  }
  return index;
}

void grow_table(file_set &set) {
  std::vector<file_slot> old = std::move(set.slots);
  set.slots = std::vector<file_slot>(slot_count_for(2 * set.count + 1));
  for (file_slot &slot : old) {
    if (slot.name != nullptr) {
      set.slots[free_slot(set.slots, slot.name_hash, slot.inode)] = std::move(slot);
    }
  }
}

}  // namespace

file_set *create_file_set(size_t expected_entries) {
  file_set *set = new file_set;
  set->slots.resize(slot_count_for(expected_entries));
  return set;
}

void free_file_set(file_set *set) {
  delete set;
}

void set_add_file(file_set *set, const char *name, const struct stat &attributes) {
  if (set == nullptr) {
    return;
  }
  file_key key = key_of(name, attributes);
  size_t index = probe(*set, key);
  if (set->slots[index].name != nullptr) {
    return;  // the set keeps the older, equal entry
  }
  if (exceeds_load(set->count + 1, set->slots.size())) {
    grow_table(*set);
    index = free_slot(set->slots, key.name_hash, key.inode);
  }
  size_t length = strlen(name);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  memcpy(copy.get(), name, length + 1);
  file_slot &slot = set->slots[index];
  slot.name = std::move(copy);
  slot.inode = key.inode;
  slot.device = key.device;
  slot.name_hash = key.name_hash;
  ++set->count;
}

bool set_has_file(const file_set *set, const char *name, const struct stat &attributes) {
  if (set == nullptr) {
    return false;
  }
  return set->slots[probe(*set, key_of(name, attributes))].name != nullptr;
}

size_t file_set_size(const file_set *set) {
  return set == nullptr ? 0 : set->count;
}

bool same_entry_name(int dir_fd1, const char *name1, int dir_fd2, const char *name2) {
  const char *base1 = final_component(name1);
  const char *base2 = final_component(name2);
  size_t length1 = final_component_length(base1);
  size_t length2 = final_component_length(base2);
  if (length1 != length2 || memcmp(base1, base2, length1) != 0) {
    return false;
  }
  struct stat directory1 = examine_directory_part(dir_fd1, name1, base1);
  struct stat directory2 = examine_directory_part(dir_fd2, name2, base2);
  return same_inode(directory1, directory2);
}
