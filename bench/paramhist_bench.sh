#!/usr/bin/env bash
# "/paramhist" of 10 passports over a day at one sample per second (864,000 lines) through the web host,
# on a site laid out like scripts/demo with a filled history archive:
#   wall time of the request (curl's time_total, best and median of QX_BENCH_RUNS), the answer's size in
#   UTF-8, and the web host's peak resident memory (/usr/bin/time -v) above its idle baseline (VmRSS after
#   the log-in). Goal: under 2 s.
# Builds nothing. Build first, then run from anywhere:
#   bash bench/paramhist_bench.sh [BUILD_DIR]        # default build/default
#   cmake --build BUILD_DIR --target paramhist_bench
# Environment: QX_BENCH_RUNS (default 5), QX_KEEP_TMP=1 keeps the temporary folder.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
RUNS=${QX_BENCH_RUNS:-5}
WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser
HISTRELFILL=$BUILD_DIR/scada/histrel/histrelfill

die() {
  echo "paramhist_bench: $*" >&2
  exit 1
}
for f in "$WEBHOST" "$EXTENSION" "$WARDENUSER" "$HISTRELFILL" /usr/bin/time; do
  [[ -x $f || -f $f ]] || die "no $f (build first)"
done
command -v curl >/dev/null || die "no curl"

TMP=$(mktemp -d /tmp/qxparamhist-XXXXXX)
TIME_PID=
cleanup() {
  if [[ -n $TIME_PID ]]; then
    local host
    host=$(pgrep -P "$TIME_PID" || true)
    [[ -z $host ]] || kill -TERM "$host" 2>/dev/null || true
    wait "$TIME_PID" 2>/dev/null || true
  fi
  if [[ -n ${QX_KEEP_TMP:-} ]]; then echo "paramhist_bench: kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data=$TMP/site
mkdir -p "$data/ext" "$data/bin" "$data/reports" "$data/project" "$data/site"
cp "$EXTENSION" "$data/ext/Quintrel.dll"
find "$BUILD_DIR/scada" -mindepth 2 -maxdepth 2 -type f \( -name '*.dll' -o -name '*.Dll' \) \
  -exec cp -f {} "$data/bin/" \;
cp -r "$SRC_DIR/demo/site/scada" "$data/site/scada"
cp -r "$SRC_DIR/demo/project/." "$data/project/"
USER_PASS=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$USER_PASS" | "$WARDENUSER" "$data/project" add bench - >/dev/null || die "wardenuser failed"
sed "s#@DATA@#$data#g" "$SRC_DIR/demo/Quintrel.ini.in" >"$data/ext/Quintrel.ini"

# The day 2026-01-14 UTC, the web host in UTC, so the local range is the same text.
END=1768435200
PIDS=()
for n in $(seq 1 10); do PIDS+=("1:1:1:$n"); done
fill_start=$(date +%s.%N)
TZ=UTC "$HISTRELFILL" "$data/bin/Histrel.dll" "$data/project" bench 86400 1 "$END" "${PIDS[@]}" ||
  die "histrelfill failed"
echo "paramhist_bench: archive of 864,000 samples written in $(echo "$(date +%s.%N) - $fill_start" | bc) s"

write_webhost_ini "$data"
(cd "$data" && TZ=UTC exec /usr/bin/time -v -o "$TMP/time.txt" "$WEBHOST" "$data/webhost.ini" 2>>"$TMP/webhost.log") &
TIME_PID=$!
wait_webhost "$data" "$TIME_PID" "$TMP/webhost.log"
bench_login bench "$USER_PASS"
HOST_PID=$(pgrep -P "$TIME_PID")
idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$HOST_PID/status")

query="SESSID=$SESSID&FROMDATE=2026-01-14%2000:00:00&TODATE=2026-01-14%2023:59:59"
for p in "${PIDS[@]}"; do query+="&PIDS[]=$p"; done
times=()
for _ in $(seq "$RUNS"); do
  t=$(curl -sS --max-time 120 -H 'User-Agent:' -o "$TMP/answer.xml" -w '%{time_total}' "$BASE/paramhist?$query")
  times+=("$t")
done
lines=$(grep -c '<param ' "$TMP/answer.xml" || true)
bytes=$(stat -c %s "$TMP/answer.xml")
head -c 200 "$TMP/answer.xml" | grep -q '^<paramhist status="0"' || die "unexpected answer: $(head -c 300 "$TMP/answer.xml")"
[[ $lines == 864000 ]] || die "expected 864000 lines, got $lines"

kill -TERM "$HOST_PID"
wait "$TIME_PID" || true
TIME_PID=
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$TMP/time.txt")
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
best=$(head -1 <<<"$sorted")
median=$(sed -n "$(((RUNS + 1) / 2))p" <<<"$sorted")
echo "paramhist_bench: $lines lines, $bytes bytes of UTF-8 answer"
echo "paramhist_bench: wall time best $best s, median $median s over $RUNS runs (goal: under 2 s)"
echo "paramhist_bench: webhost idle RSS $idle_kb kB, peak $peak_kb kB, peak above idle $((peak_kb - idle_kb)) kB" \
  "= $(echo "scale=2; ($peak_kb - $idle_kb) * 1024 / $bytes" | bc) x the answer's size"
