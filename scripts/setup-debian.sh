#!/usr/bin/env bash
# Installs what building and testing Tollane needs on Debian 12 (run as root). Idempotent: when
# every package is present already, nothing is downloaded.
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-14-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 git ca-certificates
  libcurl4-openssl-dev libproxy-dev pkg-config
  nginx-light tinyproxy procps curl time bc
  libgtk-3-dev fonts-wqy-zenhei xvfb xauth xdotool xclip x11-apps imagemagick
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "All build and test packages are installed."
fi
