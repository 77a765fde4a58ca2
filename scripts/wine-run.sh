#!/usr/bin/env bash
# Runs a Windows program under Wine: scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
# The CMake toolchain's CMAKE_CROSSCOMPILING_EMULATOR, so CTest and gtest_discover_tests run the
# Windows tests through it. The exit status of the program is passed through.
#
# Prefix: TOLLANE_WINEPREFIX, or else "wine-prefix" in the build directory that holds the program
# (the nearest directory above it with a CMakeCache.txt). A missing prefix is created under a lock,
# so parallel tests do not race. A persistent wineserver is kept running for the prefix (one Wine
# start costs about 2.7 s without it, 0.9 s with it); it stays TOLLANE_WINESERVER_PERSIST seconds
# (default 600; "forever" for no limit) after the last program ends, or until "wineserver -k".
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

find_build_dir() {  # start directory
  local dir
  dir=$(cd "$1" 2>/dev/null && pwd) || return 1
  while [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      printf '%s\n' "$dir"
      return 0
    fi
    dir=$(dirname "$dir")
  done
  return 1
}

prefix=${TOLLANE_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  build=$(find_build_dir "$(dirname "$1")") || build=$(find_build_dir "$PWD") || {
    echo "wine-run.sh: no build directory above $1; set TOLLANE_WINEPREFIX" >&2
    exit 2
  }
  prefix="$build/wine-prefix"
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
persist=${TOLLANE_WINESERVER_PERSIST:-600}
[ "$persist" = forever ] && persist=""
(
  flock 9
  # (The lock's descriptor is closed for everything started here: the server and Wine's
  # background processes outlive this block and must not hold the lock.)
  [ -f "$prefix/.tollane-prefix-ready" ] || bash "$here/wine-prefix.sh" "$prefix" 9>&-
  # Starts the persistent server (status 0), or finds one serving this prefix already. A fresh
  # server gets Wine's own background processes (services, devices) started here, detached from
  # any output: otherwise the first program would start them with its standard output, and they
  # would hold it open after the program ends (a caller reading to the end would wait for them).
  if wineserver -p"$persist" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
exec wine "$@"
