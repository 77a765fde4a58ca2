#!/usr/bin/env bash
# Builds the Windows programs of Tollane (tollane-update.exe, tollane-release.exe, the helper)
# with Debian's mingw-w64 toolchain:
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

# The tests stay out of such a build unless the arguments ask for them (-DTOLLANE_BUILD_TESTS=ON).
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTOLLANE_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLANE_BUILD_TESTS=OFF "$@"
cmake --build "$build" -j "$jobs"
echo "Windows programs:"
find "$build" -maxdepth 3 -name '*.exe' \( -name 'tollane-*' -o -name 'Tollane*' \) -print
