#!/usr/bin/env bash
# Sets up a Debian 12 machine (as root) and runs every test of Tollane:
#   1. the unit and integration tests (GoogleTest under CTest), release-like build, including the
#      end-to-end tests of the window program (Tollane.exe) under Xvfb;
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. each libFuzzer target for a bounded time (FUZZ_SECONDS, default 30), failing on any
#      crash, leak or sanitizer report;
#   4. the Windows build (mingw-w64, dependencies from out/win-deps) and its portable suites and
#      end-to-end test under Wine, in a Wine prefix of the run's own (out/wine-prefix).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${TOLLANE_TEST_OUT:-$root/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}
# The test builds talk to a CDN on this machine at a fixed port of their own (one per build, so
# the two suites could run side by side) and trust one extra CA file in their build tree, which
# the end-to-end tests of the window program fill with their test CA. Release builds keep the
# defaults: port 443 and no extra CA.
test_port=${TEST_CDN_PORT:-24431}
asan_test_port=${ASAN_TEST_CDN_PORT:-24432}
win_test_port=${WIN_TEST_CDN_PORT:-24433}
win_deps=${TOLLANE_WIN_DEPS:-$out/win-deps}

if [ "$(id -u)" = 0 ]; then
  bash "$root/scripts/setup-debian.sh"
  TOLLANE_WIN_DEPS="$win_deps" bash "$root/scripts/setup-windows.sh"
else
  TOLLANE_WIN_DEPS="$win_deps" TOLLANE_SKIP_APT=1 bash "$root/scripts/setup-windows.sh"
fi

configure_and_build() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== Building the tests (release-like) =="
configure_and_build "$out/build" -DTOLLANE_CDN_PORT="$test_port" \
  -DTOLLANE_EXTRA_CA_FILE="$out/build/tests/cdn-test-ca.pem"
echo "== Building the tests with AddressSanitizer and UndefinedBehaviorSanitizer =="
configure_and_build "$out/build-asan" -DTOLLANE_SANITIZE=ON -DTOLLANE_CDN_PORT="$asan_test_port" \
  -DTOLLANE_EXTRA_CA_FILE="$out/build-asan/tests/cdn-test-ca.pem"
echo "== Building the fuzz targets (clang, libFuzzer) =="
CC=clang CXX=clang++ configure_and_build "$out/build-fuzz" -DTOLLANE_FUZZ=ON -DTOLLANE_BUILD_TESTS=OFF

echo "== Fuzzing, ${fuzz_seconds} s per target =="
fuzz_failed=0
for target in fuzz_json fuzz_release_manifest fuzz_updater_manifest fuzz_manifest_path fuzz_download_url; do
  corpus="$out/fuzz-corpus/$target"
  mkdir -p "$corpus" "$out/fuzz-artifacts"
  seeds="$root/fuzz/corpus/$target"
  [ -d "$seeds" ] || seeds=""
  if "$out/build-fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
       -timeout=10 -print_final_stats=0 -artifact_prefix="$out/fuzz-artifacts/$target-" \
       "$corpus" $seeds >"$out/$target.log" 2>&1; then
    echo "$target: clean ($(grep -o 'Done [0-9]* runs' "$out/$target.log" || echo 'finished'))"
  else
    echo "$target: FAILED, see $out/$target.log"
    tail -n 40 "$out/$target.log"
    fuzz_failed=1
  fi
done

echo "== Tests with sanitizers =="
asan_status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$out/build-asan" -j "$jobs" --output-on-failure || asan_status=$?

echo "== Tests =="
status=0
ctest --test-dir "$out/build" -j "$jobs" --output-on-failure || status=$?

echo "== Building the Windows programs and tests (mingw-w64) =="
# Published with the Linux build's tollane-release; the Windows build has a CDN port of its own.
configure_and_build "$out/build-win" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTOLLANE_WIN_DEPS="$win_deps" \
  -DTOLLANE_CDN_PORT="$win_test_port" -DTOLLANE_HOST_RELEASE_TOOL="$out/build/tools/tollane-release"
echo "== Windows tests under Wine =="
# One prefix for the run, made before the suites start, with a persistent wineserver for the
# whole run (a Wine start costs about a second with it, three without).
export TOLLANE_WINEPREFIX="$out/wine-prefix" TOLLANE_WINESERVER_PERSIST=forever
rm -rf "$TOLLANE_WINEPREFIX"
"$root/scripts/wine-run.sh" cmd.exe /c exit 0
win_status=0
ctest --test-dir "$out/build-win" -j "$jobs" --output-on-failure || win_status=$?
WINEPREFIX="$TOLLANE_WINEPREFIX" wineserver -k || true

if [ "$fuzz_failed" != 0 ] || [ "$asan_status" != 0 ] || [ "$status" != 0 ] \
   || [ "$win_status" != 0 ]; then
  echo "FAILED: fuzzing=$fuzz_failed sanitizer-tests=$asan_status tests=$status" \
       "windows-tests=$win_status"
  exit 1
fi
