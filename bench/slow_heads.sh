#!/usr/bin/env bash
# Slow request heads (slowhttptest's slowloris mode) from 40 client addresses at once against webhost with
# its default connection settings, and the share of another client's /test requests answered meanwhile;
# for this build's webhost and, side by side in the same run, for another one (e.g. a build of an earlier
# commit):
#   bash bench/slow_heads.sh [BUILD_DIR] [OTHER_WEBHOST]
# slowhttptest cannot choose its source address: BUILD_DIR/bench/libsource_addresses.so (LD_PRELOAD) makes
# its connections from 127.0.0.2 .. 127.0.0.41 in turn. The other client is curl from 127.0.0.1, one
# request each 100 ms with a 5 s timeout.
# Environment: QX_BENCH_RATE (new connections a second, default 400), QX_BENCH_CONNECTIONS (slowhttptest's
# total, default 16000), QX_BENCH_SECONDS (probe time, default 30).
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
OTHER=${2:-}
RATE=${QX_BENCH_RATE:-400}
CONNECTIONS=${QX_BENCH_CONNECTIONS:-16000}
SECONDS_PROBED=${QX_BENCH_SECONDS:-30}
SHIM=$BUILD_DIR/bench/libsource_addresses.so
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll

die() {
  echo "slow_heads: $*" >&2
  exit 1
}
[[ -x $BUILD_DIR/host/webhost && -f $SHIM && -f $EXTENSION ]] ||
  die "build webhost, Quintrel and source_addresses first"
command -v slowhttptest >/dev/null || die "no slowhttptest (apt-get install slowhttptest)"

TMP=$(mktemp -d /tmp/qxslow-XXXXXX)
HOST_PID=
ATTACK_PID=
cleanup() {
  local pid
  for pid in $ATTACK_PID $HOST_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $ATTACK_PID $HOST_PID; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$TMP/ext" "$TMP/site"
cp "$EXTENSION" "$TMP/ext/Quintrel.dll"
# slowhttptest keeps thousands of sockets open.
ulimit -n "$(ulimit -Hn)"

measure() {
  local label=$1 webhost=$2 port asked=0 answered=0 code until
  rm -f "$TMP/port"
  cat >"$TMP/webhost.ini" <<INI
[server]
Listen=127.0.0.1
Port=0
PortFile=$TMP/port

[sites]
/scada/=$TMP/site

[extensions]
/scada/Quintrel.dll/=$TMP/ext/Quintrel.dll
INI
  (cd "$TMP" && exec "$webhost" "$TMP/webhost.ini" 2>"$TMP/$label.log") &
  HOST_PID=$!
  for _ in $(seq 100); do [[ -s $TMP/port ]] && break; sleep 0.1; done
  [[ -s $TMP/port ]] || { cat "$TMP/$label.log" >&2; die "webhost did not start"; }
  port=$(<"$TMP/port")
  LD_PRELOAD=$SHIM QX_SOURCE_FIRST=2 QX_SOURCE_COUNT=40 timeout $((SECONDS_PROBED + 60)) \
    slowhttptest -H -c "$CONNECTIONS" -r "$RATE" -i 10 -l $((SECONDS_PROBED + 15)) -p 5 \
    -u "http://127.0.0.1:$port/scada/Quintrel.dll/test" >"$TMP/$label.slowhttptest" 2>&1 &
  ATTACK_PID=$!
  # Until the host is full: 1,024 connections at RATE a second.
  sleep $((1024 / RATE + 5))
  until=$((SECONDS + SECONDS_PROBED))
  while ((SECONDS < until)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/scada/Quintrel.dll/test" || true)
    asked=$((asked + 1))
    [[ $code == 200 ]] && answered=$((answered + 1))
    sleep 0.1
  done
  kill -TERM "$ATTACK_PID" 2>/dev/null || true
  wait "$ATTACK_PID" 2>/dev/null || true
  ATTACK_PID=
  kill -TERM "$HOST_PID"
  wait "$HOST_PID" || true
  HOST_PID=
  printf '%-6s /test from 127.0.0.1: %d of %d answered (%s %%); webhost closed %d slow heads at their floor, %d for room\n' \
    "$label" "$answered" "$asked" "$(awk -v a="$answered" -v n="$asked" 'BEGIN { printf "%.1f", 100 * a / n }')" \
    "$(grep -c 'below MinHeadBytesPerSecond' "$TMP/$label.log" || true)" \
    "$(grep -c 'whose request head was not in' "$TMP/$label.log" || true)"
  grep -E 'connected:|closed:|pending:|error:' "$TMP/$label.slowhttptest" | tail -4 | sed 's/\x1b\[[0-9;]*m//g' | tr -s ' \t' ' ' | sed 's/^/       slowhttptest at the end:/' || true
}

echo "slowhttptest -H -r $RATE -c $CONNECTIONS -i 10 from 127.0.0.2..41; webhost defaults (1,024 connections, 32 per address)"
measure this "$BUILD_DIR/host/webhost"
[[ -z $OTHER ]] || measure other "$OTHER"
