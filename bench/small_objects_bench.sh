#!/usr/bin/env bash
# Many small objects: the first install of a release of OBJECTS files (default 2000) of 1 to
# OBJECT_KIB KiB each (default 64) by tollane-update from nginx over TLS on loopback, where the
# cost of each request (connection, TLS set-up, staging, commit) outweighs the bytes. Prints the
# median wall and CPU time of ROUNDS runs (default 3) and objects per second.
#
# With COMPARE_SOURCE set to another source tree (for example an export of an earlier commit:
# `git archive HEAD | tar -x -C /tmp/base`), that tree is built with the same settings into
# BUILD_DIR/compare and both updaters install the same release in interleaved rounds, so that
# load from other processes on the machine falls on both alike; the ratios are printed.
#
# With CALLGRIND_OBJECTS=N (N > 0) each updater also installs a second release of N such objects
# under `valgrind --tool=callgrind` (valgrind is optional, not in scripts/setup-debian.sh) and
# then runs once more on the up-to-date install under it; (instructions of the install - instructions of the up-to-date run) / N is
# printed as instructions per downloaded object, a figure other processes' load does not move.
# The profiles stay in BUILD_DIR/callgrind-{new,old}-{install,uptodate}.out for callgrind_annotate.
#
#   bash bench/small_objects_bench.sh [BUILD_DIR]    (default build-sobench in the source tree)
#   env: OBJECTS OBJECT_KIB ROUNDS COMPARE_SOURCE CALLGRIND_OBJECTS (default 0) JOBS (default 2)
#        BENCH_TMPDIR (default BUILD_DIR) WRAP (a command the timed runs are started under, for
#        example "strace -f -c -w -o /tmp/syscalls.txt"; its own cost is then in the figures)
#
# The build directories are configured for this benchmark: Release, no tests, the CDN port of
# the local nginx and a CA made here (kept in BUILD_DIR/bench-tls). Everything else the script
# makes or starts is removed or stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_nginx.sh
. "$root/bench/bench_nginx.sh"
build=${1:-$root/build-sobench}
objects=${OBJECTS:-2000}
object_kib=${OBJECT_KIB:-64}
rounds=${ROUNDS:-3}
jobs=${JOBS:-2}
compare_source=${COMPARE_SOURCE:-}
callgrind_objects=${CALLGRIND_OBJECTS:-0}
wrap=${WRAP:-}

for program in nginx curl openssl python3 cmake /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup-debian.sh)" >&2; exit 2; }
done
for n in "$objects" "$object_kib" "$rounds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "OBJECTS, OBJECT_KIB and ROUNDS must be positive integers" >&2; exit 2; }
done
[[ "$callgrind_objects" =~ ^[0-9]+$ ]] || { echo "CALLGRIND_OBJECTS must be a number" >&2; exit 2; }
if ((callgrind_objects > 0)); then
  command -v valgrind >/dev/null || { echo "missing valgrind" >&2; exit 2; }
fi
if [ -n "$compare_source" ]; then
  [ -f "$compare_source/CMakeLists.txt" ] || { echo "COMPARE_SOURCE is no source tree" >&2; exit 2; }
  compare_source=$(cd "$compare_source" && pwd)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_is_free() {
  python3 - "$1" <<'PY'
import socket, sys
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, int(sys.argv[1])))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}

# --- Builds: the CA, the port, the programs ------------------------------------------------------
mkdir -p "$build"
build=$(cd "$build" && pwd)
tls="$build/bench-tls"
if [ ! -s "$tls/server.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tollane small objects bench CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3650 -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
fi
# The port is compiled in: reusing the last one while it is free spares a rebuild.
port=$(sed -n 's/^TOLLANE_CDN_PORT:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$port" ] || [ "$port" = 443 ] || ! port_is_free "$port"; then
  port=$(free_port)
fi

# build_updater SOURCE DIR [CMAKE_ARGS...]: configures and builds; prints the updater's path.
build_updater() {
  local source=$1 dir=$2
  mkdir -p "$dir"
  echo "configuring and building $dir from $source (CDN port $port) ..." >&2
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF \
    -DTOLLANE_SANITIZE=OFF -DTOLLANE_CDN_PORT="$port" -DTOLLANE_EXTRA_CA_FILE="$tls/ca.pem" \
    "${@:3}" >"$dir/bench-configure.log" || { cat "$dir/bench-configure.log" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" --target tollane-update tollane-release >"$dir/bench-build.log" \
    || { tail -n 40 "$dir/bench-build.log" >&2; exit 1; }
  local updater="$dir/src/tollane-update"
  [ -x "$updater" ] || { echo "no updater in $dir" >&2; exit 1; }
  echo "$updater"
}
updater=$(build_updater "$root" "$build")
release="$build/tools/tollane-release"
key="$build/release-key/release-private.pem"
[ -x "$release" ] && [ -s "$key" ] || { echo "build output missing" >&2; exit 1; }
names=(new)
declare -A program=([new]="$updater")
if [ -n "$compare_source" ]; then
  # The release is signed with this build's key, so the other build must trust the same one.
  program[old]=$(build_updater "$compare_source" "$build/compare" \
    -DTOLLANE_RELEASE_PUBLIC_KEY="$build/release-key/release-public.blob")
  names=(new old)
fi

# --- Work directory, nginx -----------------------------------------------------------------------
work=$(mktemp -d "${BENCH_TMPDIR:-$build}/small-objects.XXXXXX")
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
export XDG_DATA_HOME="$work/data-home"
chmod 755 "$work" "$www"
chmod 755 "$tls" && chmod 644 "$tls/server.pem" "$tls/server.key" "$tls/ca.pem"
start_bench_nginx "$work" "$port" "$tls/server.pem" "$tls/server.key" "$tls/ca.pem" "$www" "$work/access.log"

# make_tree DIR COUNT SEED: COUNT files of 1..OBJECT_KIB KiB in 20 folders, the first of them
# the game program.
make_tree() {
  python3 - "$1" "$2" "$3" "$object_kib" <<'PY'
import os, random, sys
out, files, seed, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
for i in range(files):
    name = "Zarn.exe" if i == 0 else "dir%02d/obj%05d.bin" % (i % 20, i)
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(rng.randint(1024, kib * 1024)))
PY
}
publish() {  # input_dir release_id web_root
  mkdir -p "$3"
  "$release" publish --input "$1" --release-id "$2" --key "$key" --out "$3" >"$work/publish.log" \
    || { cat "$work/publish.log" >&2; exit 1; }
  find "$3" -type d -exec chmod 755 {} + && find "$3" -type f -exec chmod 644 {} +
}
objects_fetched() { grep -c 'GET /objects/' "$work/access.log" || true; }

timed() {  # LOG COMMAND...: prints "wall_s cpu_s"
  local log=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$@" >"$log" 2>&1 || {
    echo "failed: $*" >&2
    tail -n 30 "$log" "$work/nginx-error.log" >&2
    exit 1
  }
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time.txt"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

echo "writing the release: $objects files of 1..$object_kib KiB ..."
make_tree "$work/rel" "$objects" 1
publish "$work/rel" bench-small-1 "$www"
rm -rf "$work/rel"
bytes=$(find "$www/objects" -type f -printf '%s\n' | awk '{s+=$1} END {printf "%d\n", s}')

declare -A walls cpus
install_once() {  # name
  local dir="$work/install-$1" before after r
  rm -rf "$dir" && mkdir -p "$dir" && sync
  before=$(objects_fetched)
  r=($(timed "$work/$1.log" $wrap "${program[$1]}" --dir "$dir"))
  after=$(objects_fetched)
  [ $((after - before)) = "$objects" ] \
    || { echo "$1 fetched $((after - before)) objects, not $objects" >&2; exit 1; }
  walls[$1]+="${r[0]} "
  cpus[$1]+="${r[1]} "
  rm -rf "$dir"
}
for ((i = 1; i <= rounds; i++)); do
  echo "  round $i/$rounds"
  if ((i % 2)); then order=("${names[@]}"); else order=($(printf '%s\n' "${names[@]}" | tac)); fi
  for name in "${order[@]}"; do install_once "$name"; done
done

echo
echo "First install of $objects small objects ($bytes bytes) over TLS from nginx on loopback,"
echo "$rounds rounds, median wall time (CPU = user + system); load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${names[@]}"; do
  wall=$(echo "${walls[$name]}" | median)
  printf '  %-4s %7.2f s   CPU %6.2f s   %7.1f objects/s   %6.2f ms/object   (runs: %s)\n' "$name" \
    "$wall" "$(echo "${cpus[$name]}" | median)" "$(awk -v n="$objects" -v t="$wall" 'BEGIN {print n / t}')" \
    "$(awk -v n="$objects" -v t="$wall" 'BEGIN {print 1000 * t / n}')" "${walls[$name]% }"
done
if [ -n "$compare_source" ]; then
  printf '  wall time new / old  %s\n' "$(ratio "$(echo "${walls[new]}" | median)" "$(echo "${walls[old]}" | median)")"
  printf '  CPU time new / old   %s\n' "$(ratio "$(echo "${cpus[new]}" | median)" "$(echo "${cpus[old]}" | median)")"
fi

# --- Instruction counts ------------------------------------------------------------------------------
if ((callgrind_objects > 0)); then
  echo
  echo "callgrind: $callgrind_objects objects ..."
  # The manifest sits at the web root, so the smaller release replaces the first one.
  rm -rf "$www"/* && make_tree "$work/rel-cg" "$callgrind_objects" 2
  publish "$work/rel-cg" bench-small-cg "$www"
  rm -rf "$work/rel-cg"
  instructions() {  # OUT COMMAND...: total instructions of the command
    valgrind --tool=callgrind --callgrind-out-file="$1" "${@:2}" >"$work/cg.log" 2>&1 \
      || { tail -n 30 "$work/cg.log" >&2; exit 1; }
    sed -n 's/^summary: *//p' "$1"
  }
  for name in "${names[@]}"; do
    dir="$work/install-cg-$name"
    rm -rf "$dir" && mkdir -p "$dir"
    full=$(instructions "$build/callgrind-$name-install.out" "${program[$name]}" --dir "$dir")
    idle=$(instructions "$build/callgrind-$name-uptodate.out" "${program[$name]}" --dir "$dir")
    printf '  %-4s install %s Ir, up-to-date run %s Ir: %s Ir per downloaded object\n' "$name" \
      "$full" "$idle" "$(awk -v a="$full" -v b="$idle" -v n="$callgrind_objects" 'BEGIN {printf "%.0f", (a - b) / n}')"
    rm -rf "$dir"
  done
fi
