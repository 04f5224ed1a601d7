#!/usr/bin/env bash
# "/paramhist" on long histories, through the web host and in-process, on a site laid out like scripts/demo
# with two filled history archives, all figures from one run:
#   day:  10 passports over a day at one sample per second (864,000 lines). Goal: under 1 s.
#   year: 3 passports over 365 days at one sample every 30 s (3,153,600 lines). Goals: peak memory above
#         idle under 64 MB; wall time at most 2x that of the same rows read straight from the archive's
#         SQLite file (histrel_sqlite_read, the stand-in's own query).
# For each: wall time over HTTP (curl's time_total, best and median of QX_BENCH_RUNS), the answer's size in
# UTF-8, the web host's peak resident memory (/usr/bin/time -v) above its idle baseline (VmRSS after the
# log-in), each read in a web host of its own; and the extension alone (paramhist_memory: the library
# in-process behind a host stand-in that only counts the bytes) with its wall time, its largest single
# write and its peak memory above idle. The web host's figure includes whatever the host itself buffers.
# Builds nothing. Build first, then run from anywhere:
#   bash bench/paramhist_bench.sh [BUILD_DIR]        # default build/default
#   cmake --build BUILD_DIR --target paramhist_bench
# Environment: QX_BENCH_RUNS (default 3), QX_KEEP_TMP=1 keeps the temporary folder, QX_BENCH_BASELINE=path of
# another build's Quintrel.dll adds its in-process figures to the table (e.g. a build of an earlier commit).
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
RUNS=${QX_BENCH_RUNS:-3}
WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser
HISTRELFILL=$BUILD_DIR/scada/histrel/histrelfill
MEMORY=$BUILD_DIR/bench/paramhist_memory
SQLITE_READ=$BUILD_DIR/bench/histrel_sqlite_read

die() {
  echo "paramhist_bench: $*" >&2
  exit 1
}
for f in "$WEBHOST" "$EXTENSION" "$WARDENUSER" "$HISTRELFILL" "$MEMORY" "$SQLITE_READ" /usr/bin/time; do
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
# All the load comes from one address: it may have every module instance.
sed -i 's#^MaxRequestsPerClient=.*#MaxRequestsPerClient=32#' "$data/ext/Quintrel.ini"

# The day 2026-01-14 UTC and the year before 2026-01-15 UTC; the web host runs in UTC, so the local range
# is the same text.
END=1768435200
DAY_PIDS=() YEAR_PIDS=()
for n in $(seq 1 10); do DAY_PIDS+=("1:1:1:$n"); done
for n in 1 2 3; do YEAR_PIDS+=("2:1:1:$n"); done
fill_start=$(date +%s.%N)
TZ=UTC "$HISTRELFILL" "$data/bin/Histrel.dll" "$data/project" day 86400 1 "$END" "${DAY_PIDS[@]}" ||
  die "histrelfill failed"
TZ=UTC "$HISTRELFILL" "$data/bin/Histrel.dll" "$data/project" year $((365 * 86400)) 30 "$END" "${YEAR_PIDS[@]}" ||
  die "histrelfill failed"
echo "paramhist_bench: archives of 864,000 and 3,153,600 samples written in $(echo "$(date +%s.%N) - $fill_start" | bc) s"
YEAR_ARCHIVE=$(find "$data/project" -name year.sqlite | head -1)
[[ -n $YEAR_ARCHIVE ]] || die "no archive file of the year"

query_of() {
  local from=$1 to=$2 q p
  shift 2
  q="FROMDATE=$(urlencode "$from")&TODATE=$(urlencode "$to")"
  for p in "$@"; do q+="&PIDS[]=$p"; done
  printf '%s' "$q"
}
DAY_QUERY=$(query_of "2026-01-14 00:00:00" "2026-01-14 23:59:59" "${DAY_PIDS[@]}")
YEAR_QUERY=$(query_of "2025-01-01 00:00:00" "2026-01-15 00:00:00" "${YEAR_PIDS[@]}")

# http_reads NAME QUERY: the read QUERY_RUNS times through a web host of its own; sets HTTP_BEST,
# HTTP_MEDIAN, HTTP_LINES, HTTP_BYTES and HTTP_ABOVE_IDLE_KB.
http_reads() {
  local name=$1 query=$2 t times=() host idle_kb peak_kb sorted
  rm -f "$data/webhost.port"
  write_webhost_ini "$data"
  (cd "$data" && TZ=UTC exec /usr/bin/time -v -o "$TMP/time.$name.txt" "$WEBHOST" "$data/webhost.ini" \
    2>>"$TMP/webhost.log") &
  TIME_PID=$!
  wait_webhost "$data" "$TIME_PID" "$TMP/webhost.log"
  bench_login bench "$USER_PASS"
  host=$(pgrep -P "$TIME_PID")
  idle_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$host/status")
  for _ in $(seq "$RUNS"); do
    t=$(curl -sS --max-time 600 -H 'User-Agent:' -o "$TMP/answer.xml" -w '%{time_total}' \
      "$BASE/paramhist?SESSID=$SESSID&$query")
    times+=("$t")
  done
  head -c 200 "$TMP/answer.xml" | grep -q '^<paramhist status="0"' ||
    die "unexpected answer: $(head -c 300 "$TMP/answer.xml")"
  [[ $(tail -c 12 "$TMP/answer.xml") == "</paramhist>" ]] || die "the $name answer is not closed"
  HTTP_LINES=$(grep -c '<param ' "$TMP/answer.xml" || true)
  HTTP_BYTES=$(stat -c %s "$TMP/answer.xml")
  rm -f "$TMP/answer.xml"
  kill -TERM "$host"
  wait "$TIME_PID" || true
  TIME_PID=
  peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$TMP/time.$name.txt")
  HTTP_ABOVE_IDLE_KB=$((peak_kb - idle_kb))
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  HTTP_BEST=$(head -1 <<<"$sorted")
  HTTP_MEDIAN=$(sed -n "$(((RUNS + 1) / 2))p" <<<"$sorted")
}

# inprocess_read QUERY [EXT_DIR]: the extension alone, in a process of its own; sets IN_* from its figures
# line. EXT_DIR (default $data/ext) holds the extension and its settings.
inprocess_read() {
  local line ext=${2:-$data/ext}
  line=$(cd "$data" && TZ=UTC "$MEMORY" "$ext/Quintrel.dll" bench "$USER_PASS" "$1") ||
    die "paramhist_memory failed: $line"
  IN_SECONDS=$(sed -n 's/.* seconds=\([^ ]*\).*/\1/p' <<<"$line")
  IN_LARGEST=$(sed -n 's/.* largest_write=\([^ ]*\).*/\1/p' <<<"$line")
  IN_ABOVE_IDLE_KB=$(sed -n 's/.* above_idle_kb=\([^ ]*\).*/\1/p' <<<"$line")
  IN_BYTES=$(sed -n 's/^bytes=\([^ ]*\).*/\1/p' <<<"$line")
}

http_reads day "$DAY_QUERY"
day_http=("$HTTP_BEST" "$HTTP_MEDIAN" "$HTTP_LINES" "$HTTP_BYTES" "$HTTP_ABOVE_IDLE_KB")
[[ $HTTP_LINES == 864000 ]] || die "expected 864000 lines of the day, got $HTTP_LINES"
http_reads year "$YEAR_QUERY"
year_http=("$HTTP_BEST" "$HTTP_MEDIAN" "$HTTP_LINES" "$HTTP_BYTES" "$HTTP_ABOVE_IDLE_KB")
inprocess_read "$DAY_QUERY"
day_in=("$IN_SECONDS" "$IN_LARGEST" "$IN_ABOVE_IDLE_KB" "$IN_BYTES")
inprocess_read "$YEAR_QUERY"
year_in=("$IN_SECONDS" "$IN_LARGEST" "$IN_ABOVE_IDLE_KB" "$IN_BYTES")
if [[ -n ${QX_BENCH_BASELINE:-} ]]; then
  mkdir -p "$data/ext_base"
  cp "$QX_BENCH_BASELINE" "$data/ext_base/Quintrel.dll"
  cp "$data/ext/Quintrel.ini" "$data/ext_base/Quintrel.ini"
  inprocess_read "$DAY_QUERY" "$data/ext_base"
  day_base=("$IN_SECONDS" "$IN_LARGEST" "$IN_ABOVE_IDLE_KB" "$IN_BYTES")
  inprocess_read "$YEAR_QUERY" "$data/ext_base"
  year_base=("$IN_SECONDS" "$IN_LARGEST" "$IN_ABOVE_IDLE_KB" "$IN_BYTES")
fi
from_ft=$(((1735689600 + 11644473600) * 10000000))
to_ft=$(((END + 11644473600) * 10000000))
sqlite_times=()
for _ in $(seq "$RUNS"); do
  line=$("$SQLITE_READ" "$YEAR_ARCHIVE" "$from_ft" "$to_ft" 1 2 3) || die "histrel_sqlite_read failed"
  sqlite_times+=("$(sed -n 's/.* seconds=\([^ ]*\).*/\1/p' <<<"$line")")
  sqlite_rows=$(sed -n 's/^rows=\([^ ]*\).*/\1/p' <<<"$line")
done
sqlite_best=$(printf '%s\n' "${sqlite_times[@]}" | sort -n | head -1)
[[ $sqlite_rows == "${year_http[2]}" ]] || die "the archive holds $sqlite_rows rows, the answer ${year_http[2]} lines"

mb() { echo "scale=1; $1 / 1024" | bc; }
echo "paramhist_bench: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-6s %-10s %-9s %-12s %-12s %-14s %-12s %-16s %-14s\n' read lines "MB UTF-8" "http best s" \
  "http median" "host peak MB" "ext alone s" "ext largest wr." "ext peak MB"
printf '%-6s %-10s %-9s %-12s %-12s %-14s %-12s %-16s %-14s\n' day "${day_http[2]}" \
  "$(mb $((day_http[3] / 1024)))" "${day_http[0]}" "${day_http[1]}" "$(mb "${day_http[4]}")" "${day_in[0]}" \
  "${day_in[1]}" "$(mb "${day_in[2]}")"
printf '%-6s %-10s %-9s %-12s %-12s %-14s %-12s %-16s %-14s\n' year "${year_http[2]}" \
  "$(mb $((year_http[3] / 1024)))" "${year_http[0]}" "${year_http[1]}" "$(mb "${year_http[4]}")" \
  "${year_in[0]}" "${year_in[1]}" "$(mb "${year_in[2]}")"
if [[ -n ${QX_BENCH_BASELINE:-} ]]; then
  echo "paramhist_bench: baseline $QX_BENCH_BASELINE, in-process:"
  for r in day year; do
    declare -n b="${r}_base"
    printf '%-6s %-12s %-16s %-14s\n' "$r" "${b[0]} s" "${b[1]} B" "$(mb "${b[2]}") MB"
  done
fi
echo "paramhist_bench: the year's rows straight from SQLite: best $sqlite_best s ($sqlite_rows rows)"
echo "paramhist_bench: year read / SQLite read: http $(echo "scale=2; ${year_http[0]} / $sqlite_best" | bc)x," \
  "extension alone $(echo "scale=2; ${year_in[0]} / $sqlite_best" | bc)x (goal: at most 2x)"
echo "paramhist_bench: goals: day under 1 s (http best ${day_http[0]} s);" \
  "year peak above idle under 64 MB (extension alone $(mb "${year_in[2]}") MB, web host $(mb "${year_http[4]}") MB)"
