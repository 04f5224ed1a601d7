#!/usr/bin/env bash
# The memory of 1,024 idle connections held by webhost (a static site only), for this build's webhost and,
# side by side in the same run, for another one (e.g. a build of an earlier commit):
#   bash bench/idle_memory.sh [BUILD_DIR] [OTHER_WEBHOST]
# Each host gets room for them (MaxConnections and Threads an eighth above, so that none is closed to keep
# places free) and deadlines long enough to hold them while they are counted; bench/idle_connections opens
# them, 32 from each of 127.0.0.2 .. 127.0.0.33.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
OTHER=${2:-}
COUNT=${QX_BENCH_CONNECTIONS:-1024}
TOOL=$BUILD_DIR/bench/idle_connections
[[ -x $TOOL && -x $BUILD_DIR/host/webhost ]] || { echo "idle_memory: build webhost and idle_connections first" >&2; exit 1; }

TMP=$(mktemp -d /tmp/qxidle-XXXXXX)
HOST_PID=
cleanup() {
  [[ -z $HOST_PID ]] || { kill -TERM "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; }
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -p "$TMP/site"
echo '<p>idle</p>' >"$TMP/site/index.html"

measure() {
  local label=$1 webhost=$2
  rm -f "$TMP/port"
  cat >"$TMP/webhost.ini" <<INI
[server]
Listen=127.0.0.1
Port=0
PortFile=$TMP/port
MaxConnections=$((COUNT + COUNT / 8))
Threads=$((COUNT + COUNT / 8))
MaxConnectionsPerClient=32
TimeoutSeconds=600
IdleTimeoutSeconds=600
HeadTimeoutSeconds=600

[sites]
/=$TMP/site
INI
  "$webhost" "$TMP/webhost.ini" 2>"$TMP/$label.log" &
  HOST_PID=$!
  for _ in $(seq 100); do [[ -s $TMP/port ]] && break; sleep 0.1; done
  [[ -s $TMP/port ]] || { cat "$TMP/$label.log" >&2; exit 1; }
  printf '%-8s ' "$label"
  timeout 60 "$TOOL" "$(cat "$TMP/port")" "$HOST_PID" "$COUNT" || echo "  (not every connection was held)"
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" || true
  HOST_PID=
}

measure this "$BUILD_DIR/host/webhost"
[[ -z $OTHER ]] || measure other "$OTHER"
