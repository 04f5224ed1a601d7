#!/usr/bin/env bash
# The example nginx site (deploy/nginx) in front of webhost with the extension, in one or more nginx
# configurations side by side in one run:
#   wrk        "/test" and "/paramval?TYPE=FULL" of 1,000 passports through the site over TLS: wrk with 4
#              threads and 64 connections, half of them from 127.0.0.1 and half from ::1 (the site lets
#              one address have 32 at once); the configurations in turn, in rounds, medians compared.
#   slowloris  slowhttptest in slow-header mode from 127.0.0.1 at QX_BENCH_SLOW_RATE new connections a
#              second to the site's plain-HTTP server (or over TLS; the workers' connections serve both),
#              while another address (127.0.0.3) asks for "/test" over TLS five times a second, each time
#              on a new connection: the share of its requests answered within 5 s.
#
# Builds nothing. Build webhost and the extension first, then run from anywhere:
#   bash bench/nginx_site_bench.sh [BUILD_DIR] [wrk|slowloris ...]   # default: both
# Environment:
#   QX_BENCH_NGINX      the configurations, "NAME=SITE,MAIN ..." with SITE a site file like
#                       deploy/nginx/quintrel.conf and MAIN the main-configuration lines like
#                       deploy/nginx/nginx-main.conf (default: current=those two of this tree)
#   QX_BENCH_DURATION   wrk duration per URL, configuration and round (default 10s)
#   QX_BENCH_ROUNDS     rounds (default 3)
#   QX_BENCH_SLOW_RATE  slowhttptest's new connections a second (default 400)
#   QX_BENCH_SLOW_SECONDS  length of each slowloris run (default 30)
#   QX_BENCH_SLOW_SCHEME   http (default) or https; one slowhttptest does far fewer TLS handshakes a
#                       second than 400 on a busy machine
#   QX_BENCH_SLOW_PROCESSES  slowhttptest processes sharing the rate (default 4)
#   QX_KEEP_TMP=1       keep the temporary folder (configurations, logs, tool output)
# wrk, nginx, slowhttptest and curl come from Debian packages, installed with apt-get when missing.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$SRC_DIR/build/default
if (($#)) && [[ $1 != wrk && $1 != slowloris ]]; then
  BUILD_DIR=$1
  shift
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
PARTS=("$@")
((${#PARTS[@]})) || PARTS=(wrk slowloris)
DURATION=${QX_BENCH_DURATION:-10s}
ROUNDS=${QX_BENCH_ROUNDS:-3}
SLOW_RATE=${QX_BENCH_SLOW_RATE:-400}
SLOW_SECONDS=${QX_BENCH_SLOW_SECONDS:-30}
SLOW_SCHEME=${QX_BENCH_SLOW_SCHEME:-http}
SLOW_PROCESSES=${QX_BENCH_SLOW_PROCESSES:-4}
read -r -a CONFIGS <<<"${QX_BENCH_NGINX:-current=$SRC_DIR/deploy/nginx/quintrel.conf,$SRC_DIR/deploy/nginx/nginx-main.conf}"

WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
GEN_CATALOGUE=$BUILD_DIR/scada/tagsmith/gen_catalogue
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser

die() {
  echo "nginx_site_bench: $*" >&2
  exit 1
}
note() { echo "nginx_site_bench: $*" >&2; }

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "QX_BENCH_ROUNDS must be a whole number above 0, not $ROUNDS"
[[ $SLOW_RATE =~ ^[1-9][0-9]*$ ]] || die "QX_BENCH_SLOW_RATE must be a whole number above 0"
[[ $SLOW_SECONDS =~ ^[1-9][0-9]*$ && $SLOW_SECONDS -ge 10 ]] || die "QX_BENCH_SLOW_SECONDS must be 10 or more"
[[ $SLOW_SCHEME == http || $SLOW_SCHEME == https ]] || die "QX_BENCH_SLOW_SCHEME must be http or https"
[[ $SLOW_PROCESSES =~ ^[1-9][0-9]*$ ]] || die "QX_BENCH_SLOW_PROCESSES must be a whole number above 0"
for f in "$WEBHOST" "$EXTENSION" "$GEN_CATALOGUE" "$WARDENUSER"; do
  [[ -f $f ]] || die "no $f (build first)"
done
for part in "${PARTS[@]}"; do
  [[ $part == wrk || $part == slowloris ]] || die "unknown part $part (wrk, slowloris)"
done
NAMES=()
for config in "${CONFIGS[@]}"; do
  [[ $config =~ ^([A-Za-z0-9_-]+)=([^,]+),(.+)$ ]] || die "configuration $config is not NAME=SITE,MAIN"
  [[ -f ${BASH_REMATCH[2]} && -f ${BASH_REMATCH[3]} ]] || die "no ${BASH_REMATCH[2]} or ${BASH_REMATCH[3]}"
  NAMES+=("${BASH_REMATCH[1]}")
done

PATH=$PATH:/usr/sbin
need_package curl curl
need_package openssl openssl
need_package nginx nginx-light
need_package wrk wrk
need_package slowhttptest slowhttptest

TMP=$(mktemp -d /tmp/qxnginxsite-XXXXXX)
WEBHOST_PID=
declare -A NGINX_PIDS=() HTTPS_PORTS=() HTTP_PORTS=()
cleanup() {
  local name
  stop_pid "$CHILD_PID"
  for name in "${!NGINX_PIDS[@]}"; do stop_pid "${NGINX_PIDS[$name]}"; done
  stop_pid "$WEBHOST_PID"
  if [[ -n ${QX_KEEP_TMP:-} ]]; then
    note "kept $TMP"
  else
    rm -rf "$TMP"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# --- webhost with the extension, laid out like the demo: 1,000 passports, the user "bench" ---
DATA=$TMP/site
USER_NAME=bench
USER_PASS=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
mkdir -p "$DATA/ext" "$DATA/bin" "$DATA/reports" "$DATA/project" "$DATA/site"
cp "$EXTENSION" "$DATA/ext/Quintrel.dll"
find "$BUILD_DIR/scada" -mindepth 2 -maxdepth 2 -type f \( -name '*.dll' -o -name '*.Dll' \) \
  -exec cp -f {} "$DATA/bin/" \;
cp -r "$SRC_DIR/demo/site/scada" "$DATA/site/scada"
cp -r "$SRC_DIR/demo/project/." "$DATA/project/"
"$GEN_CATALOGUE" "$DATA/project" 1000 >/dev/null || die "gen_catalogue failed"
printf '%s\n' "$USER_PASS" | "$WARDENUSER" "$DATA/project" add "$USER_NAME" AC,DC >/dev/null ||
  die "wardenuser failed"
# Each load address may have every module instance.
sed -e "s#@DATA@#$DATA#g" -e 's#^MaxRequestsPerClient=.*#MaxRequestsPerClient=32#' \
  "$SRC_DIR/demo/Quintrel.ini.in" >"$DATA/ext/Quintrel.ini"
write_webhost_ini "$DATA"
# As the site's header asks: webhost takes the client from nginx's X-Forwarded-For.
sed -i 's#^\[server\]$#[server]\nTrustedProxies=127.0.0.1#' "$DATA/webhost.ini"
(cd "$DATA" && exec "$WEBHOST" "$DATA/webhost.ini" 2>>"$DATA/webhost.log") &
WEBHOST_PID=$!
wait_webhost "$DATA" "$WEBHOST_PID" "$DATA/webhost.log"
HOST_PORT=$(<"$DATA/webhost.port")

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=scada.example.org \
  -addext subjectAltName=DNS:scada.example.org -keyout "$TMP/site.key" -out "$TMP/site.pem" 2>/dev/null ||
  die "openssl could not make a certificate"

# start_config NAME SITE MAIN: nginx with the site rendered for loopback ports, TLS on 127.0.0.1 and ::1.
# The http block is Debian's nginx.conf's, with its logs in the configuration's folder.
start_config() {
  local name=$1 site=$2 main=$3 dir=$TMP/nginx-$1 https http
  mkdir -p "$dir/logs"
  https=$(free_port)
  http=$(free_port)
  sed -e "s#^\( *\)listen 443 ssl http2;#\1listen 127.0.0.1:$https ssl http2;#" \
    -e "s#^\( *\)listen \[::\]:443 ssl http2;#\1listen [::1]:$https ssl http2;#" \
    -e "s#^\( *\)listen 80;#\1listen 127.0.0.1:$http;#" \
    -e '/^ *listen \[::\]:80;/d' \
    -e "s#server 127.0.0.1:8080;#server 127.0.0.1:$HOST_PORT;#" \
    -e "s#/etc/ssl/certs/quintrel.pem#$TMP/site.pem#" \
    -e "s#/etc/ssl/private/quintrel.key#$TMP/site.key#" \
    -e "s#/var/log/nginx/#$dir/logs/#g" "$site" >"$dir/site.conf"
  if ! grep -q "listen 127.0.0.1:$https ssl" "$dir/site.conf" ||
    ! grep -q "server 127.0.0.1:$HOST_PORT;" "$dir/site.conf"; then
    die "$site does not have the example site's listen and upstream lines"
  fi
  cat >"$dir/nginx.conf" <<CONF
$([[ $(id -u) == 0 ]] && echo "user root;")
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
include $main;
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log $dir/logs/access.log;
  gzip on;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/site.conf;
}
CONF
  nginx -t -q -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" || die "nginx -t failed for $name"
  nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PIDS[$name]=$!
  HTTPS_PORTS[$name]=$https
  HTTP_PORTS[$name]=$http
  for _ in $(seq 100); do
    curl -sf -k --max-time 2 -o /dev/null "https://127.0.0.1:$https/scada/Quintrel.dll/test" && return 0
    kill -0 "${NGINX_PIDS[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/logs/error.log" >&2
  die "nginx did not start for $name"
}

for config in "${CONFIGS[@]}"; do
  [[ $config =~ ^([A-Za-z0-9_-]+)=([^,]+),(.+)$ ]]
  start_config "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
  note "${BASH_REMATCH[1]}: ${BASH_REMATCH[2]} with ${BASH_REMATCH[3]} on port ${HTTPS_PORTS[${BASH_REMATCH[1]}]}"
done

median() { # numbers...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# --- wrk ---
# run_wrk NAME PATH4 PATH6: two wrk processes of 2 threads and 32 connections each, PATH4 from 127.0.0.1
# and PATH6 from ::1 (the kernel takes the destination's loopback address); sets RPS to their sum.
run_wrk() {
  local name=$1 port=${HTTPS_PORTS[$1]} out4=$TMP/wrk-$1-4.txt out6=$TMP/wrk-$1-6.txt pid4 pid6 rc=0
  wrk -t2 -c32 -d"$DURATION" --timeout 5s "https://127.0.0.1:$port$2" >"$out4" 2>&1 &
  pid4=$!
  wrk -t2 -c32 -d"$DURATION" --timeout 5s "https://[::1]:$port$3" >"$out6" 2>&1 &
  pid6=$!
  CHILD_PID="$pid4 $pid6"
  wait "$pid4" || rc=$?
  wait "$pid6" || rc=$?
  CHILD_PID=
  ((rc == 0)) || { cat "$out4" "$out6" >&2; die "wrk failed on $name $2"; }
  if grep -qE 'Non-2xx|Socket errors' "$out4" "$out6"; then
    note "$name ${2%%\?*}: $(grep -hE 'Non-2xx|Socket errors' "$out4" "$out6" | tr -s ' ' | tr '\n' ' ')"
  fi
  RPS=$(awk '/^Requests\/sec:/ { s += $2; n++ } END { if (n == 2) printf "%.2f", s }' "$out4" "$out6")
  [[ -n $RPS ]] || die "wrk printed no Requests/sec for $name $2"
}

# login HOST: the URL-encoded session id of a log-in from HOST ("127.0.0.1" or "[::1]"); a session is
# tied to its client's address and User-Agent, and wrk sends none.
login() {
  local answer sessid
  answer=$(curl -sS -k --max-time 30 -H 'User-Agent:' \
    "https://$1:${HTTPS_PORTS[${NAMES[0]}]}/scada/Quintrel.dll/auth?COM=AUTH&USER=$USER_NAME&PASS=$(urlencode "$USER_PASS")")
  sessid=$(sed -n 's/.*newsessid="\([^"]*\)".*/\1/p' <<<"$answer")
  [[ -n $sessid ]] || die "log-in from $1 failed: $answer"
  urlencode "$sessid"
}

bench_wrk() {
  local sessid4 sessid6 code size count name round label host sessid
  sessid4=$(login 127.0.0.1)
  sessid6=$(login '[::1]')
  for name in "${NAMES[@]}"; do
    for host in 127.0.0.1 '[::1]'; do
      [[ $host == 127.0.0.1 ]] && sessid=$sessid4 || sessid=$sessid6
      read -r code size < <(curl -sS -k --max-time 30 -H 'User-Agent:' -H 'Accept:' -o "$TMP/full.xml" \
        -w '%{http_code} %{size_download}\n' \
        "https://$host:${HTTPS_PORTS[$name]}/scada/Quintrel.dll/paramval?TYPE=FULL&SESSID=$sessid")
      [[ $code == 200 && $size -gt 0 ]] || die "$name: /paramval FULL from $host answered $code with $size bytes"
      count=$(sed -n 's/.*countpassp="\([0-9]*\)".*/\1/p' "$TMP/full.xml" | head -1)
      [[ $count == 1000 ]] || die "$name: the full answer to $host holds $count passports, not 1000"
    done
  done
  echo "== wrk through the site over TLS: -t2 -c32 from 127.0.0.1 plus -t2 -c32 from ::1, -d$DURATION," \
    "$ROUNDS rounds of every configuration in turn; /paramval FULL is $size bytes"
  declare -A results=()
  local full="/scada/Quintrel.dll/paramval?TYPE=FULL&SESSID="
  for label in test "paramval FULL"; do
    for ((round = 1; round <= ROUNDS; round++)); do
      local line="round $round, $label:"
      for name in "${NAMES[@]}"; do
        if [[ $label == test ]]; then
          run_wrk "$name" /scada/Quintrel.dll/test /scada/Quintrel.dll/test
        else
          run_wrk "$name" "$full$sessid4" "$full$sessid6"
        fi
        results["$label/$name"]+=" $RPS"
        line+=" $name $RPS"
      done
      echo "$line req/s"
    done
    for name in "${NAMES[@]}"; do
      # shellcheck disable=SC2086
      printf '%-14s %-12s %12s req/s (median)\n' "$label" "$name" "$(median ${results["$label/$name"]})"
    done
  done
}

# --- slowloris ---
bench_slowloris() {
  local name port out answered total
  echo "== slowloris: slowhttptest -H ($SLOW_SCHEME) from 127.0.0.1, $SLOW_RATE connections a second for" \
    "$SLOW_SECONDS s; from 127.0.0.3 \"/test\" five times a second on new connections, answered within 5 s"
  for name in "${NAMES[@]}"; do
    port=${HTTPS_PORTS[$name]}
    out=$TMP/slowloris-$name
    mkdir -p "$out"
    local target="https://127.0.0.1:$port/scada/Quintrel.dll/test"
    [[ $SLOW_SCHEME == https ]] || target="http://127.0.0.1:${HTTP_PORTS[$name]}/scada/Quintrel.dll/test"
    # One slowhttptest opens far fewer than 400 connections a second on a busy machine: several share
    # the rate, all from the same address.
    local p pids=() rate=$(((SLOW_RATE + SLOW_PROCESSES - 1) / SLOW_PROCESSES))
    for ((p = 1; p <= SLOW_PROCESSES; p++)); do
      slowhttptest -H -c $((rate * SLOW_SECONDS)) -r "$rate" -i 2 -l "$SLOW_SECONDS" -p 5 \
        -u "$target" >"$out/slowhttptest-$p.txt" 2>&1 &
      pids+=($!)
    done
    CHILD_PID="${pids[*]}"
    # The other client asks from the third second to two seconds before the end.
    sleep 3
    local i=0 probes=$(((SLOW_SECONDS - 5) * 5))
    for ((i = 0; i < probes; i++)); do
      curl -s -k --max-time 5 --interface 127.0.0.3 -o /dev/null -w '%{http_code}\n' \
        "https://127.0.0.1:$port/scada/Quintrel.dll/test" >"$out/probe-$i" 2>/dev/null &
      sleep 0.2
    done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    CHILD_PID=
    sleep 6 # the last probes' time-out
    answered=$(cat "$out"/probe-* | grep -c '^200$' || true)
    total=$probes
    # Each slowhttptest's connections held most, summed: what nginx had to hold at once.
    local held=0 most
    for ((p = 1; p <= SLOW_PROCESSES; p++)); do
      most=$(sed 's/\x1b\[[0-9;]*m//g' "$out/slowhttptest-$p.txt" | awk '/^connected:/ { if ($2 > m) m = $2 } END { print m + 0 }')
      held=$((held + most))
    done
    printf '%-12s other client answered %d of %d (%.1f %%); slow connections held at most: %d\n' "$name" \
      "$answered" "$total" "$(awk -v a="$answered" -v t="$total" 'BEGIN { print 100 * a / t }')" "$held"
    printf '%-12s error.log: %s lines "worker_connections are not enough"\n' "$name" \
      "$(grep -c 'worker_connections are not enough' "$TMP/nginx-$name/logs/error.log" || true)"
    # Let the closed connections' last packets go before the next configuration is measured.
    sleep 5
  done
}

for part in "${PARTS[@]}"; do
  "bench_$part"
done
