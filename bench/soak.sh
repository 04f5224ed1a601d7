#!/usr/bin/env bash
# The soak: webhost with the extension from a sanitizer build under a mixed load over loopback (bench/soak_load:
# log-ins, full and long-polled update reads, writes, scheme fetches, history and event reads, page renders,
# reports, bad requests) for SECONDS, while the live-data stand-in polls every 100 ms and the Firebird server
# that holds the events database is stopped for ~20 s at one third and at two thirds of the run. Then webhost
# is stopped with SIGTERM, so that LeakSanitizer runs, and the script prints the requests by kind and outcome,
# webhost's peak resident memory over the first and the last minute with the growth, and the sanitizer reports.
#   bash bench/soak.sh BUILD_DIR [SECONDS]        # SECONDS default 600; BUILD_DIR an asan build
# Builds nothing: build BUILD_DIR first (host, extension, stand-ins, soak_load). Exits non-zero when the growth
# is over 10 %, on any sanitizer report, when webhost dies or does not stop cleanly.
# The Firebird server is a private one on 127.0.0.9:3050 (QX_SOAK_FB_HOST) under the scratch folder, so the servers of
# concurrent test runs (127.0.0.1 to 127.0.0.3) are not disturbed.
# Environment: QX_KEEP_TMP=1 keeps the scratch folder (it is kept anyway when the soak fails);
#   QX_SOAK_FB_DOWN seconds the server stays down each time (default 20);
#   QX_SOAK_FB_HOST the loopback address of the private server (default 127.0.0.9), for soaks side by side;
#   QX_SOAK_SET "Key=Value ..." replaces keys of the extension's settings (e.g. "MaxCountSnapShots=2000
#   LifeTimeSess=1", to tell the lists that grow by design from other growth).
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
(($#)) || { echo "usage: bench/soak.sh BUILD_DIR [SECONDS]" >&2; exit 2; }
BUILD_DIR=$(cd "$1" && pwd)
SECONDS_TOTAL=${2:-600}
FB_DOWN=${QX_SOAK_FB_DOWN:-20}
WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser
HISTRELFILL=$BUILD_DIR/scada/histrel/histrelfill
LOAD=$BUILD_DIR/bench/soak_load
FB_HOST=${QX_SOAK_FB_HOST:-127.0.0.9}
FB_LIB=/usr/lib/x86_64-linux-gnu/firebird/3.0

die() {
  echo "soak: $*" >&2
  exit 1
}
note() { echo "soak: $(date -u +%H:%M:%S) $*" >&2; }

if ! [[ $SECONDS_TOTAL =~ ^[0-9]+$ ]] || ((SECONDS_TOTAL < 120)); then die "SECONDS must be a number of at least 120"; fi
for f in "$WEBHOST" "$EXTENSION" "$WARDENUSER" "$HISTRELFILL" "$LOAD"; do [[ -x $f ]] || die "no $f (build first)"; done
grep -q 'QX_SANITIZE:STRING=address' "$BUILD_DIR/CMakeCache.txt" || note "warning: $BUILD_DIR is not an asan build"
for c in curl isql-fb iconv; do command -v "$c" >/dev/null || die "no $c"; done
[[ -x /usr/sbin/firebird ]] || die "no /usr/sbin/firebird"
timeout 2 bash -c "</dev/tcp/$FB_HOST/3050" 2>/dev/null && die "$FB_HOST:3050 is taken"

TMP=$(mktemp -d /tmp/qxsoak-XXXXXX)
HOST_PID=
FB_PID=
LOAD_PID=
SAMPLER_PID=
FAILED=1
cleanup() {
  stop_pid "$LOAD_PID"
  stop_pid "$SAMPLER_PID"
  stop_pid "$HOST_PID"
  fb_down
  if [[ -n ${QX_KEEP_TMP:-} || $FAILED == 1 ]]; then note "kept $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- a private Firebird server: its own configuration, security database and lock folder ---
FB_ROOT=$TMP/firebird
FB_PASSWORD=$(openssl rand -hex 12)
fb_up() {
  FIREBIRD=$FB_ROOT FIREBIRD_LOCK=$FB_ROOT/lock /usr/sbin/firebird </dev/null >>"$FB_ROOT/server.out" 2>&1 &
  FB_PID=$!
  timeout 30 bash -c "until timeout 1 bash -c '</dev/tcp/$FB_HOST/3050' 2>/dev/null; do sleep 0.2; done" ||
    die "the Firebird server did not start: $(tail -5 "$FB_ROOT/server.out")"
}
# SIGTERM, and SIGKILL when the server has not shut down in 15 s (it sometimes hangs in its shutdown).
fb_down() {
  [[ -n $FB_PID ]] || return 0
  kill -TERM "$FB_PID" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$FB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$FB_PID" 2>/dev/null; then
    note "the Firebird server ignored SIGTERM for 15 s: SIGKILL"
    kill -KILL "$FB_PID" 2>/dev/null || true
  fi
  wait "$FB_PID" 2>/dev/null || true
  FB_PID=
}
mkdir -p "$FB_ROOT/lock"
for f in plugins firebird.msg lib UDF plugins.conf fbtrace.conf; do ln -s "$FB_LIB/$f" "$FB_ROOT/$f"; done
# The character sets' module is refused through a link.
mkdir "$FB_ROOT/intl" && cp -L "$FB_LIB/intl/libfbintl.so" "$FB_LIB/intl/fbintl.conf" "$FB_ROOT/intl/"
printf 'RemoteServicePort = 3050\nRemoteBindAddress = %s\nSecurityDatabase = %s\nUdfAccess = None\n' \
  "$FB_HOST" "$FB_ROOT/security3.fdb" >"$FB_ROOT/firebird.conf"
printf 'security.db = %s\n' "$FB_ROOT/security3.fdb" >"$FB_ROOT/databases.conf"
printf "CREATE DATABASE '%s';\nCREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" \
  "$FB_ROOT/security3.fdb" "$FB_PASSWORD" >"$FB_ROOT/init.sql"
FIREBIRD=$FB_ROOT FIREBIRD_LOCK=$FB_ROOT/lock timeout 60 isql-fb -q -b -user SYSDBA -i "$FB_ROOT/init.sql" ||
  die "no security database"
fb_up

# --- the demo's layout: extension with its settings, stand-ins, site, project, history, users ---
data=$TMP/site
mkdir -p "$data/ext" "$data/bin" "$data/reports" "$data/project/Base" "$data/project/Configurator" "$data/site"
cp "$EXTENSION" "$data/ext/Quintrel.dll"
find "$BUILD_DIR/scada" -mindepth 2 -maxdepth 2 -type f \( -name '*.dll' -o -name '*.Dll' \) \
  -exec cp -f {} "$data/bin/" \;
cp -r "$SRC_DIR/demo/site/scada" "$data/site/scada"
cp -r "$SRC_DIR/demo/project/." "$data/project/"
"$HISTRELFILL" "$data/bin/Histrel.dll" "$data/project" demo 86400 60 \
  1:1:1:1 1:1:1:2 1:1:1:3 2:1:1:1 2:1:1:2 1:2:1:6:d >/dev/null || die "histrelfill failed"
USER_PASS=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$USER_PASS" | "$WARDENUSER" "$data/project" add operator AC,DC >/dev/null || die "wardenuser failed"
sed -e "s#@DATA@#$data#g" -e 's#^PeriodPollingGroupPassp=.*#PeriodPollingGroupPassp=100#' \
  "$SRC_DIR/demo/Quintrel.ini.in" >"$data/ext/Quintrel.ini"
# All the load comes from one address: it may have every module instance.
sed -i 's#^MaxRequestsPerClient=.*#MaxRequestsPerClient=32#' "$data/ext/Quintrel.ini"
grep -q '^PeriodPollingGroupPassp=100' "$data/ext/Quintrel.ini" || die "no polling period in the INI"
for setting in ${QX_SOAK_SET:-}; do
  key=${setting%%=*}
  grep -q "^$key=" "$data/ext/Quintrel.ini" || die "QX_SOAK_SET: no key $key in the settings"
  sed -i "s#^$key=.*#$setting#" "$data/ext/Quintrel.ini"
done

# The events database on the server: the last day's events, one every two minutes, as the demo has them.
DB=$data/project/Base/Events.fdb
since=$(date -u -d '24 hours ago' '+%Y-%m-%d %H:%M:%S')
{
  printf "CREATE DATABASE '%s:%s' USER 'SYSDBA' PASSWORD '%s' DEFAULT CHARACTER SET WIN1251;\n" \
    "$FB_HOST" "$DB" "$FB_PASSWORD"
  cat "$SRC_DIR/tests/fixtures/events/ddl_eventlist.sql"
  cat <<SQL
INSERT INTO CATEGORIES_LIST VALUES (1, 'Аварии', 1);
INSERT INTO GROUPS_LIST VALUES (1, 'Давление', 1, 'Выход давления за пределы', NULL, 0, 1, 0, 255, NULL, 1);
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE t TIMESTAMP;
BEGIN
  WHILE (i <= 720) DO BEGIN
    t = DATEADD(i * 2 MINUTE TO TIMESTAMP '$since');
    INSERT INTO LIST_EVENTS (GROUP_ID, CLIENT_ID, EVENT_TIMESTAMP, EVENT_DATE_UTC, EVENT_TIME_UTC, EVENT_TEXT,
      "NUMBER", USER_NAME, EVENT_TYPE, ALARM_GUID, ALARM_CIPHER, ALARM_VALUE, ALARM_TYPE, ALARM_PRIORITY,
      ALARM_ACK, STATIONID, PASSPTYPE, GROUPID, PASSPID, PASSPTIME)
    VALUES (1, '127.0.0.1', :t, CAST(:t AS DATE), CAST(:t AS TIME), 'Превышение давления на входе', :i,
      NULL, 0, '{' || UPPER(UUID_TO_CHAR(GEN_UUID())) || '}', 'P_IN_1', 6.5 + MOD(:i, 7) * 0.25, 1, 2,
      MOD(:i, 2), 1, 1, 1, 1, :t);
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL
} | iconv -f UTF-8 -t CP1251 >"$TMP/events.sql"
timeout 120 isql-fb -q -b -i "$TMP/events.sql" >"$TMP/events.out" 2>&1 ||
  die "the events database could not be made: $(tail -5 "$TMP/events.out")"
printf '[EventsDataBase]\r\nServerIsStation=0\r\nServerName=%s\r\nDBFileName=Base\\Events.fdb\r\n' "$FB_HOST" \
  >"$data/project/Configurator/Events.ini"
printf 'UserName=SYSDBA\r\nPassword=%s\r\n' "$FB_PASSWORD" >>"$data/project/Configurator/Events.ini"

# --- webhost under the sanitizers ---
write_webhost_ini "$data"
mkdir -p "$TMP/sanitizer"
(
  cd "$data"
  TZ=UTC QX_SERVER_PAUSE_PERCENT=0 \
    ASAN_OPTIONS="log_path=$TMP/sanitizer/asan:detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0" \
    UBSAN_OPTIONS="log_path=$TMP/sanitizer/ubsan:print_stacktrace=1" \
    exec "$WEBHOST" "$data/webhost.ini" 2>>"$TMP/webhost.err"
) &
HOST_PID=$!
wait_webhost "$data" "$HOST_PID" "$TMP/webhost.err"
note "webhost $HOST_PID at $BASE, Firebird $FB_PID on $FB_HOST:3050, $SECONDS_TOTAL s"

# Resident memory of webhost once a second: seconds since the load began, VmRSS and VmHWM in kB.
sampler_start=$(date +%s)
(
  start=$sampler_start
  while kill -0 "$HOST_PID" 2>/dev/null; do
    awk -v t=$(($(date +%s) - start)) '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { if (r) print t, r, h }' \
      "/proc/$HOST_PID/status" 2>/dev/null || true
    sleep 1
  done
) >"$TMP/memory.txt" &
SAMPLER_PID=$!
"$LOAD" "$BASE" operator "$USER_PASS" "$SECONDS_TOTAL" >"$TMP/load.out" 2>"$TMP/load.err" &
LOAD_PID=$!

# The server goes down at one third and at two thirds.
started=$(date +%s)
outages=0
outage_text=
for at in $((SECONDS_TOTAL / 3)) $((SECONDS_TOTAL * 2 / 3)); do
  while (($(date +%s) - started < at)) && kill -0 "$LOAD_PID" 2>/dev/null; do sleep 1; done
  kill -0 "$LOAD_PID" 2>/dev/null || break
  down_at=$(date -u +%H:%M:%S)
  note "stopping the Firebird server"
  fb_down
  sleep "$FB_DOWN"
  fb_up
  outage_text+="Firebird server down from $down_at to $(date -u +%H:%M:%S) UTC"$'\n'
  note "the Firebird server is up again"
  outages=$((outages + 1))
done
load_rc=0
wait "$LOAD_PID" || load_rc=$?
LOAD_PID=
load_end=$(($(date +%s) - sampler_start))
host_alive=1
kill -0 "$HOST_PID" 2>/dev/null || host_alive=0
note "load over (soak_load exit $load_rc); stopping webhost"
stop_started=$(date +%s)
host_rc=0
kill -TERM "$HOST_PID" 2>/dev/null || true
# In-flight long polls end, the extension tears down, LeakSanitizer walks the heap: two minutes at most.
for _ in $(seq 1200); do
  kill -0 "$HOST_PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$HOST_PID" 2>/dev/null; then
  note "webhost did not stop in 120 s: SIGKILL"
  kill -KILL "$HOST_PID" 2>/dev/null || true
fi
wait "$HOST_PID" || host_rc=$?
HOST_PID=
stop_pid "$SAMPLER_PID"
SAMPLER_PID=

# --- the figures ---
echo "== soak: $SECONDS_TOTAL s, webhost from $BUILD_DIR, PeriodPollingGroupPassp=100 ${QX_SOAK_SET:-}," \
  "Firebird server stopped $outages times for $FB_DOWN s"
echo "-- requests by kind and outcome (kind, requests, outcomes)"
cat "$TMP/load.out"
echo "-- Firebird outages; the extension retries its connection every 30 s"
printf '%s' "$outage_text"
peak() { # from to: the largest VmRSS sampled in [from, to) seconds
  awk -v a="$1" -v b="$2" '$1 >= a && $1 < b && $2 > m { m = $2 } END { print m + 0 }' "$TMP/memory.txt"
}
# Over the load only: the tear-down at SIGTERM is not the steady state.
first_peak=$(peak 0 60)
last_peak=$(peak $((load_end - 60)) $((load_end + 1)))
hwm=$(awk 'END { print $3 + 0 }' "$TMP/memory.txt")
growth=$(awk -v a="$first_peak" -v b="$last_peak" 'BEGIN { if (a > 0) printf "%.1f", (b - a) * 100 / a; else print "nan" }')
echo "-- memory of webhost (VmRSS sampled each second, $(wc -l <"$TMP/memory.txt") samples)"
echo "peak over the first minute: $first_peak kB"
echo "peak over the last minute:  $last_peak kB"
echo "growth: $growth % (limit 10 %); VmHWM at the end: $hwm kB"
echo "peak per minute (MB): $(awk -v e="$load_end" '$1 < e { m = int($1 / 60); if ($2 > p[m]) p[m] = $2; n = m }
  END { for (i = 0; i <= n; i++) printf "%s%.0f", (i ? " " : ""), p[i] / 1024 }' "$TMP/memory.txt")"
reports=$(find "$TMP/sanitizer" -type f | wc -l)
in_stderr=$(grep -cE 'ERROR: AddressSanitizer|runtime error|LeakSanitizer' "$TMP/webhost.err" || true)
echo "-- sanitizers: $reports report files under log_path, $in_stderr report lines in webhost's stderr"
find "$TMP/sanitizer" -type f -exec sh -c 'echo "--- $1"; head -40 "$1"' _ {} \;
echo "-- webhost: exit status $host_rc, $(($(date +%s) - stop_started)) s to stop; alive at the end: $host_alive"

fail=0
((host_alive)) || { echo "FAIL: webhost died during the soak"; fail=1; }
((host_rc == 0)) || { echo "FAIL: webhost exited with $host_rc"; fail=1; }
((load_rc == 0)) || { echo "FAIL: soak_load exited with $load_rc: $(tail -3 "$TMP/load.err")"; fail=1; }
((reports == 0 && in_stderr == 0)) || { echo "FAIL: sanitizer reports"; fail=1; }
awk -v g="$growth" 'BEGIN { exit !(g == "nan" || g > 10) }' && { echo "FAIL: memory growth $growth %"; fail=1; }
((fail)) || { echo "soak: passed"; FAILED=0; }
exit "$fail"
