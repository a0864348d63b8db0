#!/usr/bin/env bash
# Sets up, builds and runs melvane.
#   scripts/dev.sh example   install what is missing, build, run a small example
#   scripts/dev.sh test      install what is missing, build, run the whole test suite
#                            (normal build, the mutation check, AddressSanitizer+UBSan,
#                            then the fuzzers)
#   scripts/dev.sh bench     install what is missing, build optimised (build-release), run the benchmarks
#   scripts/dev.sh format    install what is missing, check the format of every C++ file
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)

packages=(cmake ninja-build g++ clang libclang-rt-14-dev
          git build-essential debhelper
          libgtest-dev libgmock-dev libbenchmark-dev gettext libacl1-dev
          acl btrfs-progs xfsprogs dosfstools e2fsprogs util-linux mount binutils
          man-db groff-base bash-completion dpkg-dev texinfo info install-info
          lintian make autoconf strace locales clang-format-15 python3 zsh fish
          devscripts mmdebstrap gpg gpg-agent)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "== installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# build DIR [cmake options...]
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DMELVANE_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

run_example() {
  build build
  local demo
  demo=$(mktemp -d)
  trap 'rm -rf "$demo"' RETURN
  echo "== test: is /etc a directory and 10 greater than 9?"
  if build/bin/test -d /etc -a 10 -gt 9; then echo "yes (status 0)"; else echo "no (status $?)"; fi
  echo "== install: copy a script into a new directory tree with mode 0750, verbosely"
  printf '#!/bin/sh\necho hello\n' >"$demo/hello.sh"
  build/bin/install -v -D -m 0750 "$demo/hello.sh" "$demo/prefix/bin/hello" || true
  ls -l "$demo/prefix/bin" 2>/dev/null || true
}

# The C++ files of the tree: those git tracks, or in an unpacked release
# tarball (no git history) every one of them.
cxx_files() {
  if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
    git ls-files '*.cc' '*.h'
  else
    find . -path './build*' -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print | sort
  fi
}

check_format() {
  echo "== format check"
  cxx_files | xargs clang-format-15 --dry-run --Werror
}

run_tests() {
  check_format
  local summary
  summary=$(mktemp)
  echo "== build and test"
  build build
  ctest --test-dir build -j "$jobs" --output-on-failure | tee -a "$summary"
  echo "== mutation check"
  tests/mutation/run.sh | tee -a "$summary"
  echo "== sanitizers: build and test"
  build build-sanitize -DMELVANE_SANITIZE=ON -DMELVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure | tee -a "$summary"
  echo "== fuzzers"
  CC=clang CXX=clang++ build build-fuzz -DMELVANE_FUZZ=ON -DMELVANE_TESTS=OFF -DMELVANE_BENCH=OFF
  local corpus
  for f in build-fuzz/fuzz/fuzz_*; do
    [[ -x "$f" ]] || continue
    echo "-- $(basename "$f")"
    corpus=$(mktemp -d)
    if [[ -d "fuzz/corpus/$(basename "$f")" ]]; then
      cp -r "fuzz/corpus/$(basename "$f")/." "$corpus/"
    fi
    "$f" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1 || {
      tail -n 40 "$corpus.log"
      exit 1
    }
    tail -n 3 "$corpus.log"
    rm -rf "$corpus" "$corpus.log"
  done
  echo "== summary (normal build, mutation check, sanitizers; every fuzzer ran clean)"
  grep -E 'tests passed|mutation check: [0-9]' "$summary"
  rm -f "$summary"
}

run_benchmarks() {
  build build-release -DCMAKE_BUILD_TYPE=Release -DMELVANE_TESTS=OFF
  for b in build-release/bench/bench_*; do
    [[ -x "$b" ]] || continue
    echo "== $(basename "$b")"
    "$b"
  done
  # The start-up with the shared C++ runtime and libacl, as a distribution
  # links them (MELVANE_STATIC_RUNTIME=OFF), for comparison.
  build build-release-shared -DCMAKE_BUILD_TYPE=Release -DMELVANE_TESTS=OFF \
    -DMELVANE_STATIC_RUNTIME=OFF
  echo "== bench_startup (shared runtime)"
  build-release-shared/bench/bench_startup
}

install_packages
case "${1:-}" in
  example) run_example ;;
  test) run_tests ;;
  bench) run_benchmarks ;;
  format) check_format ;;
  *) echo "usage: $0 example|test|bench|format" >&2; exit 2 ;;
esac
