#!/usr/bin/env bash
# Network benchmarks of tollane-update through bench/delay_relay.py, a TCP relay in front of nginx
# on loopback that adds a latency each way, counts the bytes it forwards and can cut a connection.
#
# a. First install of SMALL_FILES files (default 2000) of 1-64 KiB each, with DELAY_MS (default
#    25) each way: tollane-update into an empty directory against
#    `curl --parallel --parallel-max 4` fetching the same objects through the same relay. Prints
#    both times and the ratio.
# b. Resume: a release holding one object of BIG_MIB MiB (default 512). The relay cuts the
#    connection that carries it once 90% of the object's size has gone through; tollane-update's
#    next attempt asks for the rest. Prints the bytes the relay forwarded on each connection: the
#    attempt after the cut moves only the missing tenth (plus TLS framing and headers).
#
#   bash bench/relay_bench.sh [BUILD_DIR]    (default build-rbench in the source tree)
#   env: SMALL_FILES DELAY_MS BIG_MIB JOBS (default 2) BENCH_TMPDIR (default BUILD_DIR)
#
# The build directory is configured for this benchmark (Release, a CA made here in
# BUILD_DIR/bench-tls, the relay's port as the CDN port). The release is signed with the build's
# throwaway key. Everything the script starts is stopped and its files removed on exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_nginx.sh
. "$root/bench/bench_nginx.sh"
build=${1:-$root/build-rbench}
small_files=${SMALL_FILES:-2000}
delay_ms=${DELAY_MS:-25}
big_mib=${BIG_MIB:-512}
jobs=${JOBS:-2}

for program in nginx curl openssl python3 sha256sum cmake; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup-debian.sh)" >&2; exit 2; }
done
for n in "$small_files" "$big_mib"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "sizes must be positive integers" >&2; exit 2; }
done
[[ "$delay_ms" =~ ^[0-9]+$ ]] || { echo "DELAY_MS must be a whole number" >&2; exit 2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- The bench build ------------------------------------------------------------------------------
mkdir -p "$build"
build=$(cd "$build" && pwd)
tls="$build/bench-tls"
if [ ! -s "$tls/server.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tollane relay bench CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3650 -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
fi
# The updater connects to the CDN port it was built with: that is where the relay listens.
relay_port=$(sed -n 's/^TOLLANE_CDN_PORT:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$relay_port" ] && [ "$relay_port" != 443 ] || relay_port=$(free_port)
echo "configuring and building $build (relay port $relay_port) ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF \
  -DTOLLANE_CDN_PORT="$relay_port" -DTOLLANE_EXTRA_CA_FILE="$tls/ca.pem" >"$build/bench-configure.log" \
  || { cat "$build/bench-configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target tollane-update tollane-release >"$build/bench-build.log" \
  || { tail -n 40 "$build/bench-build.log" >&2; exit 1; }
updater="$build/src/tollane-update"
release="$build/tools/tollane-release"
key="$build/release-key/release-private.pem"
[ -x "$updater" ] && [ -x "$release" ] && [ -s "$key" ] || { echo "build output missing" >&2; exit 1; }

# --- Work directory, nginx, relay -----------------------------------------------------------------
work=$(mktemp -d "${BENCH_TMPDIR:-$build}/relay-bench.XXXXXX")
nginx_pid=""
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then
    sleep 0.5  # lets the relay see the client's connections end and log them
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}
cleanup() {
  stop_relay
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
mkdir -p "$www" "$work/data-home"
export XDG_DATA_HOME="$work/data-home"
chmod 755 "$work" "$www"
chmod 755 "$tls" && chmod 644 "$tls/server.pem" "$tls/server.key" "$tls/ca.pem"
nginx_port=$(free_port)
start_bench_nginx "$work" "$nginx_port" "$tls/server.pem" "$tls/server.key" "$tls/ca.pem" "$www" off

start_relay() {  # log [extra relay options]
  local log=$1
  shift
  : >"$log"
  python3 "$root/bench/delay_relay.py" --listen "$relay_port" --target "$nginx_port" \
    --delay-ms "$delay_ms" --log "$log" "$@" >"$work/relay.out" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$work/relay.out" 2>/dev/null && return
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/relay.out" >&2
  exit 1
}

publish() {  # input_dir release_id
  rm -rf "$www"/*
  "$release" publish --input "$1" --release-id "$2" --key "$key" --out "$www" >"$work/publish.log" \
    || { cat "$work/publish.log" >&2; exit 1; }
  find "$www" -type d -exec chmod 755 {} + && find "$www" -type f -exec chmod 644 {} +
}
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
relay_bytes() {  # log: "<connections> <up> <down>"
  awk '{c++; u+=$4; d+=$6} END {printf "%d %d %d\n", c, u, d}' "$1"
}

# --- a. Many small objects over a slow link -------------------------------------------------------
echo "writing $small_files files of 1-64 KiB ..."
python3 - "$work/rel-small" "$small_files" <<'PY'
import os, random, sys
out, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(files):
    name = "Zarn.exe" if i == 0 else "dir%02d/file%05d.bin" % (i % 50, i)
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(rng.randint(1024, 65536)))
PY
publish "$work/rel-small" bench-small-1
(cd "$work/rel-small" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/small.sums"
small_bytes=$(cd "$work/rel-small" && find . -type f -print0 | xargs -0 stat -c %s | awk '{s+=$1} END {printf "%d\n", s}')
python3 - "$www/manifest.json" "https://localhost:$relay_port" "$work/curl-out" >"$work/curl.cfg" <<'PY'
import json, sys
manifest, origin, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
for i, entry in enumerate(manifest["files"]):
    print('url = "%s/%s"' % (origin, entry["url"]))
    print('output = "%s/%05d"' % (out, i))
PY

echo "a. first install through the relay ($delay_ms ms each way) ..."
start_relay "$work/relay-a-update.log"
t0=$(now)
"$updater" --dir "$work/install-a" >"$work/update-a.log" 2>&1 || { tail -n 30 "$work/update-a.log" >&2; exit 1; }
t1=$(now)
stop_relay
(cd "$work/install-a" && sha256sum --quiet -c "$work/small.sums") || { echo "the install left wrong files" >&2; exit 1; }
update_s=$(seconds "$t0" "$t1")
read -r update_conns _ update_down < <(relay_bytes "$work/relay-a-update.log")

start_relay "$work/relay-a-curl.log"
mkdir -p "$work/curl-out"
t0=$(now)
curl -4 -s --fail --parallel --parallel-max 4 --cacert "$tls/ca.pem" -K "$work/curl.cfg" 2>"$work/curl.err" \
  || { cat "$work/curl.err" >&2; exit 1; }
t1=$(now)
stop_relay
[ "$(find "$work/curl-out" -type f | wc -l)" = "$small_files" ] || { echo "curl run incomplete" >&2; exit 1; }
curl_s=$(seconds "$t0" "$t1")
read -r curl_conns _ curl_down < <(relay_bytes "$work/relay-a-curl.log")
rm -rf "$work/install-a" "$work/curl-out" "$work/rel-small"

echo
echo "a. First install: $small_files files, $small_bytes bytes, TLS through the relay with"
echo "   $delay_ms ms each way (tollane-update: whole run, manifest and signature included)"
printf '   curl --parallel --parallel-max 4   %7.2f s   %5d connections  %11d bytes down\n' \
  "$curl_s" "$curl_conns" "$curl_down"
printf '   tollane-update                     %7.2f s   %5d connections  %11d bytes down\n' \
  "$update_s" "$update_conns" "$update_down"
printf '   ratio tollane-update / curl        %s\n' \
  "$(awk -v a="$update_s" -v b="$curl_s" 'BEGIN { printf "%.3f", a / b }')"

# --- b. A large object whose connection is cut at 90% ---------------------------------------------
echo
echo "b. writing one object of $big_mib MiB ..."
mkdir -p "$work/rel-big"
printf 'game program\n' >"$work/rel-big/Zarn.exe"
head -c $((big_mib << 20)) /dev/urandom >"$work/rel-big/big.bin"
publish "$work/rel-big" bench-big-1
(cd "$work/rel-big" && sha256sum Zarn.exe big.bin) >"$work/big.sums"
rm -rf "$work/rel-big"
big_bytes=$((big_mib << 20))
cut=$((big_bytes * 9 / 10))
start_relay "$work/relay-b.log" --cut-after "$cut"
t0=$(now)
"$updater" --dir "$work/install-b" >"$work/update-b.log" 2>&1 || { tail -n 30 "$work/update-b.log" >&2; exit 1; }
t1=$(now)
stop_relay
(cd "$work/install-b" && sha256sum --quiet -c "$work/big.sums") || { echo "the install left wrong files" >&2; exit 1; }
grep -q ' cut$' "$work/relay-b.log" || { echo "the relay never cut a connection" >&2; exit 1; }
echo "b. Resume: object of $big_bytes bytes, connection cut after $cut bytes from the server;"
echo "   install right (sha256 checked), $(seconds "$t0" "$t1") s in all (includes the 2 s backoff)."
echo "   bytes the relay forwarded, by connection (down = server to client):"
sed 's/^/     /' "$work/relay-b.log"
after_cut=$(awk '/ cut$/ {seen=1; next} seen && $6 > max {max=$6} END {print max+0}' "$work/relay-b.log")
printf '   largest transfer after the cut: %d bytes = %.1f%% of the object\n' "$after_cut" \
  "$(awk -v a="$after_cut" -v b="$big_bytes" 'BEGIN { print 100 * a / b }')"
