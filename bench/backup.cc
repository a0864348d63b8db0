// Numbered backups in large directories: make_backup reads the directory
// once, so its time must stay a small constant multiple of one bare listing
// of the same directory. Prints, for 1,000 / 10,000 / 50,000 entries, the
// time of make_backup, the time of a readdir pass (the floor, measured in
// the same run over the same directory) and their ratio.
#include "backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "support/scratch.h"

namespace {

bool create_entry(int dir_fd, const std::string &name) {
  int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(name.c_str());
    return false;
  }
  close(fd);
  return true;
}

// A directory of count entries: other files, and one numbered backup of
// "target" for every hundred of them.
bool fill_directory(int dir_fd, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    std::string name = i % 100 == 0 ? "target.~" + std::to_string(i / 100 + 1) + "~"
                                    : "source-file-" + std::to_string(i) + ".c";
    if (!create_entry(dir_fd, name)) {
      return false;
    }
  }
  return create_entry(dir_fd, "target");
}

// Seconds of one opendir/readdir/closedir pass over the directory, best of rounds.
double time_listing(const char *path, int rounds, size_t *entries) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    double start = now_seconds();
    DIR *dir = opendir(path);
    if (dir == nullptr) {
      return -1;
    }
    size_t seen = 0;
    while (const dirent *entry = readdir(dir)) {
      seen += entry->d_name[0] != '\0';
    }
    closedir(dir);
    double elapsed = now_seconds() - start;
    *entries = seen;
    if (round == 0 || elapsed < best) {
      best = elapsed;
    }
  }
  return best;
}

// Seconds of one numbered make_backup of "target", best of rounds. The
// backup is renamed back after each round, so the directory keeps its size.
double time_backup(int dir_fd, int rounds) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    double start = now_seconds();
    char *made = make_backup(dir_fd, "target", numbered_backups);
    double elapsed = now_seconds() - start;
    if (made == nullptr) {
      perror("make_backup");
      return -1;
    }
    if (renameat(dir_fd, made, dir_fd, "target") != 0) {
      perror("renameat");
      free(made);
      return -1;
    }
    free(made);
    if (round == 0 || elapsed < best) {
      best = elapsed;
    }
  }
  return best;
}

}  // namespace

int main() {
  const size_t sizes[] = {1000, 10000, 50000};
  int status = 0;
  for (size_t count : sizes) {
    temp_dir scratch("melvane-bench-backup-");
    const std::string &path = scratch.path;
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rounds = count <= 10000 ? 30 : 10;
    size_t entries = 0;
    double backup = -1;
    double floor = -1;
    if (dir_fd >= 0 && fill_directory(dir_fd, count)) {
      // Warm the directory's cache once, then take the best of each.
      time_listing(path.c_str(), 2, &entries);
      floor = time_listing(path.c_str(), rounds, &entries);
      backup = time_backup(dir_fd, rounds);
    }
    if (dir_fd >= 0) {
      close(dir_fd);
    }
    if (backup < 0 || floor <= 0) {
      fprintf(stderr, "backup benchmark failed for %zu entries\n", count);
      status = 1;
      continue;
    }
    printf("backup make_backup %6zu entries: %9.1f us, readdir floor %9.1f us, ratio %.2f\n",
           entries, backup * 1e6, floor * 1e6, backup / floor);
  }
  return status;
}
