# Sourced by the benchmark scripts: nginx serving a directory over TLS on loopback.

# start_bench_nginx WORK PORT CERT KEY CA ROOT ACCESS_LOG
# Serves ROOT on 127.0.0.1:PORT and [::1]:PORT with CERT/KEY, keeping its configuration, logs and
# temporary files in WORK; ACCESS_LOG is a file or "off". Sets nginx_pid (the caller stops it) and
# returns once nginx answers over TLS checked against CA; ends the script when nginx has died.
start_bench_nginx() {
  local work=$1 port=$2 cert=$3 key=$4 ca=$5 root=$6 access_log=$7
  mkdir -p "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $access_log;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    listen [::1]:$port ssl;
    server_name localhost;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$ca" "https://localhost:$port/" && break || sleep 0.1
  done
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx-error.log" >&2; exit 1; }
}
