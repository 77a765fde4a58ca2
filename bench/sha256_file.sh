#!/usr/bin/env bash
# Compares sha256OfFile with `openssl dgst -sha256` on one large file.
#
#   bench/sha256_file.sh [BUILD_DIR]
#
# Builds bench/sha256_file_bench in BUILD_DIR (default: build-bench in the source tree), writes a
# file of random bytes (SIZE_MIB, default 1024) into a temporary directory on the same disk
# (BENCH_TMPDIR, default BUILD_DIR), reads it once so that every run is served from the page
# cache, then runs both programs ROUNDS times (default 5), alternating which goes first. Prints
# the median wall times and CPU times (user + system, less disturbed by other load on the
# machine), our speed as a fraction of OpenSSL's (goal: at least 0.90) and the peak resident
# memory of both, plus ours on a 1 MiB file to show that memory does not grow with
# the file. The temporary directory is removed on exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}

cmake -S "$root" -B "$build" -DTOLLANE_BUILD_BENCH=ON >/dev/null
if grep -q '^TOLLANE_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "warning: $build is a sanitizer build; its timings say nothing about release speed" >&2
fi
cmake --build "$build" -j "${JOBS:-2}" --target sha256_file_bench >/dev/null
ours_bin="$build/bench/sha256_file_bench"
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMPDIR:-$build}/sha256-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
small="$work/small.bin"

echo "Writing ${size_mib} MiB of random bytes to $file"
head -c "$((size_mib * 1048576))" /dev/urandom >"$file"
head -c 1048576 /dev/urandom >"$small"
sync
# Warm the page cache (twice: the first pass may still be evicting the writer's dirty pages).
cat "$file" >/dev/null
cat "$file" >/dev/null

have_time=0
[ -x /usr/bin/time ] && have_time=1

now_ns() { date +%s%N; }

# run LABEL COMMAND...: appends "<wall s> <peak KiB> <digest> <cpu s>" to $work/LABEL.
run() {
  local label=$1
  shift
  local start end rss=0 cpu=nan out
  start=$(now_ns)
  if [ "$have_time" = 1 ]; then
    out=$(/usr/bin/time -f '%M %U %S' -o "$work/rss" "$@")
    rss=$(tail -n 1 "$work/rss" | awk '{print $1}')
    cpu=$(tail -n 1 "$work/rss" | awk '{printf "%.2f", $2 + $3}')
  else
    out=$("$@")
  fi
  end=$(now_ns)
  local digest
  if [ "$label" = openssl ]; then
    digest=$(printf '%s\n' "$out" | awk '{print toupper($NF)}')
  else
    digest=$(printf '%s\n' "$out" | awk '{print $1}')
    [ "$have_time" = 1 ] || rss=$(printf '%s\n' "$out" | awk '{print $3}')
  fi
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b-a)/1e9}') $rss $digest $cpu" \
    >>"$work/$label"
}

for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then
    run ours "$ours_bin" "$file"
    run openssl openssl dgst -sha256 "$file"
  else
    run openssl openssl dgst -sha256 "$file"
    run ours "$ours_bin" "$file"
  fi
done
run small "$ours_bin" "$small"

digests=$(cat "$work/ours" "$work/openssl" | awk '{print $3}' | sort -u)
if [ "$(printf '%s\n' "$digests" | wc -l)" != 1 ]; then
  echo "DIGEST MISMATCH between the runs:" >&2
  cat "$work/ours" "$work/openssl" >&2
  exit 1
fi

median() {  # FILE [COLUMN]
  awk -v c="${2:-1}" '{print $c}' "$1" | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'
}
max_rss() { awk '{print $2}' "$1" | sort -n | tail -n 1; }

ours_s=$(median "$work/ours")
openssl_s=$(median "$work/openssl")
ours_cpu=$(median "$work/ours" 4)
openssl_cpu=$(median "$work/openssl" 4)
echo "File: ${size_mib} MiB, page cache warm, ${rounds} rounds each, alternating; digest $digests"
echo "Times (s), ours:    $(awk '{printf "%s ", $1}' "$work/ours")"
echo "Times (s), openssl: $(awk '{printf "%s ", $1}' "$work/openssl")"
echo "CPU (s), ours:      $(awk '{printf "%s ", $4}' "$work/ours")"
echo "CPU (s), openssl:   $(awk '{printf "%s ", $4}' "$work/openssl")"
awk -v o="$ours_s" -v r="$openssl_s" -v m="$size_mib" -v oc="$ours_cpu" -v rc="$openssl_cpu" \
  -v cpu="$have_time" '
BEGIN {
  printf "median sha256OfFile         wall %.3f s (%.0f MiB/s), cpu %.2f s\n", o, m / o, oc
  printf "median openssl dgst -sha256 wall %.3f s (%.0f MiB/s), cpu %.2f s\n", r, m / r, rc
  printf "wall: time ours/openssl %.3f, speed ours/openssl %.3f (goal >= 0.90): %s\n", o / r,
         r / o, (r / o >= 0.90 ? "met" : "NOT met")
  if (cpu == 1 && oc > 0)
    printf "cpu:  time ours/openssl %.3f, speed ours/openssl %.3f\n", oc / rc, rc / oc
}'
if [ "$have_time" = 1 ]; then
  echo "peak RSS: sha256OfFile $(max_rss "$work/ours") KiB on ${size_mib} MiB," \
       "$(max_rss "$work/small") KiB on 1 MiB; openssl $(max_rss "$work/openssl") KiB"
else
  echo "peak RSS: sha256OfFile $(max_rss "$work/ours") KiB on ${size_mib} MiB," \
       "$(max_rss "$work/small") KiB on 1 MiB (openssl: /usr/bin/time not installed)"
fi
