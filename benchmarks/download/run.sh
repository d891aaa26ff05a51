#!/usr/bin/env bash
# Downloads a 100 MB and a 500 MB FITS file (the app keeps only whole FITS files) from the local
# test index server, with curl and with the app's index manager; prints throughput of each, the
# ratio app/curl and the app's peak memory.
# Usage: benchmarks/download/run.sh [build folder]   (default: build-developer)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build-developer}" && pwd)"
work="$(mktemp -d)"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/files/4100" "$work/data"
coproc SERVER { exec python3 "$root/tests/indexes/index_server.py" "$work/files"; }
server=$SERVER_PID
read -r port <&"${SERVER[0]}"
base="http://127.0.0.1:$port/plain/4100/"

best() { sort -n | head -1; }

for mb in 100 500; do
  # One primary HDU of 8-bit data: a 2880-byte header, then whole 2880-byte blocks.
  data=$(( (mb * 1024 * 1024 + 2879) / 2880 * 2880 ))
  { printf '%-80s%-80s%-80s%-80s%-80s' 'SIMPLE  =                    T' 'BITPIX  =                    8' \
      'NAXIS   =                    1' "$(printf 'NAXIS1  = %20d' "$data")" 'END'
    printf '%*s' $((2880 - 400)) ''
    head -c "$data" /dev/urandom
  } > "$work/files/4100/index-4119.fits"
  bytes=$((2880 + data))
  curl_s=$(for _ in 1 2 3; do
    start=$(date +%s.%N)
    curl --noproxy '*' -sSf -o "$work/curl.out" "${base}index-4119.fits"
    end=$(date +%s.%N)
    rm -f "$work/curl.out"
    awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
  done | best)
  app=$(for _ in 1 2 3; do
    XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen "$build/noctiplex_download_benchmark" "$base" 2>/dev/null
  done | sort -k2 -n | head -1)
  read -r app_bytes app_s app_kib <<<"$app"
  [[ "$app_bytes" == "$bytes" ]] || { echo "app fetched $app_bytes of $bytes bytes" >&2; exit 1; }
  awk -v mb="$mb" -v c="$curl_s" -v a="$app_s" -v kib="$app_kib" 'BEGIN {
    printf "%4d MB  curl %7.1f MB/s  app %7.1f MB/s  app/curl %.2f  app peak RSS %d MiB\n", mb, mb / c, mb / a, c / a, kib / 1024
  }'
done
