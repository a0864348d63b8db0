// Backup methods and names. A backup is always made by renaming the old file;
// no data is copied. Rules kept here:
//  1. A numbered backup is renamed with no-replace, so it never clobbers a
//     file, even one that another process created after the scan.
//  2. Version numbers stay decimal digit strings; they have no upper bound.
//  3. The directory is read once per attempt, so the cost is linear in its
//     size; an attempt is repeated only when a rescan finds a new candidate.
//  4. Nothing here prints; failures come back as null with errno set.
#include "backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "dir_stream.h"
#include "fd_not_std.h"
#include "file_identity.h"
#include "file_names.h"
#include "keyword.h"
#include "malloc_ptr.h"
#include "unique_fd.h"

const char *backup_suffix = nullptr;

namespace {

// A backup keyword and the method it selects.
struct backup_keyword {
  const char *word;
  backup_type method;
};

// Keywords and their methods, in the order that decides abbreviations and
// the listing of valid words.
constexpr backup_keyword backup_keyword_table[] = {
    {"none", no_backups},
    {"off", no_backups},
    {"simple", simple_backups},
    {"never", simple_backups},
    {"existing", numbered_existing_backups},
    {"nil", numbered_existing_backups},
    {"numbered", numbered_backups},
    {"t", numbered_backups},
};
constexpr size_t backup_keyword_count = std::size(backup_keyword_table);

// The two lists the keyword matcher reads, taken from the table when the
// program is compiled: the words closed by a null pointer, and the methods.
constexpr std::array<const char *, backup_keyword_count + 1> backup_words = [] {
  std::array<const char *, backup_keyword_count + 1> words{};
  for (size_t i = 0; i < backup_keyword_count; ++i) {
    words[i] = backup_keyword_table[i].word;
  }
  words[backup_keyword_count] = nullptr;
  return words;
}();
constexpr std::array<backup_type, backup_keyword_count> backup_methods = [] {
  std::array<backup_type, backup_keyword_count> methods{};
  for (size_t i = 0; i < backup_keyword_count; ++i) {
    methods[i] = backup_keyword_table[i].method;
  }
  return methods;
}();
static_assert(sizeof(backup_type) == 4);

backup_type match_backup_keyword(const char *context, const char *word) {
  ptrdiff_t index = match_keyword_or_exit(context, word, backup_words.data(), backup_methods.data(),
                                          sizeof backup_methods[0], keyword_failure_exit);
  return backup_methods[static_cast<size_t>(index)];
}

// Outcome of scanning a directory for numbered backups.
enum scan_outcome {
  scan_same_length,  // the next version has as many digits as the highest one
  scan_longer,       // the highest version was all nines: one more digit
  scan_new,          // no numbered backup, or the directory could not be read
  scan_out_of_memory,
};

// Every file system takes names of this many bytes (the smallest name limit
// a POSIX system may have): a shorter candidate needs no look at the limit,
// and a directory that reports no limit is held to it.
constexpr size_t portable_name_length = _POSIX_NAME_MAX;

// The name limit of the directory: not asked yet, no limit, or a length.
constexpr long limit_unknown = -2;
constexpr long limit_none = -1;

// The state of one make_backup call. The candidate buffer, the directory
// path and the listed directory belong to it until the end of the call; only
// a candidate that became the backup's name is handed to the caller.
struct backup_attempt {
  int dir_fd;          // the caller's directory descriptor
  const char *name;    // the name relative to it
  size_t base_offset;  // where the final component starts
  size_t base_length;  // its length without trailing slashes
  size_t stem_length;  // base_offset + base_length
  backup_type method;  // numbered_existing_backups turns simple when none is found
  const char *suffix;  // backup_suffix
  size_t suffix_length;

  malloc_text buffer;  // the candidate: the stem, then the extension
  size_t capacity = 0;
  malloc_text dir_path;  // the directory part followed by "."
  dir_stream dir;        // the listed directory, kept for the rename
  long name_limit = limit_unknown;
};

// Grows the candidate buffer to hold at least required bytes. False on
// exhausted memory (the old buffer stays owned by the attempt).
bool reserve_candidate(backup_attempt &attempt, size_t required) {
  if (required <= attempt.capacity) {
    return true;
  }
  if (required > SIZE_MAX / 3) {
    return false;
  }
  size_t grown = required + required / 2;
  if (!resize_block(attempt.buffer, grown)) {
    return false;
  }
  attempt.capacity = grown;
  return true;
}

// The path of the directory that holds the name: its directory part
// followed by ".". Null on exhausted memory.
const char *directory_path(backup_attempt &attempt) {
  if (attempt.dir_path == nullptr) {
    malloc_text path(static_cast<char *>(malloc(attempt.base_offset + 2)));
    if (path == nullptr) {
      return nullptr;
    }
    memcpy(path.get(), attempt.name, attempt.base_offset);
    path.get()[attempt.base_offset] = '.';
    path.get()[attempt.base_offset + 1] = '\0';
    attempt.dir_path = std::move(path);
  }
  return attempt.dir_path.get();
}

bool all_nines(const char *digits, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (digits[i] != '9') {
      return false;
    }
  }
  return true;
}

// The length of the version digits of a directory entry that is a numbered
// backup of the base ("BASE.~N~", N without leading zero), or 0.
size_t numbered_version_length(const char *entry, const char *base, size_t base_length) {
  if (strncmp(entry, base, base_length) != 0) {
    return 0;
  }
  const char *p = entry + base_length;
  if (p[0] != '.' || p[1] != '~' || p[2] < '1' || p[2] > '9') {
    return 0;
  }
  const char *digits = p + 2;
  size_t length = 1;
  while (digits[length] >= '0' && digits[length] <= '9') {
    ++length;
  }
  if (digits[length] != '~' || digits[length + 1] != '\0') {
    return 0;
  }
  return length;
}

// Writes ".~" + (version + 1) + "~" after the stem. False on exhausted memory.
bool write_next_version(backup_attempt &attempt, const char *version, size_t length, bool nines) {
  size_t next_length = length + (nines ? 1 : 0);
  if (!reserve_candidate(attempt, attempt.stem_length + next_length + 4)) {
    return false;
  }
  char *out = attempt.buffer.get() + attempt.stem_length;
  out[0] = '.';
  out[1] = '~';
  char *digits = out + 2;
  if (nines) {
    digits[0] = '1';
    memset(digits + 1, '0', length);
  } else {
    memcpy(digits, version, length);
    size_t i = length;
    while (digits[i - 1] == '9') {
      digits[--i] = '0';
    }
    ++digits[i - 1];
  }
  digits[next_length] = '~';
  digits[next_length + 1] = '\0';
  return true;
}

// Lists the directory of the name and raises the candidate's version past
// every numbered backup found. The candidate's digits already stand after
// the stem (".~1~" on the first pass, the previous candidate on later ones).
scan_outcome scan_numbered_backups(backup_attempt &attempt) {
  if (attempt.dir.valid()) {
    rewinddir(attempt.dir.get());
  } else {
    const char *path = directory_path(attempt);
    if (path == nullptr) {
      return scan_out_of_memory;
    }
    int descriptor;
    attempt.dir.reset(open_dir_stream_at(attempt.dir_fd, path, 0, &descriptor));
    if (!attempt.dir.valid()) {
      return errno == ENOMEM ? scan_out_of_memory : scan_new;
    }
  }

  const char *base = attempt.name + attempt.base_offset;
  scan_outcome outcome = scan_new;
  // Only this many leading digits of the candidate take part in the
  // comparison; every pass starts from one.
  size_t compared_digits = 1;
  while (const struct dirent *entry = readdir(attempt.dir.get())) {
    size_t length = numbered_version_length(entry->d_name, base, attempt.base_length);
    if (length == 0 || length < compared_digits) {
      continue;
    }
    const char *version = entry->d_name + attempt.base_length + 2;
    if (length == compared_digits &&
        memcmp(version, attempt.buffer.get() + attempt.stem_length + 2, length) < 0) {
      continue;
    }
    bool nines = all_nines(version, length);
    if (!write_next_version(attempt, version, length, nines)) {
      return scan_out_of_memory;
    }
    compared_digits = length + (nines ? 1 : 0);
    outcome = nines ? scan_longer : scan_same_length;
  }
  return outcome;
}

// The name limit of the directory open at fd: the length the system reports
// less one, portable_name_length when it reports no limit, limit_none when
// the query fails.
long reported_name_limit(int fd) {
  errno = 0;
  long reported = fpathconf(fd, _PC_NAME_MAX);
  if (errno != 0) {
    return limit_none;
  }
  return reported < 0 ? static_cast<long>(portable_name_length) : reported - 1;
}

// Asks the system for the name limit of the directory, once per call.
long directory_name_limit(backup_attempt &attempt) {
  if (attempt.name_limit != limit_unknown) {
    return attempt.name_limit;
  }
  if (attempt.dir.valid()) {
    attempt.name_limit = reported_name_limit(dirfd(attempt.dir.get()));
    return attempt.name_limit;
  }
  // The directory could not be listed; look at it through a path-only
  // descriptor, which needs no read permission and resolves the directory
  // part relative to the caller's descriptor.
  const char *path = directory_path(attempt);
  unique_fd path_only(path == nullptr
                          ? -1
                          : openat_not_std(attempt.dir_fd, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  attempt.name_limit = path_only.valid() ? reported_name_limit(path_only.get()) : limit_none;
  return attempt.name_limit;
}

// Shortens a candidate whose final component is too long for the directory
// to the unextended base (at most limit - 1 characters of it) followed by
// "~". Returns whether the candidate was shortened.
bool shorten_if_too_long(backup_attempt &attempt) {
  char *component = attempt.buffer.get() + attempt.base_offset;
  size_t length = strlen(component);
  if (length <= portable_name_length) {
    return false;
  }
  long limit = directory_name_limit(attempt);
  if (limit == limit_none || length <= static_cast<size_t>(limit)) {
    return false;
  }
  size_t kept = attempt.base_length;
  size_t room = limit > 1 ? static_cast<size_t>(limit - 1) : 0;
  if (kept > room) {
    kept = room;
  }
  component[kept] = '~';
  component[kept + 1] = '\0';
  return true;
}

// Starts the candidate buffer of a call for name with room for any
// extension, numbered candidates at version 1. False on exhausted memory.
bool start_attempt(backup_attempt &attempt) {
  const char *base = final_component(attempt.name);
  attempt.base_offset = static_cast<size_t>(base - attempt.name);
  attempt.base_length = final_component_length(base);
  attempt.stem_length = attempt.base_offset + attempt.base_length;
  attempt.suffix_length = strlen(attempt.suffix);
  size_t extension_room = attempt.suffix_length + 1 > 9 ? attempt.suffix_length + 1 : 9;
  if (!reserve_candidate(attempt, attempt.stem_length + extension_room + 1)) {
    return false;
  }
  // Later passes keep the previous candidate's digits.
  memcpy(attempt.buffer.get() + attempt.stem_length, ".~1~", 5);
  return true;
}

void append_suffix(backup_attempt &attempt) {
  memcpy(attempt.buffer.get() + attempt.stem_length, attempt.suffix, attempt.suffix_length + 1);
}

// What composing a candidate gave.
enum candidate_outcome {
  candidate_taken,      // as composed
  candidate_shortened,  // cut to fit the directory: it no longer ends in the extension
  candidate_out_of_memory,
};

// Writes the next candidate: the stem followed by the suffix for simple
// backups, else by the version after every numbered backup listed. With
// numbered_existing_backups and none listed the suffix is taken instead, and
// the attempt is a simple one from then on. A candidate of a listing that
// found no numbered backup, or whose version grew a digit, is shortened when
// too long for the directory.
candidate_outcome compose_candidate(backup_attempt &attempt) {
  memcpy(attempt.buffer.get(), attempt.name, attempt.stem_length);
  if (attempt.method == simple_backups) {
    append_suffix(attempt);
    return candidate_taken;
  }
  scan_outcome outcome = scan_numbered_backups(attempt);
  if (outcome == scan_out_of_memory) {
    return candidate_out_of_memory;
  }
  if (outcome == scan_new && attempt.method == numbered_existing_backups) {
    append_suffix(attempt);
    attempt.method = simple_backups;
  }
  if (outcome != scan_same_length && shorten_if_too_long(attempt)) {
    return candidate_shortened;
  }
  return candidate_taken;
}

// The rename of a candidate: within the listed directory when there is one
// (by final components), else relative to the caller's directory.
struct rename_names {
  int source_dir;
  const char *source;
  int dir;
  const char *target;
};

// moved relative to moved_dir is the file to move; when moved_dir is the
// caller's directory, moved is in the same directory as the name.
rename_names rename_of(const backup_attempt &attempt, int moved_dir, const char *moved) {
  bool same_dir = moved_dir == attempt.dir_fd;
  if (attempt.dir.valid()) {
    int listed = dirfd(attempt.dir.get());
    return {same_dir ? listed : moved_dir, same_dir ? final_component(moved) : moved, listed,
            attempt.buffer.get() + attempt.base_offset};
  }
  return {moved_dir, moved, attempt.dir_fd, attempt.buffer.get()};
}

// Whether the target of the rename is the file spare describes (links
// followed).
bool target_is(const rename_names &names, const struct stat &spare) {
  struct stat target_status;
  return fstatat(names.dir, names.target, &target_status, 0) == 0 &&
         same_inode(target_status, spare);
}

// Whether a failed rename is worth another listing: another process made
// this numbered backup after the listing was read, so a rescan takes the
// next free number. A simple rename never refuses an existing name, so
// EEXIST there (a non-empty directory in the way) is final, and so is a
// refused shortened name, which a rescan would not change.
bool worth_rescan(const backup_attempt &attempt, unsigned int flags, bool shortened) {
  return errno == EEXIST && flags == RENAME_NOREPLACE && !shortened && attempt.dir.valid();
}

}  // namespace

backup_type select_backup_type(const char *context, const char *control) {
  if (control != nullptr && *control != '\0') {
    return match_backup_keyword(context, control);
  }
  const char *environment = getenv("VERSION_CONTROL");
  if (environment != nullptr && *environment != '\0') {
    return match_backup_keyword("$VERSION_CONTROL", environment);
  }
  return numbered_existing_backups;
}

void choose_backup_suffix(const char *suffix) {
  if (suffix == nullptr) {
    suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  }
  if (suffix != nullptr && *suffix != '\0' && final_component(suffix) == suffix) {
    backup_suffix = suffix;
  } else {
    backup_suffix = "~";
  }
}

const char *chosen_backup_suffix() {
  if (backup_suffix == nullptr) {
    choose_backup_suffix(nullptr);
  }
  return backup_suffix;
}

char *make_backup(int dir_fd, const char *name, backup_type method, const struct stat *spare,
                  bool *spared) {
  return make_backup_of(dir_fd, name, dir_fd, name, method, spare, spared);
}

char *make_backup_of(int dir_fd, const char *name, int moved_dir, const char *moved,
                     backup_type method, const struct stat *spare, bool *spared) {
  backup_attempt attempt{};
  attempt.dir_fd = dir_fd;
  attempt.name = name;
  attempt.method = method;
  attempt.suffix = chosen_backup_suffix();
  if (!start_attempt(attempt)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The candidate that the last rename refused.
  malloc_text refused;
  for (;;) {
    candidate_outcome outcome = compose_candidate(attempt);
    if (outcome == candidate_out_of_memory) {
      errno = ENOMEM;
      return nullptr;
    }
    bool shortened = outcome == candidate_shortened;
    // A rescan that yields the refused candidate again would fail again:
    // the name exists but is not listed (a case-insensitive file system,
    // for one).
    if (refused != nullptr && strcmp(refused.get(), attempt.buffer.get()) == 0) {
      errno = EEXIST;
      return nullptr;
    }
    refused.reset();

    rename_names names = rename_of(attempt, moved_dir, moved);
    // A shortened name no longer ends in the suffix, so it may name the
    // very file to be spared (the source of a copy): never move the backup
    // over that one.
    if (shortened && spare != nullptr && target_is(names, *spare)) {
      if (spared != nullptr) {
        *spared = true;
      }
      errno = EEXIST;
      return nullptr;
    }
    // A simple backup replaces an older one of the same name; a numbered
    // one never replaces anything.
    unsigned int flags = attempt.method == simple_backups ? 0 : RENAME_NOREPLACE;
    if (rename_with_flags(names.source_dir, names.source, names.dir, names.target, flags) == 0) {
      return attempt.buffer.release();
    }
    if (!worth_rescan(attempt, flags, shortened)) {
      return nullptr;
    }
    refused.reset(strdup(attempt.buffer.get()));
    if (refused == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
}

int rename_with_flags(int source_dir, const char *source, int target_dir, const char *target,
                      unsigned int flags) {
  int result = renameat2(source_dir, source, target_dir, target, flags);
  if (result == 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) {
    return result;
  }

  // The kernel or the file system lacks renameat2 or this flag: emulate.
  bool target_absent = false;
  struct stat status;
  if (flags == RENAME_NOREPLACE) {
    if (fstatat(target_dir, target, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOVERFLOW) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) {
      return -1;
    }
    target_absent = true;
  } else if (flags != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }

  size_t source_length = strlen(source);
  size_t target_length = strlen(target);
  if (source_length == 0 || target_length == 0 ||
      (source[source_length - 1] != '/' && target[target_length - 1] != '/')) {
    return renameat(source_dir, source, target_dir, target);
  }

  // A trailing slash asks for directory semantics, which the plain rename
  // does not check on every side by itself.
  if (fstatat(source_dir, source, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  bool source_is_dir = S_ISDIR(status.st_mode);
  if (target_absent) {
    if (!source_is_dir) {
      errno = ENOENT;
      return -1;
    }
  } else if (fstatat(target_dir, target, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !source_is_dir) {
      return -1;
    }
  } else {
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!source_is_dir) {
      errno = EISDIR;
      return -1;
    }
  }
  return renameat(source_dir, source, target_dir, target);
}
