// Insertion into the set of created files: the time per insertion must stay
// flat as the set grows. Prints the time per insertion for 10k, 100k and 1M
// entries and its ratio to the smallest run.
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "created_set.h"

namespace {

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per insertion of count entries into a fresh set, best of rounds.
double time_insertions(const std::vector<std::string> &names, size_t count, int rounds) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    file_set *set = create_file_set(created_destinations_initial_size);
    struct stat attributes {};
    attributes.st_dev = 2049;
    double start = now_seconds();
    for (size_t i = 0; i < count; ++i) {
      attributes.st_ino = 1000003 + i * 7;
      set_add_file(set, names[i].c_str(), attributes);
    }
    double elapsed = (now_seconds() - start) / static_cast<double>(count);
    if (file_set_size(set) != count) {
      fprintf(stderr, "lost entries\n");
      return -1;
    }
    free_file_set(set);
    if (round == 0 || elapsed < best) {
      best = elapsed;
    }
  }
  return best;
}

}  // namespace

int main() {
  const size_t sizes[] = {10000, 100000, 1000000};
  std::vector<std::string> names;
  names.reserve(sizes[2]);
  for (size_t i = 0; i < sizes[2]; ++i) {
    names.push_back("file-" + std::to_string(i) + ".o");
  }
  double floor = 0;
  for (size_t count : sizes) {
    double per_insertion = time_insertions(names, count, count < 1000000 ? 5 : 3);
    if (per_insertion < 0) {
      return 1;
    }
    if (floor == 0) {
      floor = per_insertion;
    }
    printf("created_set insert %8zu entries: %7.1f ns per insertion, ratio %.2f\n", count,
           per_insertion * 1e9, per_insertion / floor);
  }
  return 0;
}
