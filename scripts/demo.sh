#!/usr/bin/env bash
# Runs the updater's main job end to end on this machine (Debian 12, as root for the packages):
# builds Tollane for a CDN on localhost, publishes a small signed demo release with
# `tollane-release publish`, serves it from nginx over HTTPS on loopback, and lets the updater
# (`tollane-update`, the updater without a window) bring an empty install directory up to date
# and start the demo game. Prints what the player would see, then stops nginx.
#
#   bash scripts/demo.sh            (DEMO_DIR overrides the work folder, default out/demo)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=${DEMO_DIR:-$root/out/demo}
jobs=${JOBS:-$(nproc)}

if [ "$(id -u)" = 0 ]; then
  bash "$root/scripts/setup-debian.sh"
fi

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

echo "== A CA and a certificate for localhost, for this demo only =="
pki="$demo/pki"
mkdir -p "$pki"
if [ ! -f "$pki/server.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Tollane demo CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' >"$pki/san.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 30 -extfile "$pki/san.ext" -out "$pki/server.pem" 2>/dev/null
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

echo "== Building the updater for https://localhost:$port (throwaway release key) =="
build="$demo/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLANE_BUILD_TESTS=OFF \
  -DTOLLANE_CDN_HOST=localhost -DTOLLANE_CDN_PORT="$port" \
  -DTOLLANE_EXTRA_CA_FILE="$pki/ca.pem" >/dev/null
cmake --build "$build" -j "$jobs" --target tollane-update tollane-release >/dev/null
update="$build/src/tollane-update"
release="$build/tools/tollane-release"

echo "== Publishing the demo release =="
tree="$demo/release"
rm -rf "$tree" "$demo/cdn" "$demo/install"
mkdir -p "$tree/data/maps" "$demo/cdn" "$demo/install"
cat >"$tree/Zarn.exe" <<'GAME'
#!/bin/sh
# The demo game: proves that it ran, where, and when.
echo "Zarn started in $(pwd) at $(date -u +%Y-%m-%dT%H:%M:%SZ)" > zarn-started.txt
GAME
chmod 755 "$tree/Zarn.exe"
echo "Welcome to Zarn." >"$tree/readme.txt"
head -c 3000000 /dev/urandom >"$tree/data/maps/world.map"
head -c 200000 /dev/urandom >"$tree/data/textures.pak"
"$release" publish --input "$tree" --release-id demo-1 \
  --key "$build/release-key/release-private.pem" --out "$demo/cdn"

echo "== Starting nginx as the CDN on 127.0.0.1:$port and [::1]:$port =="
chmod -R a+rX "$demo/cdn"
chmod a+x "$demo"
mkdir -p "$demo/nginx"
cat >"$demo/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  default_type application/octet-stream;
  client_body_temp_path $demo/nginx;
  proxy_temp_path $demo/nginx;
  fastcgi_temp_path $demo/nginx;
  uwsgi_temp_path $demo/nginx;
  scgi_temp_path $demo/nginx;
  server {
    listen 127.0.0.1:$port ssl;
    listen [::1]:$port ssl;
    server_name localhost;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $demo/cdn;
  }
}
CONF
nginx -c "$demo/nginx/nginx.conf" -p "$demo/nginx" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$port/manifest.json" && break
  sleep 0.1
done

echo "== Running the updater on an empty install directory =="
status=0
"$update" --dir "$demo/install" --launch || status=$?
sleep 1  # the game runs on its own; give it a moment to leave its marker

echo
echo "== What the player gets =="
echo "updater exit status: $status"
(cd "$demo/install" && find . -path ./.zarn-update -prune -o -type f -print | sort)
if [ -f "$demo/install/zarn-started.txt" ]; then
  cat "$demo/install/zarn-started.txt"
else
  echo "Zarn.exe did not start"
fi
exit "$status"
