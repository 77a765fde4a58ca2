#!/usr/bin/env bash
# Makes the Windows programs in a Wine prefix trust a CA, as if it were one of the machine's roots:
#   scripts/wine-trust-ca.sh PREFIX CA.pem [--current-user]
# Every certificate of CA.pem goes into the prefix's "Root" store (the machine's, or with
# --current-user the user's), added from inside Wine by tools/win32/trust_ca.cpp, which this
# script compiles with mingw-w64 the first time (kept in the prefix). The prefix is created when
# missing (scripts/wine-prefix.sh).
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ $# = 3 ] && [ "$3" != --current-user ]; }; then
  echo "usage: $0 PREFIX CA.pem [--current-user]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source="$here/../tools/win32/trust_ca.cpp"
[ -r "$2" ] || { echo "wine-trust-ca.sh: cannot read $2" >&2; exit 1; }
mkdir -p "$1"
prefix=$(cd "$1" && pwd)

program="$prefix/tollane-trust-ca.exe"
if [ ! -x "$program" ] || [ "$source" -nt "$program" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -static -o "$program.tmp" "$source" \
    -lcrypt32
  mv "$program.tmp" "$program"
fi
TOLLANE_WINEPREFIX="$prefix" "$here/wine-run.sh" "$program" ${3:+"$3"} <"$2"
