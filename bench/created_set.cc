// Insertion into the set of created files: the time per insertion must stay
// flat as the set grows. Prints the time per insertion for 10k, 100k and 1M
// entries and its ratio to the smallest run. Once a table outgrows the
// processor caches each insertion costs a memory access, so each line also
// gives the ratio to a floor measured at the same size: inserting the same
// names into the standard library's hash set.
#include "created_set.h"

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t inode_of(size_t i) {
  return 1000003 + i * 7;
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
      attributes.st_ino = inode_of(i);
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

// Seconds per insertion of the same names into the standard library's hash
// set, best of rounds: a reference that pays the same memory costs.
double time_reference(const std::vector<std::string> &names, size_t count, int rounds) {
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    std::unordered_set<std::string> reference;
    double start = now_seconds();
    for (size_t i = 0; i < count; ++i) {
      reference.insert(names[i]);
    }
    double elapsed = (now_seconds() - start) / static_cast<double>(count);
    if (reference.size() != count) {
      return -1;
    }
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
  // An untimed run first, so that the processor clock and the allocator are
  // warm when the smallest run is measured.
  if (time_insertions(names, sizes[1], 1) < 0) {
    return 1;
  }
  double smallest = 0;
  for (size_t count : sizes) {
    int rounds = count < 1000000 ? 5 : 3;
    double per_insertion = time_insertions(names, count, rounds);
    if (per_insertion < 0) {
      return 1;
    }
    double floor = time_reference(names, count, rounds);
    if (smallest == 0) {
      smallest = per_insertion;
    }
    printf(
        "created_set insert %8zu entries: %7.1f ns per insertion, ratio %.2f to 10k; "
        "std::unordered_set %6.1f ns, ratio %.2f to it\n",
        count, per_insertion * 1e9, per_insertion / smallest, floor * 1e9, per_insertion / floor);
  }
  return 0;
}
