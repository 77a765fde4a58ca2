# Shell functions of the end-to-end tests under Wine (end_to_end.sh, self_update_end_to_end.sh),
# sourced by them. Each test sets `scripts` (the repository's scripts directory) and `port` (the
# CDN port its updaters are built for) first, then calls start_work.

# Makes DIR afresh as the test's work directory: sets `work` (absolute), the test's own Wine
# prefix TOLLANE_WINEPREFIX under it, `pki` for its certificates and the failure count.
start_work() {  # dir
  rm -rf "$1"
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
  export TOLLANE_WINEPREFIX="$work/prefix"
  pki="$work/pki"
  mkdir -p "$pki/db"
  failures=0
  nginx_pid=""
}

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# Ends every Wine process of the test's prefix.
stop_wine() {
  WINEPREFIX="$TOLLANE_WINEPREFIX" wineserver -k 2>/dev/null || true
}

# A self-signed CA NAME.pem / NAME.key in $pki.
make_ca() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Tollane end-to-end $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$pki/$1.key" -out "$pki/$1.pem" 2>/dev/null
  [ -s "$pki/$1.pem" ] || { echo "could not make the CA $1"; exit 1; }
}

# A server certificate NAME.pem / NAME.key signed by CA for the names, valid from START to END
# (openssl ca dates, YYYYMMDDHHMMSSZ).
make_server() {  # name, ca, common name, subjectAltName, start, end
  : >"$pki/db/index-$1.txt"
  cat >"$pki/ca-$1.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $pki/db/index-$1.txt
new_certs_dir = $pki/db
serial = $pki/db/serial-$1
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $4
CNF
  openssl rand -hex 16 >"$pki/db/serial-$1"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" -keyout "$pki/$1.key" \
    -out "$pki/$1.csr" 2>/dev/null
  openssl ca -batch -config "$pki/ca-$1.cnf" -extensions server -cert "$pki/$2.pem" \
    -keyfile "$pki/$2.key" -startdate "$5" -enddate "$6" -in "$pki/$1.csr" \
    -out "$pki/$1.pem" -notext >/dev/null 2>&1
  [ -s "$pki/$1.pem" ] || { echo "could not make the $1 certificate"; exit 1; }
}

# A certificate time `days` days from now (negative: in the past), for make_server.
cert_time() {  # days
  date -u -d "@$(($(date -u +%s) + $1 * 86400))" +%Y%m%d%H%M%SZ
}

# The test's prefix, made afresh, with the CA in its machine Root store.
make_prefix_trusting() {  # ca name
  bash "$scripts/wine-prefix.sh" "$TOLLANE_WINEPREFIX"
  bash "$scripts/wine-trust-ca.sh" "$TOLLANE_WINEPREFIX" "$pki/$1.pem"
}

# Runs the publisher's tool: a tollane-release for this machine, or tollane-release.exe under
# Wine, whose absolute paths of this machine are on Wine's drive Z:.
run_tool() {
  case "$tool" in
    *.exe)
      local words=() word
      for word in "$@"; do
        case "$word" in
          /*) words+=("Z:$word") ;;
          *) words+=("$word") ;;
        esac
      done
      "$scripts/wine-run.sh" "$tool" "${words[@]}" ;;
    *) "$tool" "$@" ;;
  esac
}

# Serves the directory ROOT over HTTPS on localhost:$port (127.0.0.1 and ::1) with the server
# certificate NAME of $pki; a server already running is stopped first.
start_nginx() {  # certificate name, root
  stop_nginx
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port ssl;
    listen [::1]:$port ssl;
    server_name localhost;
    ssl_certificate $pki/$1.pem;
    ssl_certificate_key $pki/$1.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $2;
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >/dev/null 2>&1 &
  nginx_pid=$!
  local attempt
  for attempt in $(seq 100); do
    curl -s -k -o /dev/null "https://127.0.0.1:$port/manifest.json" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start on port $port:"
  cat "$work/nginx/error.log" 2>/dev/null || true
  exit 1
}
