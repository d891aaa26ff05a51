#!/usr/bin/env bash
# HTTP API against nginx on loopback: GET /api/status with 50 keep-alive connections (wrk), and
# the PUT of a 200 MB body (curl) with the app's peak memory. Needs wrk and nginx (Debian
# packages wrk, nginx-light) and a built app: benchmarks/http_benchmark.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
app="$(realpath "${1:-build}")/noctiplex"
work=$(mktemp -d /tmp/noctiplex-http-bench-XXXXXX)
nginx_port=18089
body_mb=200
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work"/{home,html/api,put,body,tmp,logs}
printf '{"status":"ready"}' > "$work/html/api/status"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
user $(id -un);
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  client_max_body_size 1g;
  server {
    listen 127.0.0.1:$nginx_port;
    location /api/ { root $work/html; default_type application/json; }
    location /put/ { root $work; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" & pids+=($!)

HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  XDG_RUNTIME_DIR="$work/home" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen "$app" >"$work/logs/app.log" 2>&1 &
app_pid=$!; pids+=($app_pid)
for _ in $(seq 50); do
  curl -sf http://127.0.0.1:8080/api/status >/dev/null && curl -sf "http://127.0.0.1:$nginx_port/api/status" >/dev/null && break
  sleep 0.2
done

run_wrk() { wrk -t4 -c50 -d5s --latency -H 'Connection: keep-alive' "$1" ; }
echo "== GET /api/status, 50 keep-alive connections"
run_wrk "http://127.0.0.1:$nginx_port/api/status" > "$work/nginx.wrk"
run_wrk "http://127.0.0.1:8080/api/status" > "$work/app.wrk"
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$1"; }
errors() { grep -E "Non-2xx|Socket errors" "$1" || echo "no errors"; }
echo "nginx: $(rps "$work/nginx.wrk") req/s, p99 $(p99 "$work/nginx.wrk") ms; $(errors "$work/nginx.wrk")"
echo "app:   $(rps "$work/app.wrk") req/s, p99 $(p99 "$work/app.wrk") ms; $(errors "$work/app.wrk")"
awk -v a="$(rps "$work/app.wrk")" -v n="$(rps "$work/nginx.wrk")" 'BEGIN {printf "throughput ratio app/nginx: %.2f\n", a/n}'

echo "== PUT of a ${body_mb} MB body"
head -c $((body_mb * 1024 * 1024)) /dev/urandom > "$work/body.bin"
put_time() { curl -sf -H 'Expect:' -o /dev/null -w '%{time_total}' -T "$work/body.bin" "$1"; }
nginx_s=$(put_time "http://127.0.0.1:$nginx_port/put/body.bin")
base_kb=$(awk '/VmHWM/ {print $2}' /proc/$app_pid/status)
app_s=$(put_time "http://127.0.0.1:8080/api/upload")
peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$app_pid/status)
awk -v s="$nginx_s" -v mb=$body_mb 'BEGIN {printf "nginx: %.2f s, %.0f MB/s\n", s, mb/s}'
awk -v s="$app_s" -v mb=$body_mb 'BEGIN {printf "app:   %.2f s, %.0f MB/s\n", s, mb/s}'
awk -v a="$app_s" -v n="$nginx_s" 'BEGIN {printf "throughput ratio app/nginx: %.2f\n", n/a}'
awk -v b="$base_kb" -v p="$peak_kb" -v mb=$body_mb \
  'BEGIN {printf "app peak memory: %.0f MiB (%.0f MiB before the upload; body %d MiB, goal <= body + 64 MiB above it: %.0f MiB used)\n", p/1024, b/1024, mb, (p-b)/1024}'
