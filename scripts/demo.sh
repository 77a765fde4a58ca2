#!/usr/bin/env bash
# Shows the updater's main job on this machine (Debian 12, as root for the packages): builds
# Tollane.exe for a CDN on localhost, publishes a small signed demo release with
# `tollane-release publish`, serves it from nginx over HTTPS on loopback, and starts Tollane.exe
# from an empty install directory. Its window shows the update and starts the demo game. The
# window appears on your display when $DISPLAY works, else on a private Xvfb display; either way a
# screenshot of it is saved under out/demo/. Prints what the player gets, then stops what it
# started (nginx, Xvfb).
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
xvfb_pid=""
updater_pid=""
cleanup() {
  local pid
  for pid in "$updater_pid" "$nginx_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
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

echo "== Building Tollane.exe for https://localhost:$port (throwaway release key) =="
build="$demo/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLANE_BUILD_TESTS=OFF \
  -DTOLLANE_CDN_HOST=localhost -DTOLLANE_CDN_PORT="$port" \
  -DTOLLANE_EXTRA_CA_FILE="$pki/ca.pem" >/dev/null
cmake --build "$build" -j "$jobs" --target tollane-window tollane-release >/dev/null
release="$build/tools/tollane-release"

echo "== Publishing the demo release =="
tree="$demo/release"
rm -rf "$tree" "$demo/cdn" "$demo/install" "$demo/data" "$demo"/window-*.png
mkdir -p "$tree/data/maps" "$demo/cdn" "$demo/install" "$demo/data"
cat >"$tree/Zarn.exe" <<'GAME'
#!/bin/sh
# The demo game: proves that it ran, where, and when.
echo "Zarn started in $(pwd) at $(date -u +%Y-%m-%dT%H:%M:%SZ)" > zarn-started.txt
GAME
chmod 755 "$tree/Zarn.exe"
echo "Welcome to Zarn." >"$tree/readme.txt"
head -c 6000000 /dev/urandom >"$tree/data/maps/world.map"
head -c 200000 /dev/urandom >"$tree/data/textures.pak"
"$release" publish --input "$tree" --release-id demo-1 \
  --key "$build/release-key/release-private.pem" --out "$demo/cdn"

echo "== Starting nginx as the CDN on 127.0.0.1:$port and [::1]:$port =="
chmod -R a+rX "$demo/cdn"
chmod a+x "$demo"
mkdir -p "$demo/nginx"
# The objects are sent at 2 MB/s, so that the window has a few seconds of progress to show.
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
    location /objects/ { limit_rate 2m; }
  }
}
CONF
nginx -c "$demo/nginx/nginx.conf" -p "$demo/nginx" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$port/manifest.json" && break
  sleep 0.1
done

echo "== A display for the window =="
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "Using your display $DISPLAY."
else
  # A private Xvfb: it picks a free display number itself, listens on its local socket only, and
  # lets in only clients that show this demo's cookie.
  x="$demo/x"
  rm -rf "$x"
  mkdir -p "$x"
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  : >"$x/Xauthority"
  xauth -q -f "$x/Xauthority" add :0 . "$cookie"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -auth "$x/Xauthority" -noreset \
    3>"$x/display" >"$x/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$x/display" ] && break
    sleep 0.1
  done
  [ -s "$x/display" ] || { echo "Xvfb did not start:"; cat "$x/xvfb.log"; exit 1; }
  export DISPLAY=":$(head -n 1 "$x/display")"
  xauth -q -f "$x/Xauthority" add "$DISPLAY" . "$cookie"
  export XAUTHORITY="$x/Xauthority"
  echo "No usable \$DISPLAY; the window appears on a private Xvfb display $DISPLAY."
fi

echo "== Starting Tollane.exe from the empty install directory =="
# The updater updates the directory it sits in, so the player's copy lives in the install
# directory. Its logs and settings go to out/demo/data instead of your own data folder; it talks
# X11 even in a Wayland session, so that the X tools can find and picture its window.
cp "$build/src/Tollane.exe" "$demo/install/Tollane.exe"
XDG_DATA_HOME="$demo/data" NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$demo/install/Tollane.exe" \
  >"$demo/tollane-output.txt" 2>&1 &
updater_pid=$!

window=""
progress_shot=""
last_shot=""
for _ in $(seq 600); do  # at most a minute
  kill -0 "$updater_pid" 2>/dev/null || break
  if [ -z "$window" ]; then
    window=$(xdotool search --onlyvisible --pid "$updater_pid" --name '^Zarn' 2>/dev/null |
      head -n 1 || true)
  fi
  if [ -n "$window" ] && import -silent -window "$window" "png:$demo/window-new.png" 2>/dev/null; then
    mv "$demo/window-new.png" "$demo/window-last.png"
    last_shot="$demo/window-last.png"
    # Keep one picture from the middle of the download.
    if [ -z "$progress_shot" ] &&
      find "$demo/install/.zarn-update" -type f -size +1000k 2>/dev/null | grep -q .; then
      cp "$demo/window-last.png" "$demo/window-progress.png"
      progress_shot="$demo/window-progress.png"
    fi
  fi
  sleep 0.1
done

status=running
if ! kill -0 "$updater_pid" 2>/dev/null; then
  status=0
  wait "$updater_pid" || status=$?
  updater_pid=""
  sleep 1  # the game runs on its own; give it a moment to leave its marker
fi

echo
echo "== What the player gets =="
if [ "$status" = running ]; then
  echo "Tollane.exe is still open after a minute: its window shows why (see the screenshot)."
else
  echo "Tollane.exe exit status: $status"
fi
echo "Files in $demo/install:"
(cd "$demo/install" && find . -path ./.zarn-update -prune -o -type f -print | sort)
if [ -f "$demo/install/zarn-started.txt" ]; then
  cat "$demo/install/zarn-started.txt"
else
  echo "Zarn.exe did not start"
fi
for shot in "$progress_shot" "$last_shot"; do
  [ -n "$shot" ] && echo "Screenshot of the window: $shot"
done
[ -n "$last_shot" ] || echo "No screenshot: the window was not seen."
echo "Program log: $demo/data/Kelvory/Tollane/Tollane.log"
[ "$status" = 0 ] && [ -f "$demo/install/zarn-started.txt" ]
