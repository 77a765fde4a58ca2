#!/usr/bin/env bash
# Throughput of the two transports against the curl command-line program: nginx serves a file
# (1 GiB by default) over TLS on loopback; `tollane-release probe` fetches it with fetchToFile on
# the IPv4 transport (--mode ipv4) and on the system transport (--mode auto), and curl fetches it
# into a file on the same disk. Runs alternate; the script prints the median wall times, the
# ratio of each transport to curl (goal <= 1.10) and our peak RSS (goal < 32 MiB). Our downloads
# end with an fsync of the staged file (the install relies on it); curl's do not, so the script
# also times curl followed by `sync FILE` and prints the ratio to that as well.
#
#   bash bench/transfer_throughput.sh [BUILD_DIR]      (SIZE_MIB, ROUNDS override the defaults)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench_nginx.sh
. "$root/bench/bench_nginx.sh"
build=$(cd "${1:-$root/build}" && pwd)
tool="$build/tools/tollane-release"
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}
[ -x "$tool" ] || { echo "build the tool first: $tool" >&2; exit 2; }
for program in nginx curl openssl python3 /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "missing $program (scripts/setup-debian.sh)" >&2; exit 2; }
done

work=$(mktemp -d "$build/transfer-bench.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A CA and a localhost certificate for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tollane bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/www" "$work/out"
head -c "$((size_mib * 1048576))" /dev/urandom >"$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
# nginx's worker drops root's rights: the served files must be readable by anyone.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/big.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_bench_nginx "$work" "$port" "$work/server.pem" "$work/server.key" "$work/ca.pem" "$work/www" off

url="https://localhost:$port/big.bin"
# Warm the page cache so every run reads the file from memory.
cat "$work/www/big.bin" >/dev/null

run() {  # name, command...; prints "seconds peak_kib"
  local name=$1
  shift
  rm -f "$work/out/$name"
  # Start every run with no writeback pending from the previous one (curl leaves its file
  # unflushed), so that no run pays for another's dirty pages.
  sync
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "$name failed:" >&2
    tail -n 30 "$work/stderr.txt" "$work/nginx-error.log" >&2
    exit 1
  }
  [ "$(stat -c %s "$work/out/$name")" = "$size" ] || { echo "$name: wrong size" >&2; exit 1; }
  cat "$work/time.txt"
}

declare -A times peaks
order=(curl curlsync ipv4 auto)
for round in $(seq "$rounds"); do
  # Rotate the order every round so that no tool always runs first or last.
  order=("${order[@]:1}" "${order[0]}")
  for name in "${order[@]}"; do
    case $name in
      curl) result=$(run curl curl -s --fail --cacert "$work/ca.pem" -o "$work/out/curl" "$url") ;;
      curlsync) result=$(run curlsync sh -c 'curl -s --fail --cacert "$1" -o "$2" "$3" && sync "$2"' \
                           sh "$work/ca.pem" "$work/out/curlsync" "$url") ;;
      *) result=$(run "$name" "$tool" probe "$url" --mode "$name" --limit "$size" \
                    --out "$work/out/$name" --ca "$work/ca.pem") ;;
    esac
    times[$name]+="${result% *} "
    peaks[$name]+="${result#* } "
    rm -f "$work/out/$name"
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
curl_median=$(echo "${times[curl]}" | median)
sync_median=$(echo "${times[curlsync]}" | median)
echo "file: $size bytes over TLS from nginx on loopback, $rounds rounds, median wall time"
printf '  curl                 %6.2f s\n' "$curl_median"
printf '  curl + fsync         %6.2f s\n' "$sync_median"
for name in ipv4 auto; do
  m=$(echo "${times[$name]}" | median)
  peak=$(echo "${peaks[$name]}" | tr ' ' '\n' | grep -v '^$' | sort -g | tail -n 1)
  label=$([ "$name" = ipv4 ] && echo "IPv4 transport" || echo "system transport")
  printf '  %-20s %6.2f s   ratio to curl %.3f (goal <= 1.10), to curl + fsync %.3f   peak RSS %.1f MiB (goal < 32)\n' \
    "$label" "$m" "$(echo "$m / $curl_median" | bc -l)" "$(echo "$m / $sync_median" | bc -l)" \
    "$(echo "$peak / 1024" | bc -l)"
done
