#!/usr/bin/env bash
# Install benchmarks of tollane-update against nginx on loopback.
#
# 1. Plan phase with nothing to download: a release of PLAN_MIB MiB (default 2048) in PLAN_FILES
#    files (default 10000) of mixed sizes is installed once, then tollane-update runs again on the
#    up-to-date install (it fetches and checks the manifest, then compares size and SHA-256 of
#    every file and downloads nothing). Timed against `openssl dgst -sha256` (through xargs, one
#    process per batch) and `sha256sum` over the same files; prints both ratios (goal: ours
#    within 10% of openssl, i.e. ratio <= 1.10).
# 2. Full update: an older install of FULL_FILES files (default 100) of FULL_MIB MiB in all
#    (default 1024), every file different (same size, other bytes, so the plan must hash each),
#    updated to the new release. Timed against curl fetching the same objects from the same
#    nginx and `openssl dgst -sha256` hashing them (with and without a final `sync` of the
#    fetched files). Prints the times, ratios and our peak RSS (goal < 64 MiB).
#
# The page cache cannot be dropped without root's say over the machine, so every file is read
# once before it is timed: all figures are warm-cache figures.
#
# With COMPARE_SOURCE set to another source tree (for example an export of an earlier commit:
# `git archive HEAD | tar -x -C /tmp/base`), that tree's tollane-update is built with the same
# settings into BUILD_DIR/compare ("old"; this tree's is "new"): it makes a first install of the
# plan release of its own, and runs in every plan round next to the others, so that both
# ratios and the ratio new / old come from the same rounds. The full update runs "new" only.
#
#   bash bench/install_bench.sh [BUILD_DIR]    (default build-ibench in the source tree)
#   env: PLAN_FILES PLAN_MIB FULL_FILES FULL_MIB ROUNDS (default 3) BENCH_TMPDIR (default
#        BUILD_DIR) JOBS (default 2) COMPARE_SOURCE PLAN_WRAP (a command the plan runs of
#        tollane-update are started under, for example "perf record -e cpu-clock -g -o
#        /tmp/plan.data"; its own cost is then in the figures) FULL_WRAP (the same for the
#        full-update runs)
#
# The build directory is configured for this benchmark: Release, the CDN port of the local
# nginx and a CA made here (kept in BUILD_DIR/bench-tls so that reruns reuse the build; the port
# is reused while it is free). The release is signed with the build's throwaway key. Everything
# else the script makes or starts is removed or stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_nginx.sh
. "$root/bench/bench_nginx.sh"
build=${1:-$root/build-ibench}
plan_files=${PLAN_FILES:-10000}
plan_mib=${PLAN_MIB:-2048}
full_files=${FULL_FILES:-100}
full_mib=${FULL_MIB:-1024}
rounds=${ROUNDS:-3}
jobs=${JOBS:-2}

for program in nginx curl openssl python3 sha256sum xargs cmake /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup-debian.sh)" >&2; exit 2; }
done
for n in "$plan_files" "$plan_mib" "$full_files" "$full_mib" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "sizes and ROUNDS must be positive integers" >&2; exit 2; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_is_free() {
  python3 - "$1" <<'PY'
import socket, sys
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family)
    # As nginx binds it: connections of an earlier run left in TIME_WAIT do not count.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, int(sys.argv[1])))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}

# --- The bench build: its CA, its port, its two programs ---------------------------------------
mkdir -p "$build"
build=$(cd "$build" && pwd)
tls="$build/bench-tls"
if [ ! -s "$tls/server.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tollane install bench CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3650 -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
fi
port=$(sed -n 's/^TOLLANE_CDN_PORT:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$port" ] || [ "$port" = 443 ] || ! port_is_free "$port"; then
  port=$(free_port)
fi
echo "configuring and building $build (CDN port $port) ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF \
  -DTOLLANE_CDN_PORT="$port" -DTOLLANE_EXTRA_CA_FILE="$tls/ca.pem" >"$build/bench-configure.log" \
  || { cat "$build/bench-configure.log" >&2; exit 1; }
if grep -q '^TOLLANE_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "warning: $build is a sanitizer build; its timings say nothing about release speed" >&2
fi
cmake --build "$build" -j "$jobs" --target tollane-update tollane-release >"$build/bench-build.log" \
  || { tail -n 40 "$build/bench-build.log" >&2; exit 1; }
updater="$build/src/tollane-update"
[ -x "$updater" ] || updater=$(find "$build" -name tollane-update -type f -perm -u+x | head -n 1)
release="$build/tools/tollane-release"
key="$build/release-key/release-private.pem"
[ -x "$updater" ] && [ -x "$release" ] && [ -s "$key" ] || { echo "build output missing" >&2; exit 1; }
old_updater=""
if [ -n "${COMPARE_SOURCE:-}" ]; then
  compare="$build/compare"
  echo "configuring and building $compare from $COMPARE_SOURCE ..."
  # The release is signed with this build's key: the other build must carry its public half.
  cmake -S "$COMPARE_SOURCE" -B "$compare" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF \
    -DTOLLANE_CDN_PORT="$port" -DTOLLANE_EXTRA_CA_FILE="$tls/ca.pem" \
    -DTOLLANE_RELEASE_PUBLIC_KEY="$build/release-key/release-public.blob" \
    >"$build/bench-compare-configure.log" || { cat "$build/bench-compare-configure.log" >&2; exit 1; }
  cmake --build "$compare" -j "$jobs" --target tollane-update >"$build/bench-compare-build.log" \
    || { tail -n 40 "$build/bench-compare-build.log" >&2; exit 1; }
  old_updater="$compare/src/tollane-update"
  [ -x "$old_updater" ] || { echo "no tollane-update in $compare" >&2; exit 1; }
fi

# --- Work directory, nginx ---------------------------------------------------------------------
work=$(mktemp -d "${BENCH_TMPDIR:-$build}/install-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

www="$work/www"
mkdir -p "$www" "$work/tmp" "$work/data-home"
# The updater keeps its logs and settings in the user's data folder: this run's stay in $work.
export XDG_DATA_HOME="$work/data-home"
# nginx's worker drops root's rights: what it serves and reads must be open to anyone.
chmod 755 "$work" "$www"
chmod 755 "$tls" && chmod 644 "$tls/server.pem" "$tls/server.key" "$tls/ca.pem"
start_bench_nginx "$work" "$port" "$tls/server.pem" "$tls/server.key" "$tls/ca.pem" "$www" "$work/access.log"

# Content-addressed objects must be world-readable for nginx; publish writes them 0600/0644.
publish() {  # input_dir release_id
  "$release" publish --input "$1" --release-id "$2" --key "$key" --out "$www" >"$work/publish.log" \
    || { cat "$work/publish.log" >&2; exit 1; }
  find "$www" -type d -exec chmod 755 {} + && find "$www" -type f -exec chmod 644 {} +
}

# make_tree DIR FILES MIB SEED MODE: MODE "mixed" = many small, some medium, a few large files
# in 100 folders; "even" = equal sizes in one folder. Same SEED and MODE give the same names and
# sizes; the bytes are always fresh random ones. The first file is the game program, Zarn.exe.
make_tree() {
  python3 - "$@" <<'PY'
import os, random, sys
out, files, mib, seed, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
total = mib * 1048576
rng = random.Random(seed)
if mode == "even":
    sizes = [total // files] * files
    sizes[-1] += total - sum(sizes)
    names = ["pak/data%04d.pak" % i for i in range(files)]
else:
    # 80% small (1-64 KiB), 19% medium (64 KiB - 1 MiB) scaled into at most half the budget,
    # the large 1% share what is left.
    small = int(files * 0.80); large = max(1, files // 100); medium = files - small - large
    sizes = [rng.randint(1024, 65536) for _ in range(small)]
    sizes += [rng.randint(65536, 1048576) for _ in range(medium)]
    budget = total // 2
    if sum(sizes) > budget:
        scale = budget / sum(sizes)
        sizes = [max(1, int(s * scale)) for s in sizes]
    rest = total - sum(sizes)
    weights = [rng.uniform(0.5, 1.5) for _ in range(large)]
    big = [int(rest * w / sum(weights)) for w in weights]
    big[-1] += rest - sum(big)
    sizes += big
    rng.shuffle(sizes)
    names = ["dir%02d/file%05d.bin" % (i % 100, i) for i in range(files)]
names[0] = "Zarn.exe"  # a release must carry the game program at its top
for name, size in zip(names, sizes):
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n
PY
}

warm() { find "$@" -type f -print0 | xargs -0 cat >/dev/null; }
objects_fetched() { grep -c 'GET /objects/' "$work/access.log" || true; }

# timed LOG COMMAND...: runs it under /usr/bin/time; prints "wall_s peak_kib cpu_s".
timed() {
  local log=$1
  shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >"$log" 2>&1 || {
    echo "failed: $*" >&2
    tail -n 30 "$log" "$work/nginx-error.log" >&2
    exit 1
  }
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time.txt"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
maximum() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- 1. Plan phase of an up-to-date install ------------------------------------------------------
echo "writing the plan release: $plan_files files, $plan_mib MiB ..."
make_tree "$work/rel-plan" "$plan_files" "$plan_mib" 1 mixed
publish "$work/rel-plan" bench-plan-1
rm -rf "$work/rel-plan"  # the install made from it is the copy that is compared
mkdir -p "$work/install-plan"
echo "installing it (first run, downloads everything) ..."
first=$(timed "$work/first.log" "$updater" --dir "$work/install-plan")
echo "  first install: ${first%% *} s wall, CPU ${first##* } s, peak RSS $(mib "$(echo "$first" | cut -d' ' -f2)") MiB"
if [ -n "$old_updater" ]; then
  mkdir -p "$work/install-old" && sync
  first=$(timed "$work/first-old.log" "$old_updater" --dir "$work/install-old")
  echo "  first install (old): ${first%% *} s wall, CPU ${first##* } s, peak RSS $(mib "$(echo "$first" | cut -d' ' -f2)") MiB"
  rm -rf "$work/install-old"
fi

(cd "$work/install-plan" && find . -path ./.zarn-update -prune -o -type f -print0 | sort -z) \
  >"$work/plan-list"
listed=$(tr -cd '\0' <"$work/plan-list" | wc -c)
[ "$listed" = "$plan_files" ] || { echo "install holds $listed files, not $plan_files" >&2; exit 1; }
plan_bytes=$(cd "$work/install-plan" && xargs -0 stat -c %s <"$work/plan-list" | awk '{s+=$1} END {printf "%d\n", s}')
warm "$work/install-plan"
warm "$work/install-plan"

declare -A times peaks cpus
record() {  # name "wall peak cpu"
  local r=($2)
  times[$1]+="${r[0]} "
  peaks[$1]+="${r[1]} "
  cpus[$1]+="${r[2]} "
}
run_plan() {  # [old]
  local before after name=ours program=$updater
  if [ "${1:-}" = old ]; then name=old; program=$old_updater; fi
  before=$(objects_fetched)
  record "$name" "$(timed "$work/plan.log" ${PLAN_WRAP:-} "$program" --dir "$work/install-plan")"
  after=$(objects_fetched)
  [ "$before" = "$after" ] || { echo "the plan run downloaded $((after - before)) objects" >&2; exit 1; }
}
run_plan_old() {
  if [ -n "$old_updater" ]; then run_plan old; fi
}
run_openssl() {
  record openssl "$(cd "$work/install-plan" && timed "$work/openssl.log" \
    xargs -0 openssl dgst -sha256 <"$work/plan-list")"
}
run_sha256sum() {
  record sha256sum "$(cd "$work/install-plan" && timed "$work/sha256sum.log" \
    xargs -0 sha256sum <"$work/plan-list")"
}
for ((i = 1; i <= rounds; i++)); do
  echo "  plan round $i/$rounds"
  if ((i % 2)); then run_plan; run_openssl; run_plan_old; run_sha256sum
  else run_sha256sum; run_plan_old; run_openssl; run_plan; fi
done
# The comparison is honest only if the tools hashed every file.
[ "$(grep -c '^SHA2-256(' "$work/openssl.log")" = "$plan_files" ] || { echo "openssl missed files" >&2; exit 1; }
[ "$(wc -l <"$work/sha256sum.log")" = "$plan_files" ] || { echo "sha256sum missed files" >&2; exit 1; }

ours_m=$(echo "${times[ours]}" | median)
openssl_m=$(echo "${times[openssl]}" | median)
sum_m=$(echo "${times[sha256sum]}" | median)
echo
echo "Plan phase, up-to-date install: $plan_files files, $plan_bytes bytes, warm page cache,"
echo "$rounds rounds, median wall time (CPU = user + system)"
printf '  openssl dgst -sha256    %7.2f s   CPU %6.2f s\n' "$openssl_m" "$(echo "${cpus[openssl]}" | median)"
printf '  sha256sum               %7.2f s   CPU %6.2f s\n' "$sum_m" "$(echo "${cpus[sha256sum]}" | median)"
printf '  tollane-update (plan)   %7.2f s   CPU %6.2f s   peak RSS %s MiB\n' "$ours_m" \
  "$(echo "${cpus[ours]}" | median)" "$(mib "$(echo "${peaks[ours]}" | maximum)")"
if [ -n "$old_updater" ]; then
  old_m=$(echo "${times[old]}" | median)
  printf '  tollane-update (old)    %7.2f s   CPU %6.2f s   peak RSS %s MiB\n' "$old_m" \
    "$(echo "${cpus[old]}" | median)" "$(mib "$(echo "${peaks[old]}" | maximum)")"
fi
printf '  ratio to openssl   %s (goal <= 1.10)\n' "$(ratio "$ours_m" "$openssl_m")"
printf '  ratio to sha256sum %s\n' "$(ratio "$ours_m" "$sum_m")"
if [ -n "$old_updater" ]; then
  printf '  ratio of old to openssl %s; new / old %s (wall), %s (CPU)\n' "$(ratio "$old_m" "$openssl_m")" \
    "$(ratio "$ours_m" "$old_m")" "$(ratio "$(echo "${cpus[ours]}" | median)" "$(echo "${cpus[old]}" | median)")"
fi
printf '  runs (wall s): openssl %s; new %s%s\n' "${times[openssl]% }" "${times[ours]% }" \
  "${old_updater:+; old ${times[old]% }}"
echo "  load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
rm -rf "$work/install-plan" "$www/objects"

# --- 2. Full update of changed files -------------------------------------------------------------
echo "writing the update: $full_files files, $full_mib MiB, and an older install of them ..."
make_tree "$work/rel-new" "$full_files" "$full_mib" 2 even
make_tree "$work/old" "$full_files" "$full_mib" 2 even  # same names and sizes, other bytes
publish "$work/rel-new" bench-full-2
(cd "$work/rel-new" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/new.sums"
full_bytes=$(cd "$work/rel-new" && find . -type f -print0 | xargs -0 stat -c %s | awk '{s+=$1} END {printf "%d\n", s}')
rm -rf "$work/rel-new"
# curl's work list: the same objects the update fetches, named as the manifest names them.
python3 - "$www/manifest.json" "https://localhost:$port" "$work/curl-out" >"$work/curl.cfg" <<'PY'
import json, sys
manifest, origin, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
for i, entry in enumerate(manifest["files"]):
    print('url = "%s/%s"' % (origin, entry["url"]))
    print('output = "%s/%05d"' % (out, i))
PY
[ "$(grep -c '^url' "$work/curl.cfg")" = "$full_files" ] || { echo "manifest lists other files" >&2; exit 1; }

reset_full() {
  rm -rf "$work/install-full" "$work/curl-out"
  mkdir -p "$work/curl-out"
  cp -a "$work/old" "$work/install-full"
  sync
  warm "$work/install-full" "$www/objects"
}
fetch_and_hash() {  # [sync]
  curl -s --fail --cacert "$tls/ca.pem" -K "$work/curl.cfg"
  [ "${1:-}" = sync ] && sync -f "$work/curl-out"
  find "$work/curl-out" -type f -print0 | xargs -0 openssl dgst -sha256
}
export -f fetch_and_hash
export work tls
for ((i = 1; i <= rounds; i++)); do
  echo "  update round $i/$rounds"
  reset_full
  before=$(objects_fetched)
  record update "$(timed "$work/update.log" ${FULL_WRAP:-} "$updater" --dir "$work/install-full")"
  after=$(objects_fetched)
  [ $((after - before)) = "$full_files" ] \
    || { echo "the update fetched $((after - before)) objects, not $full_files" >&2; exit 1; }
  (cd "$work/install-full" && sha256sum --quiet -c "$work/new.sums") \
    || { echo "the update left wrong files" >&2; exit 1; }
  rm -rf "$work/install-full"
  record curl "$(timed "$work/curl.log" bash -c 'set -e; fetch_and_hash')"
  [ "$(grep -c '^SHA2-256(' "$work/curl.log")" = "$full_files" ] || { echo "curl run incomplete" >&2; exit 1; }
  rm -rf "$work/curl-out" && mkdir -p "$work/curl-out"
  record curlsync "$(timed "$work/curlsync.log" bash -c 'set -e; fetch_and_hash sync')"
done

update_m=$(echo "${times[update]}" | median)
curl_m=$(echo "${times[curl]}" | median)
curlsync_m=$(echo "${times[curlsync]}" | median)
echo
echo "Full update: $full_files changed files, $full_bytes bytes, over TLS from nginx on loopback,"
echo "warm page cache, $rounds rounds, median wall time (CPU = user + system)"
printf '  curl + openssl dgst            %7.2f s   CPU %6.2f s\n' "$curl_m" "$(echo "${cpus[curl]}" | median)"
printf '  curl + sync + openssl dgst     %7.2f s   CPU %6.2f s\n' "$curlsync_m" "$(echo "${cpus[curlsync]}" | median)"
printf '  tollane-update                 %7.2f s   CPU %6.2f s\n' "$update_m" "$(echo "${cpus[update]}" | median)"
printf '  ratio to curl + openssl        %s\n' "$(ratio "$update_m" "$curl_m")"
printf '  ratio to curl + sync + openssl %s\n' "$(ratio "$update_m" "$curlsync_m")"
printf '  peak RSS of tollane-update     %s MiB (goal < 64)\n' "$(mib "$(echo "${peaks[update]}" | maximum)")"
