#!/usr/bin/env bash
# The plan phase of the install transaction in-process (bench/plan_bench.cpp): every file of an
# up-to-date install compared by size and SHA-256, against a loop that hashes the same files the
# way `openssl dgst -sha256` does. Leaves out what the end-to-end figure of install_bench.sh also
# holds (process start, manifest download and parsing, the console), so it shows the cost per
# file of the plan itself. Prints the median CPU and wall times of ROUNDS rounds (default 5) and
# the ratio plan / reference (1.00 = no overhead over hashing the files).
#
# With COMPARE_SOURCE set to another source tree that has bench/plan_bench.cpp (an export of an
# earlier commit with this file and its lines of bench/CMakeLists.txt copied in), that tree's
# plan_bench is built into BUILD_DIR/compare and both run in alternating rounds on the same files.
#
#   bash bench/plan_bench.sh [BUILD_DIR]    (default build-planbench in the source tree)
#   env: PLAN_FILES (default 10000) PLAN_MIB (default 2048) ROUNDS COMPARE_SOURCE JOBS (default 2)
#        BENCH_TMPDIR (default BUILD_DIR)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-planbench}
files=${PLAN_FILES:-10000}
mib=${PLAN_MIB:-2048}
rounds=${ROUNDS:-5}
jobs=${JOBS:-2}
compare_source=${COMPARE_SOURCE:-}

for n in "$files" "$mib" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "PLAN_FILES, PLAN_MIB and ROUNDS must be positive integers" >&2; exit 2; }
done
if [ -n "$compare_source" ]; then
  [ -f "$compare_source/bench/plan_bench.cpp" ] \
    || { echo "COMPARE_SOURCE has no bench/plan_bench.cpp" >&2; exit 2; }
  compare_source=$(cd "$compare_source" && pwd)
fi

build_bench() {  # SOURCE DIR: prints the program's path
  mkdir -p "$2"
  echo "configuring and building $2 from $1 ..." >&2
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF \
    -DTOLLANE_BUILD_BENCH=ON -DTOLLANE_SANITIZE=OFF >"$2/bench-configure.log" \
    || { cat "$2/bench-configure.log" >&2; exit 1; }
  cmake --build "$2" -j "$jobs" --target plan_bench >"$2/bench-build.log" \
    || { tail -n 40 "$2/bench-build.log" >&2; exit 1; }
  echo "$2/bench/plan_bench"
}
mkdir -p "$build"
build=$(cd "$build" && pwd)
names=(new)
declare -A program=([new]=$(build_bench "$root" "$build"))
if [ -n "$compare_source" ]; then
  program[old]=$(build_bench "$compare_source" "$build/compare")
  names=(new old)
fi

work=$(mktemp -d "${BENCH_TMPDIR:-$build}/plan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "writing $files files, $mib MiB ..."
"${program[new]}" make "$work/install" "$files" "$mib"
find "$work/install" -type f -print0 | xargs -0 cat >/dev/null

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A plan_cpu plan_wall ref_cpu ref_wall
for ((i = 1; i <= rounds; i++)); do
  echo "  round $i/$rounds"
  if ((i % 2)); then order=("${names[@]}"); else order=($(printf '%s\n' "${names[@]}" | tac)); fi
  for name in "${order[@]}"; do
    # "round 1: plan A s CPU B s wall; reference C s CPU D s wall"
    line=$("${program[$name]}" run "$work/install" 1 | grep '^round 1:')
    read -r a b c d <<<"$(echo "$line" | awk '{print $4, $7, $11, $14}')"
    plan_cpu[$name]+="$a "; plan_wall[$name]+="$b "; ref_cpu[$name]+="$c "; ref_wall[$name]+="$d "
  done
done

echo
echo "Plan phase in-process: $files files, $mib MiB, warm page cache, $rounds rounds, medians;"
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${names[@]}"; do
  pc=$(echo "${plan_cpu[$name]}" | median); rc=$(echo "${ref_cpu[$name]}" | median)
  pw=$(echo "${plan_wall[$name]}" | median); rw=$(echo "${ref_wall[$name]}" | median)
  printf '  %-4s plan CPU %6.3f s, reference CPU %6.3f s, ratio %s; wall %6.3f s / %6.3f s, ratio %s\n' \
    "$name" "$pc" "$rc" "$(awk -v a="$pc" -v b="$rc" 'BEGIN {printf "%.3f", a / b}')" \
    "$pw" "$rw" "$(awk -v a="$pw" -v b="$rw" 'BEGIN {printf "%.3f", a / b}')"
done
if [ -n "$compare_source" ]; then
  printf '  plan CPU new / old %s\n' "$(awk -v a="$(echo "${plan_cpu[new]}" | median)" \
    -v b="$(echo "${plan_cpu[old]}" | median)" 'BEGIN {printf "%.3f", a / b}')"
fi
