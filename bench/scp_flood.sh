#!/usr/bin/env bash
# Uploads of one address while other loopback addresses flood the upload service with TCP connections
# that never send a byte, and how much the flood adds to the log (which is never rotated).
#   1. N addresses (127.0.0.2 ...), each 2 silent connections a second for 60 s, N = 10 and 40; meanwhile
#      5 "scp -O" uploads from 127.0.0.1, 10 s apart from the 3rd second on: uploads through, log growth.
#   2. One address, 20 silent connections a second for 40 s: log growth.
# Each build folder given is measured in turn in the same run (e.g. the code before a change and after).
#
# Builds nothing. Build the service first, then run from anywhere:
#   bash bench/scp_flood.sh [BUILD_DIR...]     # default build/default in the source tree
# Environment:
#   QX_BENCH_FLOOD_SECONDS   length of the floods of 1 (default 60)
#   QX_BENCH_ADDRESSES       address counts of 1 (default "10 40")
#   QX_KEEP_TMP=1            keep the temporary folder (settings, logs)
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILDS=("$@")
[[ ${#BUILDS[@]} -gt 0 ]] || BUILDS=("$SRC_DIR/build/default")
SECONDS_1=${QX_BENCH_FLOOD_SECONDS:-60}
ADDRESSES=${QX_BENCH_ADDRESSES:-"10 40"}

die() {
  echo "scp_flood: $*" >&2
  exit 1
}
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
for b in "${BUILDS[@]}"; do [[ -x $b/uploadsrv/UploadOMServer ]] || die "no UploadOMServer in $b"; done
command -v sshpass >/dev/null && command -v scp >/dev/null && command -v python3 >/dev/null ||
  die "needs sshpass, scp (openssh-client) and python3"

TMP=$(mktemp -d /tmp/qxscpflood-XXXXXX)
SERVICE_PID=
FLOOD_PID=
cleanup() {
  [[ -n $FLOOD_PID ]] && kill "$FLOOD_PID" 2>/dev/null && wait "$FLOOD_PID" 2>/dev/null
  [[ -n $SERVICE_PID ]] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
  if [[ ${QX_KEEP_TMP:-} == 1 ]]; then echo "kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

# The flood: ADDRESS_COUNT addresses from 127.0.0.FIRST on, each RATE connections a second for SECONDS;
# each connection stays open until the service closes it. Prints the connections made.
cat >"$TMP/flood.py" <<'PY'
import errno, selectors, socket, sys, time
port, count, first, rate, seconds = (int(a) for a in sys.argv[1:6])
sources = [f"127.0.0.{first + i}" for i in range(count)]
sel = selectors.DefaultSelector()
made = 0
start = time.monotonic()
step = 1.0 / rate
nexts = [start + i * step / count for i in range(count)]
while time.monotonic() - start < seconds:
    now = time.monotonic()
    for i, source in enumerate(sources):
        while nexts[i] <= now:
            nexts[i] += step
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind((source, 0))
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            sel.register(s, selectors.EVENT_READ)
            made += 1
    timeout = max(0.0, min(nexts) - time.monotonic())
    for key, _ in sel.select(timeout):
        try:
            data = key.fileobj.recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
for key in list(sel.get_map().values()):
    key.fileobj.close()
print(made)
PY

ssh-keygen -q -t ed25519 -N '' -f "$TMP/host_key"
head -c 65536 /dev/urandom >"$TMP/upload.bin"

# Starts the service of build $1 with fresh settings, log and upload root.
start_service() {
  local home=$TMP/home
  rm -rf "$home" "$TMP/host"
  mkdir -p "$home/key" "$TMP/host/tmp"
  cp "$TMP/host_key" "$home/key/host_key.dist"
  PORT=$(free_port)
  printf '[sshserver]\nbind=127.0.0.1\nport=%s\nuser=up\npassword=Bench-1\n[sets]\ndsakey=\nrsakey=\n' \
    "$PORT" >"$home/uploadomserver.ini"
  chmod 600 "$home/uploadomserver.ini"
  LOG=$home/uploadomserver.log
  "$1/uploadsrv/UploadOMServer" run --home "$home" >/dev/null 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 600); do
    grep -q "Запуск сервера, успешно!" "$LOG" 2>/dev/null && return
    sleep 0.1
  done
  die "the service of $1 did not listen"
}

stop_service() {
  kill "$SERVICE_PID" && wait "$SERVICE_PID" || true
  SERVICE_PID=
}

upload() {
  timeout -k 5 40 sshpass -p Bench-1 scp -O -F /dev/null -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
    -o ConnectTimeout=20 -o LogLevel=ERROR -P "$PORT" "$TMP/upload.bin" up@127.0.0.1:/x/ >/dev/null 2>&1
}

log_size() { stat -c %s "$LOG"; }

printf '%-40s %-10s %-12s %-12s\n' "build" "addresses" "uploads" "log growth"
for build in "${BUILDS[@]}"; do
  for n in $ADDRESSES; do
    start_service "$build"
    before=$(log_size)
    python3 "$TMP/flood.py" "$PORT" "$n" 2 2 "$SECONDS_1" >"$TMP/made" &
    FLOOD_PID=$!
    through=0
    t0=$(date +%s)
    for i in 0 1 2 3 4; do
      while (($(date +%s) < t0 + 3 + 10 * i)); do sleep 0.1; done
      if upload; then through=$((through + 1)); fi
    done
    wait "$FLOOD_PID" || true
    FLOOD_PID=
    sleep 1
    grown=$(($(log_size) - before))
    printf '%-40s %-10s %-12s %-12s (%s connections)\n' "$build" "$n" "$through/5" \
      "$((grown / 1024)) KiB" "$(cat "$TMP/made")"
    stop_service
  done
  start_service "$build"
  before=$(log_size)
  python3 "$TMP/flood.py" "$PORT" 1 2 20 40 >"$TMP/made"
  sleep 1
  grown=$(($(log_size) - before))
  printf '%-40s %-10s %-12s %-12s (%s connections, 40 s at 20/s)\n' "$build" "1" "-" "$grown B" \
    "$(cat "$TMP/made")"
  stop_service
done
