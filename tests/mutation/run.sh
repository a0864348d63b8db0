#!/usr/bin/env bash
# The mutation check: every defence listed in tests/mutation/faults/*.txt is
# broken in turn, one line at a time, in a scratch copy of the tree, and the
# tests named for it must notice.
#
#   tests/mutation/run.sh [FAULTS.txt...]    (default: every file in faults/)
#
# A faults file holds blocks separated by blank lines ("#" lines are
# comments):
#
#   fault: <short name of the defence being broken>
#   file: <path relative to the repository root>
#   find: <exact text that occurs exactly once in that file>
#   replace: <the faulty text (may be empty)>
#   tests: <ctest -R regular expression naming the tests that must fail>
#
# The copy is configured and built once (tests on, benchmarks off, warnings
# as errors); for each fault only the test programs that the named tests run
# are rebuilt (ninja then compiles the changed file and links what uses it),
# the named tests are run, and the file is restored. One line per fault:
#   caught    at least one named test failed
#   SURVIVED  every named test ran and passed
#   skipped   none failed but some were skipped here (no root, no strace)
#   stale     the text to find is not there exactly once, or no test is named
#   broken    the faulty tree does not build
# The named tests are first run on the sound copy: when one fails there,
# the check stops, since its failures would prove nothing. The exit status
# is 1 when that happens, or when any fault survived, is stale or broken.
# MUTATION_JOBS sets the parallelism (default: nproc).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${MUTATION_JOBS:-$(nproc)}
if [[ $# -gt 0 ]]; then
  fault_files=("$@")
else
  fault_files=("$here"/tests/mutation/faults/*.txt)
fi
for f in "${fault_files[@]}"; do
  [[ -f "$f" ]] || { echo "mutation: no faults file $f" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/melvane-mutation-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Searchable by the unprivileged user some tests run programs as, as a
# build tree usually is: a test must fail because of the fault, not because
# of where the copy lies.
chmod 755 "$scratch"
tree=$scratch/tree
build=$scratch/build
mkdir "$tree"

# The tree as it stands, committed or not, without build directories.
if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$here" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' name; do
      [[ -e "$name" || -L "$name" ]] && printf '%s\0' "$name"
    done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$here" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$tree"
fi

echo "== mutation check: building a scratch copy"
cmake -S "$tree" -B "$build" -G Ninja -DMELVANE_WERROR=ON -DMELVANE_BENCH=OFF \
  -DMELVANE_TESTS=ON >"$scratch/configure.log" 2>&1 || {
  cat "$scratch/configure.log"
  exit 1
}
ninja -C "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || {
  tail -n 60 "$scratch/build.log"
  exit 1
}

# apply FILE FIND REPLACE: replaces the one occurrence of FIND in FILE.
# Status 0 done, 3 FIND is not there exactly once (or FILE is missing).
apply() {
  python3 - "$@" <<'EOF'
import sys
path, find, replace = sys.argv[1:4]
try:
    text = open(path, encoding="utf-8").read()
except OSError:
    sys.exit(3)
if not find or text.count(find) != 1:
    sys.exit(3)
open(path, "w", encoding="utf-8").write(text.replace(find, replace, 1))
EOF
}

# The ninja targets of the test programs that the tests named by REGEX run;
# empty output (and status 3) when no test is named, "all" when one of them
# runs something this build does not make.
targets_for() {
  ctest --test-dir "$build" -N -R "$1" --show-only=json-v1 2>/dev/null | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
tests = json.load(sys.stdin).get("tests", [])
if not tests:
    sys.exit(3)
targets = set()
for t in tests:
    program = os.path.realpath(t.get("command", [""])[0])
    if not program.startswith(build + "/"):
        print("all")
        sys.exit(0)
    targets.add(os.path.relpath(program, build))
print("\n".join(sorted(targets)))
' "$build"
}

caught=0
failed=0
report() {  # outcome name [detail]
  printf '%-9s %s%s\n' "$1" "$2" "${3:+ ($3)}"
  case $1 in
    caught) caught=$((caught + 1)) ;;
    skipped) ;;
    *) failed=$((failed + 1)) ;;
  esac
}

# run_fault NAME FILE FIND REPLACE TESTS
run_fault() {
  local name=$1 file=$2 find=$3 replace=$4 tests=$5
  if [[ -z "$name" || -z "$file" || -z "$tests" ]]; then
    report stale "${name:-?}" "a block without fault, file or tests"
    return
  fi
  local target_list
  if ! target_list=$(targets_for "$tests"); then
    report stale "$name" "no test matches '$tests'"
    return
  fi
  local path=$tree/$file
  local saved=$scratch/saved
  [[ -f "$path" ]] && cp "$path" "$saved"
  local status=0
  apply "$path" "$find" "$replace" || status=$?
  if [[ $status -ne 0 ]]; then
    report stale "$name" "the text to find is not in $file exactly once"
    return
  fi
  local -a targets=()
  [[ "$target_list" != all ]] && mapfile -t targets <<<"$target_list"
  local outcome
  if ! ninja -C "$build" -j "$jobs" "${targets[@]}" >"$scratch/fault.log" 2>&1; then
    outcome=broken
  else
    local out
    out=$(ctest --test-dir "$build" -R "$tests" -j "$jobs" --timeout 300 2>&1) || true
    if grep -qE '\*\*\*(Failed|Timeout|Exception)|Not Run|\(Failed\)' <<<"$out"; then
      outcome=caught
    elif grep -qE '\*\*\*Skipped|\(Skipped\)' <<<"$out"; then
      outcome=skipped
    elif grep -qE '100% tests passed' <<<"$out"; then
      outcome=SURVIVED
    else
      outcome=broken
      printf '%s\n' "$out" >"$scratch/fault.log"
    fi
  fi
  # Restored with a new time stamp, so that ninja builds the sound file again.
  cp "$saved" "$path"
  touch "$path"
  if [[ $outcome == broken ]]; then
    report broken "$name" "$(grep -m1 -E 'error|FAILED' "$scratch/fault.log" || true)"
  else
    report "$outcome" "$name"
  fi
}

# Every block of every file, in order.
declare -a f_name=() f_file=() f_find=() f_replace=() f_tests=() f_problem=()
add_block() {
  f_name+=("$name") f_file+=("$file") f_find+=("$find") f_replace+=("$replace")
  f_tests+=("$tests") f_problem+=("$problem")
}
for faults in "${fault_files[@]}"; do
  name='' file='' find='' replace='' tests='' problem='' in_block=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ -z "${line//[[:space:]]/}" ]]; then
      [[ $in_block -eq 1 ]] && add_block
      name='' file='' find='' replace='' tests='' problem='' in_block=0
      continue
    fi
    [[ "$line" == \#* ]] && continue
    in_block=1
    key=${line%%:*}
    value=${line#*:}
    value=${value# }
    case $key in
      fault) name=$value ;;
      file) file=$value ;;
      find) find=$value ;;
      replace) replace=$value ;;
      tests) tests=$value ;;
      *) problem="unknown line in $(basename "$faults"): $line" ;;
    esac
  done <"$faults"
  [[ $in_block -eq 1 ]] && add_block
done

# A fault counts as caught only by tests that pass on the sound tree.
union=''
for t in "${f_tests[@]}"; do
  [[ -n "$t" ]] && union+="${union:+|}($t)"
done
if [[ -n "$union" ]]; then
  echo "== mutation check: the named tests on the sound tree"
  if ! ctest --test-dir "$build" -R "$union" -j "$jobs" --timeout 300 >"$scratch/sound.log" 2>&1; then
    grep -E '\*\*\*|Failed' "$scratch/sound.log" || tail -n 20 "$scratch/sound.log"
    echo "mutation: the named tests fail without any fault" >&2
    exit 1
  fi
fi

echo "== mutation check: one fault at a time"
for i in "${!f_name[@]}"; do
  if [[ -n "${f_problem[$i]}" ]]; then
    report stale "${f_name[$i]:-?}" "${f_problem[$i]}"
    continue
  fi
  run_fault "${f_name[$i]}" "${f_file[$i]}" "${f_find[$i]}" "${f_replace[$i]}" "${f_tests[$i]}"
done

echo "== mutation check: $caught caught, $failed survived, stale or broken (${SECONDS}s)"
[[ $failed -eq 0 ]]
