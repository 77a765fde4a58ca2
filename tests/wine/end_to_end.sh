#!/usr/bin/env bash
# End to end under Wine: tollane-update.exe --launch, started in an empty directory, installs a
# release that tollane-release publish made and nginx serves over HTTPS on loopback, and starts
# the release's Zarn.exe. Then the refusals: a tampered object ("DL-I001"), and certificates that
# are expired, for another name or from an unknown CA, on both transports (WinHTTP: --mode auto;
# libcurl/Schannel: --mode ipv4).
#
#   end_to_end.sh --update tollane-update.exe --zarn Zarn.exe --release TOOL --key KEY.pem
#                 --port PORT --work DIR
# TOOL is a tollane-release for this machine or tollane-release.exe (run under Wine). The updater
# must be built for the CDN host "localhost" and PORT. The test has a Wine prefix of its own under
# DIR, whose Root store trusts the test CA (scripts/wine-trust-ca.sh); the programs carry no test
# trust of their own.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts="$here/../../scripts"
update="" zarn="" tool="" key="" port="" work=""
while [ $# -ge 2 ]; do
  case "$1" in
    --update) update=$2 ;;
    --zarn) zarn=$2 ;;
    --release) tool=$2 ;;
    --key) key=$2 ;;
    --port) port=$2 ;;
    --work) work=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for value in "$update" "$zarn" "$tool" "$key" "$port" "$work"; do
  [ -n "$value" ] || { echo "usage: see the head of $0" >&2; exit 2; }
done

source "$here/lib.sh"
start_work "$work"
cleanup() {
  stop_nginx
  stop_wine
}
trap cleanup EXIT

echo "== Certificates: a trusted test CA, an unknown CA, and servers for localhost =="
make_ca trusted
make_ca unknown
local_names="DNS:localhost,IP:127.0.0.1,IP:::1"
make_server valid trusted localhost "$local_names" "$(cert_time -1)" "$(cert_time 30)"
make_server expired trusted localhost "$local_names" "$(cert_time -30)" "$(cert_time -1)"
make_server wronghost trusted wrong.example.invalid DNS:wrong.example.invalid \
  "$(cert_time -1)" "$(cert_time 30)"
make_server untrusted unknown localhost "$local_names" "$(cert_time -1)" "$(cert_time 30)"

echo "== A Wine prefix of this test that trusts the test CA =="
make_prefix_trusting trusted

echo "== Publishing a release with Zarn.exe =="
tree="$work/release"
mkdir -p "$tree/data/maps"
cp "$zarn" "$tree/Zarn.exe"
echo "Welcome to Zarn." >"$tree/readme.txt"
head -c 3000000 /dev/urandom >"$tree/data/maps/world.map"
head -c 100000 /dev/urandom >"$tree/data/textures.pak"
run_tool publish --input "$tree" --release-id e2e-1 --key "$key" --out "$work/cdn" \
  >"$work/publish.log" 2>&1 || { cat "$work/publish.log"; exit 1; }
chmod -R a+rX "$work/cdn"
chmod a+x "$work"

# The install directories live on the prefix's drive C:, where a player's game would be.
installs="$TOLLANE_WINEPREFIX/drive_c/Games"

# Runs the updater from a copy in a fresh install directory; sets code and output.
run_updater() {  # install directory name, arguments...
  local install="$installs/$1"
  shift
  mkdir -p "$install"
  cp "$update" "$install/tollane-update.exe"
  set +e
  (cd "$install" && "$scripts/wine-run.sh" "$install/tollane-update.exe" "$@" \
     >"$install.out" 2>&1)
  code=$?
  set -e
  output=$(cat "$install.out")
}

echo "== Install and launch from an empty directory =="
start_nginx valid "$work/cdn"
for mode in auto ipv4; do
  install="$installs/install-$mode"
  run_updater "install-$mode" --launch --mode "$mode"
  if [ "$code" != 0 ]; then
    fail "--mode $mode: exit code $code"
    echo "$output"
  fi
  for file in Zarn.exe readme.txt data/maps/world.map data/textures.pak; do
    cmp -s "$tree/$file" "$install/$file" || fail "--mode $mode: $file not installed"
  done
  # Zarn.exe is started, not waited for: give it a moment to leave its marker.
  for _ in $(seq 300); do
    [ -s "$install/zarn-started.txt" ] && break
    sleep 0.1
  done
  if [ -s "$install/zarn-started.txt" ]; then
    echo "--mode $mode: installed; $(cat "$install/zarn-started.txt")"
  else
    fail "--mode $mode: Zarn.exe left no marker"
    echo "$output"
  fi
done

echo "== --dir naming a directory with Chinese characters and a blank =="
# The arguments reach the updater from the UTF-16 command line, not in the ANSI code page.
chinese="赞恩 游戏"
run_updater launcher --dir "C:\\Games\\$chinese" --launch --mode auto
if [ "$code" != 0 ]; then
  fail "--dir $chinese: exit code $code"
  echo "$output"
fi
cmp -s "$tree/Zarn.exe" "$installs/$chinese/Zarn.exe" || fail "--dir $chinese: Zarn.exe not installed"
for _ in $(seq 300); do
  [ -s "$installs/$chinese/zarn-started.txt" ] && break
  sleep 0.1
done
if [ -s "$installs/$chinese/zarn-started.txt" ]; then
  echo "--dir $chinese: installed; $(cat "$installs/$chinese/zarn-started.txt")"
else
  fail "--dir $chinese: Zarn.exe left no marker"
fi

echo "== A tampered object is refused =="
object=$(grep -rlF "Welcome to Zarn." "$work/cdn/objects" | head -n 1)
[ -n "$object" ] || { echo "no object holds readme.txt"; exit 1; }
cp "$object" "$work/object.good"
echo "Welcome to Zorn." >"$object"
run_updater install-tampered --launch --mode auto
if [ "$code" = 0 ] || ! grep -q "DL-I001" <<<"$output"; then
  fail "tampered object: exit code $code, no DL-I001"
  echo "$output"
else
  echo "tampered object: refused with DL-I001 (exit code $code)"
fi
[ ! -e "$installs/install-tampered/zarn-started.txt" ] || fail "tampered release launched Zarn.exe"
[ ! -e "$installs/install-tampered/readme.txt" ] || fail "tampered object installed"
cp "$work/object.good" "$object"

echo "== Certificates that must be refused, on both transports =="
for certificate in expired wronghost untrusted; do
  start_nginx "$certificate" "$work/cdn"
  for mode in auto ipv4; do
    run_updater "install-$certificate-$mode" --launch --mode "$mode"
    if [ "$code" = 0 ] || ! grep -qE "DL-T00[1-5]" <<<"$output"; then
      fail "$certificate certificate, --mode $mode: exit code $code, no DL-T code"
      echo "$output"
    else
      echo "$certificate certificate, --mode $mode: refused ($(grep -oE "DL-T00[1-5]" \
        <<<"$output" | head -n 1), exit code $code)"
    fi
    [ ! -e "$installs/install-$certificate-$mode/Zarn.exe" ] \
      || fail "$certificate certificate, --mode $mode: files installed"
  done
done

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "All end-to-end checks passed."
