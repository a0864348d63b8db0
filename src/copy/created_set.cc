// The set of files created during one run: a chained hash table of
// (name, inode, device) entries.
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
#include "file_names.h"

namespace {

// One remembered file. The entry owns its copy of the name.
struct file_entry {
  std::string name;
  uint64_t inode;
  uint64_t device;
  uint64_t name_hash;  // kept so that growing the table needs no rehash of names
  std::unique_ptr<file_entry> next;
};

// A key to look for: borrows the caller's name.
struct file_key {
  const char *name;
  uint64_t inode;
  uint64_t device;
  uint64_t name_hash;
};

// The table grows when it would hold more than four entries per five buckets.
// Both counts are far below SIZE_MAX / 5: every entry and bucket occupies
// memory of several bytes.
bool exceeds_load(size_t entries, size_t bucket_count) {
  return entries * 5 > bucket_count * 4;
}

uint64_t hash_name(std::string_view name) {
  uint64_t hash = 0;
  for (unsigned char byte : name) {
    hash = ((hash << 9) | (hash >> (64 - 9))) + byte;
  }
  return hash;
}

// The bucket of a name hash and inode in a table of bucket_count buckets.
size_t bucket_of(uint64_t name_hash, uint64_t inode, size_t bucket_count) {
  return static_cast<size_t>(((name_hash % bucket_count) ^ inode) % bucket_count);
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

// The smallest prime bucket count that holds entries within the load limit.
size_t bucket_count_for(size_t entries) {
  if (entries > SIZE_MAX / 8) {
    die_out_of_memory();
  }
  size_t count = entries + entries / 4 + 1;
  while (exceeds_load(entries, count) || !is_prime(count)) {
    ++count;
  }
  return count;
}

bool entry_matches(const file_entry &entry, const file_key &key) {
  return entry.inode == key.inode && entry.device == key.device &&
         same_entry_name(AT_FDCWD, entry.name.c_str(), AT_FDCWD, key.name);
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
// a final symbolic link. Ends the program when it cannot be examined.
struct stat examine_directory_part(int dir_fd, const char *name, const char *base) {
  std::string directory = directory_part(name, base);
  struct stat attributes;
  if (fstatat(dir_fd, directory.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) {
    error(EXIT_FAILURE, errno, "%s", directory.c_str());
  }
  return attributes;
}

}  // namespace

struct file_set {
  std::vector<std::unique_ptr<file_entry>> buckets;
  size_t count = 0;
};

namespace {

const file_entry *find_entry(const file_set &set, const file_key &key) {
  size_t bucket = bucket_of(key.name_hash, key.inode, set.buckets.size());
  for (const file_entry *entry = set.buckets[bucket].get(); entry != nullptr;
       entry = entry->next.get()) {
    if (entry_matches(*entry, key)) {
      return entry;
    }
  }
  return nullptr;
}

void grow_table(file_set &set) {
  std::vector<std::unique_ptr<file_entry>> old = std::move(set.buckets);
  set.buckets = std::vector<std::unique_ptr<file_entry>>(bucket_count_for(2 * set.count + 1));
  for (std::unique_ptr<file_entry> &head : old) {
    while (head != nullptr) {
      std::unique_ptr<file_entry> entry = std::move(head);
      head = std::move(entry->next);
      std::unique_ptr<file_entry> &target =
          set.buckets[bucket_of(entry->name_hash, entry->inode, set.buckets.size())];
      entry->next = std::move(target);
      target = std::move(entry);
    }
  }
}

file_key key_of(const char *name, const struct stat &attributes) {
  return {name, static_cast<uint64_t>(attributes.st_ino), static_cast<uint64_t>(attributes.st_dev),
          hash_name(name)};
}

}  // namespace

file_set *create_file_set(size_t expected_entries) {
  file_set *set = new file_set;
  set->buckets.resize(bucket_count_for(expected_entries));
  return set;
}

void free_file_set(file_set *set) {
  if (set == nullptr) {
    return;
  }
  // Unlink chains one entry at a time, so that no chain is freed recursively.
  for (std::unique_ptr<file_entry> &head : set->buckets) {
    while (head != nullptr) {
      head = std::move(head->next);
    }
  }
  delete set;
}

void set_add_file(file_set *set, const char *name, const struct stat &attributes) {
  if (set == nullptr) {
    return;
  }
  // The entry and its name are made before the look-up, as for any insertion.
  std::unique_ptr<file_entry> entry(new file_entry{name, static_cast<uint64_t>(attributes.st_ino),
                                                   static_cast<uint64_t>(attributes.st_dev),
                                                   hash_name(name), nullptr});
  file_key key{entry->name.c_str(), entry->inode, entry->device, entry->name_hash};
  if (find_entry(*set, key) != nullptr) {
    return;  // the set keeps the older, equal entry
  }
  if (exceeds_load(set->count + 1, set->buckets.size())) {
    grow_table(*set);
  }
  std::unique_ptr<file_entry> &head =
      set->buckets[bucket_of(entry->name_hash, entry->inode, set->buckets.size())];
  entry->next = std::move(head);
  head = std::move(entry);
  ++set->count;
}

bool set_has_file(const file_set *set, const char *name, const struct stat &attributes) {
  if (set == nullptr) {
    return false;
  }
  return find_entry(*set, key_of(name, attributes)) != nullptr;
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
  return directory1.st_ino == directory2.st_ino && directory1.st_dev == directory2.st_dev;
}
