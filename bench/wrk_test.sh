#!/usr/bin/env bash
# Throughput of the extension's /test page served by webhost, against a static file of the same size
# served by webhost and by nginx: wrk with 4 threads and 64 connections for 10 s on each URL, then the
# requests/sec of each and the ratios extension/webhost-static and extension/nginx.
#
# Builds nothing. Build webhost and the extension first, then run from anywhere:
#   cmake --preset default && cmake --build --preset default
#   bash bench/wrk_test.sh [BUILD_DIR]      # BUILD_DIR: default build/default in the source tree
#   cmake --build --preset default --target wrk_bench    # the same through CMake
# Environment:
#   QX_BENCH_EXTENSION  library to mount (default BUILD_DIR/JWEB/Quintrel/Quintrel.dll)
#   QX_BENCH_ACTION     path below the mount (default /test)
#   QX_BENCH_DURATION   wrk duration per URL (default 10s)
#   QX_KEEP_TMP=1       keep the temporary folder (logs, configs)
# wrk and nginx come from Debian packages, installed with apt-get when missing (needs root).
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=${QX_BENCH_EXTENSION:-$BUILD_DIR/JWEB/Quintrel/Quintrel.dll}
ACTION=${QX_BENCH_ACTION:-/test}
DURATION=${QX_BENCH_DURATION:-10s}

die() {
  echo "wrk_test: $*" >&2
  exit 1
}

[[ -x $WEBHOST ]] || die "no webhost at $WEBHOST (build it first)"
[[ -f $EXTENSION ]] || die "no extension at $EXTENSION (build it first)"

PATH=$PATH:/usr/sbin
need_package wrk wrk
need_package curl curl
need_package nginx nginx-light

TMP=$(mktemp -d /tmp/qxbench-XXXXXX)
WEBHOST_PID=
NGINX_PID=
cleanup() {
  local pid
  for pid in ${WRK_PID:-} $WEBHOST_PID $NGINX_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in ${WRK_PID:-} $WEBHOST_PID $NGINX_PID; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n ${QX_KEEP_TMP:-} ]]; then
    echo "wrk_test: kept $TMP" >&2
  else
    rm -rf "$TMP"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- webhost with the extension and a site ---
mkdir -p "$TMP/ext" "$TMP/www/scada" "$TMP/nginx/logs"
cp "$EXTENSION" "$TMP/ext/Quintrel.dll"
# No [paths]: the extension answers /test without its settings. Every load client is 127.0.0.1: the
# whole module pool is its share.
printf '[options]\r\nMaxRequestsPerClient=32\r\n' >"$TMP/ext/Quintrel.ini"
cat >"$TMP/webhost.ini" <<INI
[server]
Listen=127.0.0.1
Port=0
PortFile=$TMP/webhost.port
# Every load client connects from 127.0.0.1.
MaxConnectionsPerClient=4096
[sites]
/scada/=$TMP/www/scada
[extensions]
/scada/Quintrel.dll/=$TMP/ext/Quintrel.dll
INI
(cd "$TMP" && exec "$WEBHOST" "$TMP/webhost.ini" 2>"$TMP/webhost.log") &
WEBHOST_PID=$!
for _ in $(seq 100); do
  [[ -s $TMP/webhost.port ]] && break
  kill -0 "$WEBHOST_PID" 2>/dev/null || { cat "$TMP/webhost.log" >&2; die "webhost did not start"; }
  sleep 0.1
done
[[ -s $TMP/webhost.port ]] || die "webhost wrote no port file"
HOST_PORT=$(<"$TMP/webhost.port")

EXT_URL="http://127.0.0.1:$HOST_PORT/scada/Quintrel.dll$ACTION"
HOST_STATIC_URL="http://127.0.0.1:$HOST_PORT/scada/page.html"

# The page echoes request headers; wrk sends Host only, so curl is told to send no others. Its answer
# becomes the static file, which is thus exactly as large as what wrk gets from the extension.
read -r code size < <(curl -sS --max-time 10 -H 'User-Agent:' -H 'Accept:' -o "$TMP/www/scada/page.html" \
  -w '%{http_code} %{size_download}\n' "$EXT_URL")
[[ $code == 200 && $size -gt 0 ]] || die "$EXT_URL answered $code with $size bytes"

# --- nginx on a free loopback port, everything in the temporary folder ---
start_nginx "$TMP/www" /scada/page.html "text/html html;"

for url in "$HOST_STATIC_URL" "$NGINX_URL"; do
  curl -sS --max-time 10 "$url" | cmp -s - "$TMP/www/scada/page.html" || die "$url does not serve the page"
done

# --- measure ---
# wrk runs in the background and is waited for, so that Ctrl-C or SIGTERM reaches the trap at once.
WRK_PID=
run_wrk() { # name url; sets RPS
  local out=$TMP/wrk-$1.txt
  wrk -t4 -c64 -d"$DURATION" --timeout 5s "$2" >"$out" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || { cat "$out" >&2; die "wrk failed on $2"; }
  WRK_PID=
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    echo "wrk_test: $1: $(grep -E 'Non-2xx|Socket errors' "$out" | tr -s ' ')" >&2
  fi
  RPS=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  [[ -n $RPS ]] || die "wrk printed no Requests/sec for $2"
}

echo "answer size: $size bytes; wrk -t4 -c64 -d$DURATION"
run_wrk extension "$EXT_URL"
EXT_RPS=$RPS
run_wrk webhost-static "$HOST_STATIC_URL"
HOST_RPS=$RPS
run_wrk nginx-static "$NGINX_URL"
NGINX_RPS=$RPS

printf '%-16s %12s  %s\n' "extension" "$EXT_RPS" "$EXT_URL"
printf '%-16s %12s  %s\n' "webhost-static" "$HOST_RPS" "$HOST_STATIC_URL"
printf '%-16s %12s  %s\n' "nginx-static" "$NGINX_RPS" "$NGINX_URL"
awk -v e="$EXT_RPS" -v h="$HOST_RPS" -v n="$NGINX_RPS" 'BEGIN {
  printf "ratio extension/webhost-static: %.3f\n", e / h
  printf "ratio extension/nginx-static:   %.3f\n", e / n
}'
