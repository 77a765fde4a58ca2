#!/usr/bin/env bash
# Download throughput of both Windows transports under Wine against curl on Linux: nginx serves
# the same files over TLS on loopback to all three.
#
# a. One object of SIZE_MIB MiB (default 64), ROUNDS times (default 3): transport_bench.exe
#    fetches it with fetchToFile through the system transport (--mode auto: WinHTTP) and through
#    libcurl/Schannel (--mode ipv4); curl fetches it into a file on the same disk, also followed
#    by `sync FILE` (our downloads end with a flush of the staged file, curl's do not). Rounds
#    alternate; the script prints the median of each in MB/s (10^6 bytes per second).
# b. SMALL_COUNT small objects (default 200) of SMALL_KIB KiB (default 16), each a request of
#    its own on a new connection (the transports open one per request; curl is told to close
#    each with "Connection: close"): requests per second.
#
#   bash bench/windows_transports_bench.sh [WIN_BUILD_DIR]    (default out/win in the source
#                                                              tree; a build configured with
#                                                              cmake/mingw-w64-x86_64.cmake)
#   env: SIZE_MIB ROUNDS SMALL_COUNT SMALL_KIB JOBS (default 2)
#
# The Windows programs run in a Wine prefix of the benchmark's own (WIN_BUILD_DIR/bench-wine-prefix)
# whose Root store trusts the benchmark's CA (WIN_BUILD_DIR/bench-tls, made once), exactly as a
# player's system would; nothing turns a check off. The timings of the Windows transports are
# taken inside the program, so Wine's start-up is not counted. Not part of the test command.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_nginx.sh
. "$root/bench/bench_nginx.sh"
build=${1:-$root/out/win}
size_mib=${SIZE_MIB:-64}
rounds=${ROUNDS:-3}
small_count=${SMALL_COUNT:-200}
small_kib=${SMALL_KIB:-16}
jobs=${JOBS:-2}

for program in nginx curl openssl python3 cmake wine bc; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup-debian.sh)" >&2; exit 2; }
done
for n in "$size_mib" "$rounds" "$small_count" "$small_kib"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "sizes and counts must be positive integers" >&2; exit 2; }
done
[ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw' "$build/CMakeCache.txt" || {
  echo "$build is not a configured Windows build (see README: the Windows build)" >&2
  exit 2
}
build=$(cd "$build" && pwd)

echo "building transport_bench.exe in $build ..."
cmake -S "$root" -B "$build" -DTOLLANE_BUILD_BENCH=ON >"$build/bench-configure.log" \
  || { cat "$build/bench-configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target transport_bench >"$build/bench-build.log" \
  || { tail -n 40 "$build/bench-build.log" >&2; exit 1; }
bench_exe="$build/bench/transport_bench.exe"
[ -f "$bench_exe" ] || { echo "build output missing: $bench_exe" >&2; exit 1; }

# --- CA, Wine prefix --------------------------------------------------------------------------
tls="$build/bench-tls"
if [ ! -s "$tls/server.pem" ]; then
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tollane Windows bench CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$tls/san.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3650 -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
fi
export TOLLANE_WINEPREFIX="$build/bench-wine-prefix"
if [ ! -f "$TOLLANE_WINEPREFIX/.tollane-bench-ca" ]; then
  echo "preparing the Wine prefix $TOLLANE_WINEPREFIX ..."
  bash "$root/scripts/wine-prefix.sh" "$TOLLANE_WINEPREFIX" >/dev/null
  bash "$root/scripts/wine-trust-ca.sh" "$TOLLANE_WINEPREFIX" "$tls/ca.pem" >/dev/null
  touch "$TOLLANE_WINEPREFIX/.tollane-bench-ca"
fi

# --- Files and nginx --------------------------------------------------------------------------
work=$(mktemp -d "$build/windows-transports-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/s" "$work/out"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
for i in $(seq 0 $((small_count - 1))); do
  head -c "$((small_kib * 1024))" /dev/urandom >"$work/www/s/$i"
done
# nginx's worker drops root's rights: the served files must be readable by anyone.
chmod -R a+rX "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_bench_nginx "$work" "$port" "$tls/server.pem" "$tls/server.key" "$tls/ca.pem" "$work/www" off
cat "$work/www/big.bin" "$work/www/s/"* >/dev/null  # page cache

url="https://localhost:$port"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
wine_run() { bash "$root/scripts/wine-run.sh" "$@"; }
# A first Wine start outside the timings (the persistent server, Wine's own services).
wine_run "$bench_exe" small "$url/s/" 1 --mode auto >/dev/null

now() { date +%s.%N; }
# Each runner prints the seconds of one run. (The Windows program ends its lines with CR LF.)
run_curl() {
  local start
  start=$(now)
  curl -s --fail --cacert "$tls/ca.pem" -o "$work/out/curl" "$url/big.bin"
  [ "$(stat -c %s "$work/out/curl")" = "$size" ] || { echo "curl: wrong size" >&2; exit 1; }
  echo "$(now) - $start" | bc -l
}
run_curl_sync() {
  local start
  start=$(now)
  curl -s --fail --cacert "$tls/ca.pem" -o "$work/out/curlsync" "$url/big.bin"
  sync "$work/out/curlsync"
  echo "$(now) - $start" | bc -l
}
run_windows() {  # mode
  local out="$work/out/$1.bin" line
  line=$(wine_run "$bench_exe" big "$url/big.bin" "$size" "$(windows_path "$out")" 1 --mode "$1" | tr -d '\r')
  [ "$(stat -c %s "$out")" = "$size" ] || { echo "$1: wrong size" >&2; exit 1; }
  cmp -s "$out" "$work/www/big.bin" || { echo "$1: content differs" >&2; exit 1; }
  echo "${line% *}"
}

declare -A times
order=(curl curlsync auto ipv4)
echo "a. $size bytes, $rounds rounds ..."
for _ in $(seq "$rounds"); do
  # Rotate the order every round so that no runner always goes first or last.
  order=("${order[@]:1}" "${order[0]}")
  for name in "${order[@]}"; do
    rm -f "$work/out/"*
    sync
    case $name in
      curl) t=$(run_curl) ;;
      curlsync) t=$(run_curl_sync) ;;
      *) t=$(run_windows "$name") ;;
    esac
    times[$name]+="$t "
  done
done
rm -f "$work/out/"*

echo "b. $small_count objects of $small_kib KiB, one request each ..."
{
  for i in $(seq 0 $((small_count - 1))); do
    printf 'url = "%s/s/%s"\noutput = "/dev/null"\n' "$url" "$i"
  done
} >"$work/curl-small.cfg"
declare -A small
for _ in $(seq "$rounds"); do
  start=$(now)
  curl -s --fail --cacert "$tls/ca.pem" -H "Connection: close" -K "$work/curl-small.cfg"
  small[curl]+="$(echo "$(now) - $start" | bc -l) "
  for mode in auto ipv4; do
    line=$(wine_run "$bench_exe" small "$url/s/" "$small_count" --mode "$mode" | tr -d '\r')
    [ "${line#* }" = "$((small_count * small_kib * 1024))" ] || { echo "$mode: wrong byte count" >&2; exit 1; }
    small[$mode]+="${line% *} "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo
echo "Loopback HTTPS from nginx (TLS 1.2/1.3), median of $rounds rounds"
printf '%-34s %12s %14s\n' "" "$size_mib MiB: MB/s" "${small_kib} KiB: req/s"
row() {  # label, big key, small key
  local big_s small_s big_rate small_rate
  big_s=$(echo "${times[$2]}" | median)
  big_rate=$(echo "$size / $big_s / 1000000" | bc -l)
  if [ -n "$3" ]; then
    small_s=$(echo "${small[$3]}" | median)
    small_rate=$(printf '%.1f' "$(echo "$small_count / $small_s" | bc -l)")
  else
    small_rate="-"
  fi
  printf '%-34s %12.1f %14s\n' "$1" "$big_rate" "$small_rate"
}
row "curl (Linux)" curl curl
row "curl + sync (Linux)" curlsync ""
row "WinHTTP, mode auto (Wine)" auto auto
row "libcurl/Schannel, mode ipv4 (Wine)" ipv4 ipv4
