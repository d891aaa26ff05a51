#!/usr/bin/env bash
# The HTTP API against nginx on loopback, each figure as a ratio app/nginx from one run:
#   1. GET /api/status, wrk with 50 keep-alive connections while 1,000 idle connections are open;
#   2. PUT of a 1 GiB body and POST of a 1 GiB multipart body, with the app's peak memory;
#   3. 500 connections sending a request head one byte per second: status p99 meanwhile, and
#      the server's CPU time;
#   4. 1,000 connections pipelining status requests and reading no answers: status p99 meanwhile;
#   5. four 1,000 MiB PUTs streaming in: status p99 meanwhile, as the app runs and again with the
#      app in a 128 MiB memory cgroup (a small machine, where write-back makes write() block).
# Needs wrk, nginx (Debian packages wrk, nginx-light), python3 and a built app:
#   benchmarks/http_benchmark.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
app="$(realpath "${1:-build-developer}")/noctiplex"
clients="$PWD/benchmarks/http_clients.py"
work=$(mktemp -d /tmp/noctiplex-http-bench-XXXXXX)
nginx_port=18089
nginx_auto_port=18090
body_mb=1024
pids=()
cgroup=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true
  [ -z "$cgroup" ] || rmdir "$cgroup" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One nginx worker is one event loop, as in the app; "auto" starts one per core.
start_nginx() { # name workers port
  mkdir -p "$work/$1"/{html/api,put,body,logs}
  printf '{"status":"ready"}' > "$work/$1/html/api/status"
  cat > "$work/$1/nginx.conf" <<CONF
worker_processes $2;
worker_rlimit_nofile 20000;
user $(id -un);
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/$1/body;
  client_max_body_size 2g;
  server {
    listen 127.0.0.1:$3;
    location /api/ { root $work/$1/html; default_type application/json; }
    location /put/ { root $work/$1; dav_methods PUT; create_full_put_path on; }
  }
}
CONF
  nginx -c "$work/$1/nginx.conf" -p "$work/$1" & pids+=($!)
}
start_nginx nginx 1 $nginx_port
nginx_master=${pids[-1]}
start_nginx nginx-auto auto $nginx_auto_port
sleep 1
# The one worker serves every connection; the master only watches it.
nginx_pid=$(pgrep -P "$nginx_master")

mkdir -p "$work"/{home,tmp,logs}
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  XDG_RUNTIME_DIR="$work/home" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen "$app" >"$work/logs/app.log" 2>&1 &
app_pid=$!; pids+=($app_pid)
for _ in $(seq 50); do
  curl -sf http://127.0.0.1:8080/api/status >/dev/null && curl -sf "http://127.0.0.1:$nginx_port/api/status" >/dev/null && break
  sleep 0.2
done

rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$1"; }
errors() { grep -E "Non-2xx|Socket errors" "$1" || echo "no errors"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
crowd() { # mode port count: starts a client crowd and waits until it is connected
  python3 "$clients" "$1" "$2" "$3" > "$work/crowd.$1.$2" & pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/crowd.$1.$2" 2>/dev/null && break; sleep 0.1; done
  crowd_pid=$!
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "== 1. GET /api/status, wrk 50 keep-alive connections, 1,000 idle connections open"
declare -A wrk_out
for target in "nginx:$nginx_port" "nginx-auto:$nginx_auto_port" "app:8080"; do
  name=${target%%:*}; port=${target##*:}
  crowd idle "$port" 1000; idle_pid=$crowd_pid
  wrk -t4 -c50 -d5s --latency -H 'Connection: keep-alive' "http://127.0.0.1:$port/api/status" > "$work/$name.wrk"
  kill "$idle_pid"
  echo "$name: $(rps "$work/$name.wrk") req/s, p99 $(p99 "$work/$name.wrk") ms; $(errors "$work/$name.wrk")"
done
echo "ratio app/nginx (1 worker) req/s: $(ratio "$(rps "$work/app.wrk")" "$(rps "$work/nginx.wrk")")," \
  "p99: $(ratio "$(p99 "$work/app.wrk")" "$(p99 "$work/nginx.wrk")")"
echo "ratio app/nginx (auto, $(nproc) workers) req/s: $(ratio "$(rps "$work/app.wrk")" "$(rps "$work/nginx-auto.wrk")")"

echo "== 2. PUT and POST of ${body_mb} MiB"
head -c $((body_mb * 1024 * 1024)) /dev/urandom > "$work/body.bin"
# The whole multipart body stays within the app's 1 GiB body limit.
{ printf -- '--BenchBoundary\r\nContent-Disposition: form-data; name="image"; filename="b.fits"\r\n\r\n'
  head -c $((body_mb * 1024 * 1024 - 256)) "$work/body.bin"; printf -- '\r\n--BenchBoundary--\r\n'; } > "$work/body.multipart"
upload_time() { curl -sf -H 'Expect:' -o /dev/null -w '%{time_total}' "$@"; }
wait_ready() { for _ in $(seq 600); do curl -s http://127.0.0.1:8080/api/status | grep -q busy || return 0; sleep 0.1; done; }
idle_kb=$(awk '/VmRSS/ {print $2}' /proc/$app_pid/status)
# Best of three, the two servers taking turns, so that neither pays alone for the other's
# write-back of a gigabyte of dirty pages.
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a == "" || b < a) ? b : a}'; }
nginx_put= app_put= nginx_post= app_post=
for _ in 1 2 3; do
  nginx_put=$(best "$nginx_put" "$(upload_time -T "$work/body.bin" "http://127.0.0.1:$nginx_port/put/body.bin")")
  app_put=$(best "$app_put" "$(upload_time -T "$work/body.bin" "http://127.0.0.1:8080/api/upload")")
  wait_ready
  nginx_post=$(best "$nginx_post" "$(upload_time -T "$work/body.multipart" "http://127.0.0.1:$nginx_port/put/body.multipart")")
  app_post=$(best "$app_post" "$(upload_time -X POST -H 'Content-Type: multipart/form-data; boundary=BenchBoundary' \
    -T "$work/body.multipart" "http://127.0.0.1:8080/api/upload")")
  wait_ready
done
peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$app_pid/status)
awk -v n="$nginx_put" -v a="$app_put" -v mb=$body_mb \
  'BEGIN {printf "PUT:  nginx %.0f MB/s, app %.0f MB/s, throughput ratio app/nginx %.2f\n", mb/n, mb/a, n/a}'
awk -v n="$nginx_post" -v a="$app_post" -v mb=$body_mb \
  'BEGIN {printf "POST: nginx (same bytes stored by PUT) %.0f MB/s, app %.0f MB/s, throughput ratio app/nginx %.2f\n", mb/n, mb/a, n/a}'
awk -v i="$idle_kb" -v p="$peak_kb" \
  'BEGIN {printf "app memory: idle %.0f MiB, peak %.0f MiB, peak above idle %.0f MiB (goal <= 64)\n", i/1024, p/1024, (p-i)/1024}'
rm -f "$work/body.bin" "$work/body.multipart" "$work"/tmp/noctiplex-*/image.fits "$work"/nginx/put/*

echo "== 3. 500 connections sending a head one byte per second"
measure_seconds=10
for target in "nginx:$nginx_port:$nginx_pid" "app:8080:$app_pid"; do
  IFS=: read -r name port pid <<< "$target"
  crowd slowhead "$port" 500; slow_pid=$crowd_pid
  sleep 2
  before=$(cpu_ticks "$pid")
  sleep $measure_seconds
  after=$(cpu_ticks "$pid")
  wrk -t2 -c10 -d5s --latency "http://127.0.0.1:$port/api/status" > "$work/$name.slow.wrk"
  kill "$slow_pid"
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s=$measure_seconds 'BEGIN {printf "%.2f", 100*t/hz/s}')
  eval "${name//-/_}_cpu=$cpu"
  echo "$name: status p99 $(p99 "$work/$name.slow.wrk") ms ($(errors "$work/$name.slow.wrk")); CPU ${cpu}% of one core"
done
echo "ratio app/nginx status p99: $(ratio "$(p99 "$work/app.slow.wrk")" "$(p99 "$work/nginx.slow.wrk")")" \
  "(goal: app p99 < 10 ms, app CPU < 5%)"

echo "== 4. 1,000 connections pipelining status requests, reading no answers"
# For the first seconds the kernel fills 1,000 connections' socket buffers (gigabytes): TCP memory
# pressure and retransmissions then delay every client of either server. The first wrk run shows
# that phase, the second the flood once the buffers are full; the goal is for the second.
for target in "nginx:$nginx_port" "app:8080"; do
  IFS=: read -r name port <<< "$target"
  crowd flood "$port" 1000; flood_pid=$crowd_pid
  for phase in filling full; do
    wrk -t2 -c10 -d5s --latency "http://127.0.0.1:$port/api/status" > "$work/$name.flood.$phase.wrk"
    echo "$name, buffers $phase: status p99 $(p99 "$work/$name.flood.$phase.wrk") ms," \
      "$(rps "$work/$name.flood.$phase.wrk") req/s ($(errors "$work/$name.flood.$phase.wrk"))"
  done
  kill "$flood_pid"
done
echo "app status p99 with the buffers full: $(p99 "$work/app.flood.full.wrk") ms (goal: <= 50 ms)"

echo "== 5. GET /api/status while four 1,000 MiB PUTs stream in"
put_mb=1000
head -c $((put_mb * 1024 * 1024)) /dev/urandom > "$work/put.bin"
# Moves the app into a fresh memory cgroup of 128 MiB (cgroup v2, or v1's memory hierarchy);
# sets $cgroup, or fails when the machine allows none.
limit_memory() {
  local root dir
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    grep -qw memory "$root/cgroup.controllers" 2>/dev/null || continue
    dir="$root/noctiplex-bench-$$"
    mkdir "$dir" 2>/dev/null && echo $((128 << 20)) > "$dir/memory.max" && echo "$app_pid" > "$dir/cgroup.procs" \
      && cgroup=$dir && return 0
    rmdir "$dir" 2>/dev/null
  done
  dir=/sys/fs/cgroup/memory/noctiplex-bench-$$
  mkdir "$dir" 2>/dev/null && echo $((128 << 20)) > "$dir/memory.limit_in_bytes" \
    && echo "$app_pid" > "$dir/cgroup.procs" && cgroup=$dir && return 0
  rmdir "$dir" 2>/dev/null
  return 1
}
status_during_puts() { # label
  wait_ready
  wrk -t2 -c10 -d5s --latency "http://127.0.0.1:8080/api/status" > "$work/quiet.wrk"
  local put_pids=() i
  for i in 1 2 3 4; do
    curl -sf -H 'Expect:' -o "$work/put.answer.$i" -w '%{time_total}\n' -T "$work/put.bin" \
      -H "Content-Disposition: attachment; filename=\"put$i.fits\"" http://127.0.0.1:8080/api/upload \
      > "$work/put.time.$i" & put_pids+=($!)
  done
  sleep 1
  wrk -t2 -c10 -d4s --latency "http://127.0.0.1:8080/api/status" > "$work/puts.wrk"
  wait "${put_pids[@]}" || true
  echo "$1: status p99 $(p99 "$work/puts.wrk") ms, max $(awk '$1=="Latency" {print $4}' "$work/puts.wrk")," \
    "$(rps "$work/puts.wrk") req/s ($(errors "$work/puts.wrk")); quiet p99 $(p99 "$work/quiet.wrk") ms;" \
    "PUT seconds: $(cat "$work"/put.time.* | tr '\n' ' ')(answers: $(cat "$work"/put.answer.* | tr '\n' ' '))"
  echo "app memory: resident $(awk '/VmRSS/ {printf "%.0f", $2/1024}' /proc/$app_pid/status) MiB"
  rm -f "$work"/tmp/noctiplex-*/put*.fits "$work"/put.answer.* "$work"/put.time.*
}
status_during_puts "no memory limit"
if limit_memory; then
  status_during_puts "in a 128 MiB memory cgroup ($cgroup)"
  echo "app status p99 in the 128 MiB cgroup: $(p99 "$work/puts.wrk") ms (goal: <= 50 ms)"
else
  echo "This machine allows no memory cgroup here (cgroup v2 without the memory controller, and no v1 memory hierarchy): the 128 MiB row was not measured."
fi
