#!/usr/bin/env bash
# Builds the Windows programs of Tollane (Tollane.exe, which carries the helper
# Tollane.Helper.exe; tollane-update.exe; tollane-release.exe) with Debian's mingw-w64 toolchain,
# and the package a publisher hands to players, BUILD_DIR/Tollane.zip: Tollane.exe alone.
#   scripts/build-windows.sh BUILD_DIR [CMAKE_ARGUMENTS...]
# The CMake arguments are the build settings, for example a CDN host, port and release key:
#   scripts/build-windows.sh out/win-release -DTOLLANE_CDN_HOST=cdn.example.com \
#     -DTOLLANE_RELEASE_PUBLIC_KEY=/path/release-public.blob
# The tests are left out unless the arguments ask for them (-DTOLLANE_BUILD_TESTS=ON).
# The Windows dependencies come from TOLLANE_WIN_DEPS (default <repo>/out/win-deps); when they
# are missing, scripts/setup-windows.sh builds them first (as root it also installs the packages;
# without root the packages must be there already). JOBS sets the parallel jobs (default: nproc).
# The programs run on this machine under Wine: scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...].
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [CMAKE_ARGUMENTS...]" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
shift
deps=${TOLLANE_WIN_DEPS:-$root/out/win-deps}
jobs=${JOBS:-$(nproc)}

if [ ! -f "$deps/stamp" ]; then
  if [ "$(id -u)" = 0 ]; then
    TOLLANE_WIN_DEPS="$deps" bash "$root/scripts/setup-windows.sh"
  else
    TOLLANE_WIN_DEPS="$deps" TOLLANE_SKIP_APT=1 bash "$root/scripts/setup-windows.sh"
  fi
fi
deps=$(cd "$deps" && pwd)

# A release build for players: optimised, without debugging information, and without the tests
# unless the arguments ask for them (-DTOLLANE_BUILD_TESTS=ON; a later -D wins).
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTOLLANE_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DTOLLANE_BUILD_TESTS=OFF "$@"
cmake --build "$build" -j "$jobs"
echo "Windows programs:"
find "$build" -maxdepth 3 -name '*.exe' \( -name 'tollane-*' -o -name 'Tollane*' \) -print

# The players' package: Tollane.exe at the top of the archive and nothing else; the helper and
# everything else it needs are inside it. Made afresh, so no file of an earlier build stays.
updater="$build/src/Tollane.exe"
[ -f "$updater" ] || { echo "build-windows.sh: $updater was not built" >&2; exit 1; }
package="$build/Tollane.zip"
rm -f "$package"
if command -v zip >/dev/null; then
  zip -q -j -X "$package" "$updater"
else
  python3 - "$package" "$updater" <<'PYTHON'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    archive.write(sys.argv[2], "Tollane.exe")
PYTHON
fi
echo "Players' package: $package"
