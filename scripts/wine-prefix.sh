#!/usr/bin/env bash
# Creates a Wine prefix for running Tollane's Windows programs and tests:
#   scripts/wine-prefix.sh PREFIX
# No Mono or Gecko (their installers would ask questions), and no crash dialog, so that a crash
# ends the program instead of waiting on a window nobody sees. Idempotent: a prefix made by this
# script before is left as it is.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
ready="$prefix/.tollane-prefix-ready"
[ -f "$ready" ] && exit 0

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
wine wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# Let the registry reach the disk before anyone else uses the prefix.
wineserver -w
if ! grep -q '"ShowCrashDialog"=dword:00000000' "$prefix/user.reg"; then
  echo "wine-prefix.sh: could not configure the prefix $prefix" >&2
  exit 1
fi
touch "$ready"
