#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) for the Windows build of Tollane and builds its two
# Windows dependencies once, from Debian's own source packages:
#   - a static libcurl for x86_64-w64-mingw32 with Schannel as its only TLS back end;
#   - GoogleTest and GoogleMock, static, built with cmake/mingw-w64-x86_64.cmake.
# Both are installed into <cache>/prefix; the cache is TOLLANE_WIN_DEPS or <repo>/out/win-deps.
# Idempotent: packages already present are not installed again, and the dependencies are rebuilt
# only when the source versions change (the cache's "stamp" file records them).
# Set TOLLANE_SKIP_APT=1 to use the installed packages and the configured apt sources as they are
# (for a user without root whose machine is already prepared).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${TOLLANE_WIN_DEPS:-$root/out/win-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32

packages=(
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30 dpkg-dev
  cmake make pkg-config perl python3 python3-cryptography nginx-light openssl curl
  # The window's smoke test: a display, Wine's own fonts (caption buttons), a CJK font for
  # "宋体", screenshots; zip for the players' package.
  xvfb fonts-wine fonts-wqy-zenhei imagemagick zip
)

if [ "${TOLLANE_SKIP_APT:-0}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup-windows.sh: run as root (or set TOLLANE_SKIP_APT=1 on a prepared machine)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Source entries derived from the binary entries already configured, so that no host name is
  # written here: a deb822 file gets a sibling with "Types: deb-src", a classic "deb" line gets a
  # "deb-src" twin.
  sources_changed=0
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    case "$file" in *-tollane-src.sources) continue ;; esac
    grep -qiE '^Types:.*\bdeb-src\b' "$file" && continue
    target="${file%.sources}-tollane-src.sources"
    generated=$(sed -E 's/^Types:.*/Types: deb-src/I' "$file")
    if [ ! -e "$target" ] || [ "$(cat "$target")" != "$generated" ]; then
      printf '%s\n' "$generated" >"$target"
      sources_changed=1
    fi
  done
  classic_files=()
  [ -e /etc/apt/sources.list ] && classic_files+=(/etc/apt/sources.list)
  for file in /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    case "$file" in */tollane-src.list) continue ;; esac
    classic_files+=("$file")
  done
  if ((${#classic_files[@]})); then
    generated=$(grep -hE '^[[:space:]]*deb[[:space:]]' "${classic_files[@]}" \
                  | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' | sort -u || true)
    # Only lines that are not there yet.
    existing=$(grep -hE '^[[:space:]]*deb-src[[:space:]]' "${classic_files[@]}" \
                 | sed -E 's/^[[:space:]]+//; s/[[:space:]]+/ /g' | sort -u || true)
    wanted=$(comm -23 <(printf '%s\n' "$generated" | sed -E 's/[[:space:]]+/ /g' | sort -u) \
                      <(printf '%s\n' "$existing") | sed '/^$/d')
    target=/etc/apt/sources.list.d/tollane-src.list
    if [ -n "$wanted" ] && { [ ! -e "$target" ] || [ "$(cat "$target")" != "$wanted" ]; }; then
      printf '%s\n' "$wanted" >"$target"
      sources_changed=1
    fi
  fi

  missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ "$sources_changed" = 1 ] || ((${#missing[@]})) || ! apt-cache showsrc curl >/dev/null 2>&1 \
       || [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
    apt-get update -q
  fi
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The newest source version apt knows of for a package.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}
curl_version=$(source_version curl)
gtest_version=$(source_version googletest)
if [ -z "$curl_version" ] || [ -z "$gtest_version" ]; then
  echo "setup-windows.sh: apt knows no source package for curl or googletest (deb-src missing?)" >&2
  exit 1
fi
key="curl=$curl_version googletest=$gtest_version toolchain=$($host-g++-posix -dumpversion) v1"
if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$key" ] \
   && [ -f "$cache/prefix/lib/libcurl.a" ] && [ -f "$cache/prefix/lib/libgtest.a" ]; then
  echo "Windows dependencies are built already in $cache ($key)."
  exit 0
fi

echo "== Building the Windows dependencies into $cache ($key) =="
started=$(date +%s)
rm -rf "$cache/src" "$cache/build" "$cache/prefix" "$cache/stamp"
mkdir -p "$cache/src" "$cache/build" "$cache/prefix"
# apt-get source drops its privileges to the "_apt" user when it can; let it write here.
(cd "$cache/src" && apt-get source -q "curl=$curl_version" "googletest=$gtest_version" \
   >"$cache/apt-source.log" 2>&1) || { tail -n 20 "$cache/apt-source.log" >&2; exit 1; }
curl_src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
gtest_src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'googletest-*' | head -n 1)
[ -n "$curl_src" ] && [ -n "$gtest_src" ] || { echo "unpacked sources not found" >&2; exit 1; }

# libcurl: static, Schannel only, HTTP and HTTPS only, IPv6 on, no optional libraries.
mkdir -p "$cache/build/curl"
(
  cd "$cache/build/curl"
  "$curl_src/configure" --host=$host --prefix="$cache/prefix" \
    CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib \
    --disable-shared --enable-static --with-schannel --enable-ipv6 \
    --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 \
    --without-ngtcp2 --without-libpsl --without-libidn2 --without-winidn --without-librtmp \
    --without-libssh2 --without-libssh --without-wolfssh --without-libgsasl --without-hyper \
    --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual --disable-docs --disable-dependency-tracking \
    --disable-maintainer-mode
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
) >"$cache/curl-build.log" 2>&1 || { tail -n 40 "$cache/curl-build.log" >&2; exit 1; }
cp "$curl_src/COPYING" "$cache/curl-COPYING.txt"

# GoogleTest and GoogleMock: static, with the project's own toolchain file.
cmake -S "$gtest_src" -B "$cache/build/googletest" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTOLLANE_WIN_DEPS="$cache" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$cache/prefix" -DBUILD_SHARED_LIBS=OFF \
  -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  >"$cache/googletest-build.log" 2>&1 \
  && cmake --build "$cache/build/googletest" -j "$jobs" >>"$cache/googletest-build.log" 2>&1 \
  && cmake --install "$cache/build/googletest" >>"$cache/googletest-build.log" 2>&1 \
  || { tail -n 40 "$cache/googletest-build.log" >&2; exit 1; }

rm -rf "$cache/build"
printf '%s\n' "$key" >"$cache/stamp"
echo "Windows dependencies built in $(($(date +%s) - started)) s: $cache/prefix"
