#!/usr/bin/env bash
# The live-value benchmarks against sites laid out like scripts/demo (extension with its settings, the
# stand-ins in bin/, the demo project with a generated catalogue, one user with both write rights):
#   wrk      "/paramval?TYPE=FULL" of 1,000 passports against a static file of the same bytes served by
#            webhost and by nginx: wrk with 4 threads and 64 connections on each URL, in rounds,
#            requests/sec and the ratios of the medians (goal: extension at least 0.7 of nginx).
#   latency  a value written with "/setparamval" until a long-polling "/paramval?TYPE=UPD" client sees it,
#            over 1,000 changes at PeriodPollingGroupPassp 100: median and p99 (goal: median at most
#            one period plus 2 ms). Runs BUILD_DIR/bench/paramval_latency.
#   startup  the 100,000-passport catalogue: from the log's "Загрузка библиотеки" line to its
#            "Инициализация завершена..." line, one "/test" request triggering each start-up.
#
# Builds nothing. Build first, then run from anywhere:
#   cmake --preset default && cmake --build build/default -j8
#   bash bench/paramval_bench.sh [BUILD_DIR] [wrk|latency|startup ...]   # default: all three
#   cmake --build build/default --target paramval_bench                 # the same through CMake
# Environment:
#   QX_BENCH_DURATION      wrk duration per URL and round (default 10s)
#   QX_BENCH_ROUNDS        rounds of the three wrk runs, in turn; medians are compared (default 3)
#   QX_BENCH_CHANGES       changes measured for the latency (default 1000)
#   QX_BENCH_JITTER_MS     random wait before each write, 0..N ms (default 100, one period)
#   QX_BENCH_STARTUP_RUNS  start-ups measured (default 3)
#   QX_BENCH_WEBHOST_TUNABLES  GLIBC_TUNABLES for webhost alone, e.g. to keep large answers off
#                          mmap: glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=268435456
#   QX_KEEP_TMP=1          keep the temporary folder (sites, logs, wrk output)
# wrk, nginx (nginx-light) and curl come from Debian packages, installed with apt-get when missing.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$SRC_DIR/build/default
if (($#)) && [[ $1 != wrk && $1 != latency && $1 != startup ]]; then
  BUILD_DIR=$1
  shift
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
PARTS=("$@")
((${#PARTS[@]})) || PARTS=(wrk latency startup)
DURATION=${QX_BENCH_DURATION:-10s}
CHANGES=${QX_BENCH_CHANGES:-1000}
JITTER_MS=${QX_BENCH_JITTER_MS:-100}
STARTUP_RUNS=${QX_BENCH_STARTUP_RUNS:-3}
ROUNDS=${QX_BENCH_ROUNDS:-3}

WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
GEN_CATALOGUE=$BUILD_DIR/scada/tagsmith/gen_catalogue
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser
LATENCY=$BUILD_DIR/bench/paramval_latency

die() {
  echo "paramval_bench: $*" >&2
  exit 1
}
note() { echo "paramval_bench: $*" >&2; }

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "QX_BENCH_ROUNDS must be a whole number above 0, not $ROUNDS"
for f in "$WEBHOST" "$EXTENSION" "$GEN_CATALOGUE" "$WARDENUSER"; do
  [[ -f $f ]] || die "no $f (build first)"
done
for part in "${PARTS[@]}"; do
  case $part in
    wrk | startup) ;;
    latency) [[ -x $LATENCY ]] || die "no $LATENCY (build first)" ;;
    *) die "unknown part $part (wrk, latency, startup)" ;;
  esac
done

need_package() { # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  dpkg -s "$2" >/dev/null 2>&1 || apt-get install -y "$2" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y "$2" >/dev/null; } || die "cannot install $2"
  command -v "$1" >/dev/null 2>&1 || die "no $1 after installing $2"
}
PATH=$PATH:/usr/sbin
need_package curl curl
need_package iconv libc-bin
if [[ " ${PARTS[*]} " == *" wrk "* ]]; then
  need_package wrk wrk
  need_package nginx nginx-light
fi

TMP=$(mktemp -d /tmp/qxparamval-XXXXXX)
WEBHOST_PID=
NGINX_PID=
cleanup() {
  stop_pid "$CHILD_PID"
  stop_pid "$WEBHOST_PID"
  stop_pid "$NGINX_PID"
  if [[ -n ${QX_KEEP_TMP:-} ]]; then
    note "kept $TMP"
  else
    rm -rf "$TMP"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM



# make_site DIR PASSPORTS PERIOD: the demo's layout with a generated catalogue and the user "bench".
USER_NAME=bench
USER_PASS=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
make_site() {
  local data=$1 passports=$2 period=$3
  mkdir -p "$data/ext" "$data/bin" "$data/reports" "$data/project" "$data/site"
  cp "$EXTENSION" "$data/ext/Quintrel.dll"
  # The stand-ins only, not their test variants.
  find "$BUILD_DIR/scada" -mindepth 2 -maxdepth 2 -type f \( -name '*.dll' -o -name '*.Dll' \) \
    -exec cp -f {} "$data/bin/" \;
  for lib in Feedlink.dll Tagsmith.dll Warden.Dll VTDXML.dll; do
    [[ -f $data/bin/$lib ]] || die "no $lib under $BUILD_DIR/scada"
  done
  cp -r "$SRC_DIR/demo/site/scada" "$data/site/scada"
  cp -r "$SRC_DIR/demo/project/." "$data/project/"
  "$GEN_CATALOGUE" "$data/project" "$passports" >/dev/null || die "gen_catalogue failed"
  grep -q "^# Generated by gen_catalogue: $passports passports" "$data/project/Tagsmith/Catalogue.txt" ||
    die "unexpected catalogue"
  printf '%s\n' "$USER_PASS" | "$WARDENUSER" "$data/project" add "$USER_NAME" AC,DC >/dev/null ||
    die "wardenuser failed"
  sed -e "s#@DATA@#$data#g" -e "s#^PeriodPollingGroupPassp=.*#PeriodPollingGroupPassp=$period#" \
    "$SRC_DIR/demo/Quintrel.ini.in" >"$data/ext/Quintrel.ini"
  # All the load comes from one address: it may have every module instance.
  sed -i 's#^MaxRequestsPerClient=.*#MaxRequestsPerClient=32#' "$data/ext/Quintrel.ini"
  grep -q "^PeriodPollingGroupPassp=$period" "$data/ext/Quintrel.ini" || die "no polling period in the INI"
  write_webhost_ini "$data"
}

# start_webhost DIR: sets HOST_PORT and BASE (the extension's mount).
start_webhost() {
  local data=$1
  rm -f "$data/webhost.port"
  local tunables=()
  [[ -z ${QX_BENCH_WEBHOST_TUNABLES:-} ]] || tunables=("GLIBC_TUNABLES=$QX_BENCH_WEBHOST_TUNABLES")
  (cd "$data" && exec env "${tunables[@]}" "$WEBHOST" "$data/webhost.ini" 2>>"$data/webhost.log") &
  WEBHOST_PID=$!
  wait_webhost "$data" "$WEBHOST_PID" "$data/webhost.log"
  HOST_PORT=$(<"$data/webhost.port")
}
stop_webhost() {
  stop_pid "$WEBHOST_PID"
  WEBHOST_PID=
}


# --- wrk: /paramval full against the same bytes as a static file ---

run_wrk() { # name url; sets RPS
  local out=$TMP/wrk-$1.txt
  run_child "$out" wrk -t4 -c64 -d"$DURATION" --timeout 5s "$2" || { cat "$out" >&2; die "wrk failed on $2"; }
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    note "$1: $(grep -E 'Non-2xx|Socket errors' "$out" | tr -s ' ')"
  fi
  RPS=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  [[ -n $RPS ]] || die "wrk printed no Requests/sec for $2"
}

median() { # numbers...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

bench_wrk() {
  local data=$TMP/wrk code size count
  make_site "$data" 1000 1000
  start_webhost "$data"
  bench_login "$USER_NAME" "$USER_PASS"
  local ext_url="$BASE/paramval?TYPE=FULL&SESSID=$SESSID"
  mkdir -p "$data/site/scada/bench"
  local page=$data/site/scada/bench/paramval.xml
  # wrk sends Host only, so curl sends no other headers either.
  read -r code size < <(curl -sS --max-time 30 -H 'User-Agent:' -H 'Accept:' -o "$page" \
    -w '%{http_code} %{size_download}\n' "$ext_url")
  [[ $code == 200 && $size -gt 0 ]] || die "$ext_url answered $code with $size bytes"
  count=$(sed -n 's/.*countpassp="\([0-9]*\)".*/\1/p' "$page" | head -1)
  [[ $count == 1000 ]] || die "full answer holds $count passports, not 1000"
  start_nginx "$data/site/scada" /bench/paramval.xml "text/xml xml;"
  local host_url="http://127.0.0.1:$HOST_PORT/scada/bench/paramval.xml"
  for url in "$host_url" "$NGINX_URL"; do
    curl -sS --max-time 10 "$url" | cmp -s - "$page" || die "$url does not serve the answer's bytes"
  done

  echo "== wrk: /paramval full, $count passports, $size bytes; wrk -t4 -c64 -d$DURATION," \
    "$ROUNDS rounds of the three URLs in turn" \
    "${QX_BENCH_WEBHOST_TUNABLES:+(webhost with GLIBC_TUNABLES=$QX_BENCH_WEBHOST_TUNABLES)}"
  # Rounds in turn, so that a change in the machine's load weighs on all three alike; medians compared.
  local round exts=() hosts=() ngxs=()
  for ((round = 1; round <= ROUNDS; round++)); do
    run_wrk extension "$ext_url"
    exts+=("$RPS")
    run_wrk webhost-static "$host_url"
    hosts+=("$RPS")
    run_wrk nginx-static "$NGINX_URL"
    ngxs+=("$RPS")
    printf 'round %d: extension %s, webhost-static %s, nginx-static %s req/s\n' "$round" "${exts[-1]}" \
      "${hosts[-1]}" "${ngxs[-1]}"
  done
  local ext host ngx
  ext=$(median "${exts[@]}")
  host=$(median "${hosts[@]}")
  ngx=$(median "${ngxs[@]}")
  printf '%-16s %12s req/s (median)\n' "extension" "$ext" "webhost-static" "$host" "nginx-static" "$ngx"
  awk -v e="$ext" -v h="$host" -v n="$ngx" 'BEGIN {
    printf "ratio extension/webhost-static: %.3f\n", e / h
    printf "ratio extension/nginx-static:   %.3f  (goal >= 0.7)\n", e / n
  }'
  stop_pid "$NGINX_PID"
  NGINX_PID=
  stop_webhost
}

# --- latency: /setparamval to the long-polling client ---
bench_latency() {
  local data=$TMP/latency
  make_site "$data" 1000 100
  start_webhost "$data"
  bench_login "$USER_NAME" "$USER_PASS"
  echo "== latency: $CHANGES changes of pid 1:1:1:1, PeriodPollingGroupPassp 100, 1,000 passports polled"
  run_child "$TMP/latency.txt" "$LATENCY" "$BASE" "$SESSID" 1:1:1:1 "$CHANGES" "$JITTER_MS" ||
    { cat "$TMP/latency.txt" >&2; die "paramval_latency failed"; }
  cat "$TMP/latency.txt"
  stop_webhost
}

# --- startup: load to "Инициализация завершена..." with 100,000 passports ---
stamp_ms() { # "yyyy-mm-dd hh:nn:ss.zzz"
  date -d "$1" +%s%3N
}
bench_startup() {
  local data=$TMP/startup log run begin end code wall ms all=()
  make_site "$data" 100000 1000
  log=$data/ext/Quintrel.log
  echo "== startup: 100,000 passports, $STARTUP_RUNS start-ups"
  for ((run = 1; run <= STARTUP_RUNS; run++)); do
    rm -f "$log"
    start_webhost "$data"
    read -r code wall < <(curl -sS --max-time 300 -o /dev/null -w '%{http_code} %{time_total}\n' "$BASE/test")
    [[ $code == 200 ]] || die "/test answered $code"
    stop_webhost
    [[ -f $log ]] || die "no $log"
    # The stamp is the line's first 23 characters.
    begin=$(iconv -f cp1251 -t utf-8 "$log" | grep -m1 'Загрузка библиотеки Quintrel.dll' | cut -c1-23)
    end=$(iconv -f cp1251 -t utf-8 "$log" | grep -m1 'Инициализация завершена\.\.\.' | cut -c1-23)
    [[ -n $begin && -n $end ]] || { iconv -f cp1251 -t utf-8 "$log" >&2; die "start-up lines missing"; }
    ms=$(($(stamp_ms "$end") - $(stamp_ms "$begin")))
    all+=("$ms")
    printf 'run %d: %d ms from load to "Инициализация завершена..." (first /test answered in %s s)\n' \
      "$run" "$ms" "$wall"
  done
  printf 'start-up median: %s ms\n' "$(printf '%s\n' "${all[@]}" | sort -n | awk '{ v[NR] = $1 } END {
    print v[int((NR + 1) / 2)] }')"
}

for part in "${PARTS[@]}"; do
  "bench_$part"
done
