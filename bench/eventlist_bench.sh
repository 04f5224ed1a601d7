#!/usr/bin/env bash
# "/eventlist" of 1,000 events out of a 1,000,000-row events table on a real Firebird server, against the same
# SELECT run by isql-fb on the same database through the same server, one after the other:
#   the web host's wall time per request (curl's time_total over QX_BENCH_RUNS requests on one connection,
#   after a first request that loads the configuration and connects) against isql-fb's wall time per SELECT
#   (a script of QX_BENCH_RUNS SELECTs less a script that only connects, so neither client's start-up
#   counts). Ratio goal: at most 1.5.
# The server is the one scripts/test runs on 127.0.0.1:3050 (started here the same way when it is not up).
# Builds nothing:
#   bash bench/eventlist_bench.sh [BUILD_DIR]        # default build/default
# Environment: QX_BENCH_RUNS (default 20), QX_KEEP_TMP=1 keeps the temporary folder.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
RUNS=${QX_BENCH_RUNS:-20}
WEBHOST=$BUILD_DIR/host/webhost
EXTENSION=$BUILD_DIR/JWEB/Quintrel/Quintrel.dll
WARDENUSER=$BUILD_DIR/scada/warden/wardenuser
ROWS=1000000

die() {
  echo "eventlist_bench: $*" >&2
  exit 1
}
for f in "$WEBHOST" "$EXTENSION" "$WARDENUSER"; do [[ -f $f ]] || die "no $f (build first)"; done
command -v curl >/dev/null || die "no curl"
command -v isql-fb >/dev/null || die "no isql-fb"

# shellcheck source=scripts/firebird.sh
source "$SRC_DIR/scripts/firebird.sh"
start_firebird >&2 || die "no Firebird server"
FB_PASSWORD=$QX_FB_PASSWORD

TMP=$(mktemp -d /tmp/qxeventlist-XXXXXX)
HOST_PID=
cleanup() {
  [[ -z $HOST_PID ]] || { kill -TERM "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; }
  if [[ -n ${QX_KEEP_TMP:-} ]]; then echo "eventlist_bench: kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data=$TMP/site
mkdir -p "$data/ext" "$data/bin" "$data/reports" "$data/project/Base" "$data/project/Configurator" "$data/site"
chmod 777 "$data/project/Base"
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

# A million events, one a second from 2026-01-01 00:00 UTC, in the schema the event list reads.
DB=$data/project/Base/Bench.fdb
fill_start=$(date +%s.%N)
{
  printf "CREATE DATABASE '127.0.0.1:%s' USER 'SYSDBA' PASSWORD '%s' DEFAULT CHARACTER SET WIN1251;\n" \
    "$DB" "$FB_PASSWORD"
  cat "$SRC_DIR/tests/fixtures/events/ddl_eventlist.sql"
  cat <<SQL
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
  DECLARE t TIMESTAMP;
BEGIN
  WHILE (i <= $ROWS) DO BEGIN
    t = DATEADD(:i SECOND TO TIMESTAMP '2026-01-01 00:00:00');
    INSERT INTO LIST_EVENTS (GROUP_ID, CLIENT_ID, EVENT_TIMESTAMP, EVENT_DATE_UTC, EVENT_TIME_UTC, EVENT_TEXT,
      "NUMBER", USER_NAME, EVENT_TYPE, ALARM_GUID, ALARM_CIPHER, ALARM_VALUE, ALARM_TYPE, ALARM_PRIORITY,
      ALARM_ACK, ALARM_ACK_TIME, STATIONID, PASSPTYPE, GROUPID, PASSPID, PASSPTIME)
    VALUES (MOD(:i, 5) + 1, '10.0.0.' || MOD(:i, 200), :t, CAST(:t AS DATE), CAST(:t AS TIME),
      'Pressure high at inlet ' || MOD(:i, 97), :i, 'operator' || MOD(:i, 7), MOD(:i, 4),
      '{6F9619FF-8B86-D011-B42D-00C04FC964FF}', 'P_IN_' || MOD(:i, 50), MOD(:i, 1000) * 0.25, 1, MOD(:i, 3),
      MOD(:i, 2), :t, 1, 1, 1, MOD(:i, 100), :t);
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL
} >"$TMP/fill.sql"
timeout 900 isql-fb -q -b -i "$TMP/fill.sql" >"$TMP/fill.out" 2>&1 || die "filling failed: $(tail -5 "$TMP/fill.out")"
echo "eventlist_bench: $ROWS events written in $(echo "$(date +%s.%N) - $fill_start" | bc) s"

printf '[EventsDataBase]\r\nServerIsStation=0\r\nServerName=127.0.0.1\r\nDBFileName=Base\\Bench.fdb\r\n' \
  >"$data/project/Configurator/Events.ini"
printf 'UserName=SYSDBA\r\nPassword=%s\r\n' "$FB_PASSWORD" >>"$data/project/Configurator/Events.ini"

write_webhost_ini "$data"
(cd "$data" && TZ=UTC exec "$WEBHOST" "$data/webhost.ini" 2>>"$TMP/webhost.log") &
HOST_PID=$!
wait_webhost "$data" "$HOST_PID" "$TMP/webhost.log"
bench_login bench "$USER_PASS"

# Local time is UTC (TZ=UTC and the history stand-in's conversion), so the statement's range is the same.
FROM="2026-01-05 00:00:00"
TO="2026-01-06 00:00:00"
url="$BASE/eventlist?SESSID=$SESSID&FROMDATE=${FROM// /%20}&TODATE=${TO// /%20}"
curl -sS --max-time 60 -H 'User-Agent:' -o "$TMP/first.xml" "$url"
head -c 300 "$TMP/first.xml" | grep -q '^<eventlist type="" status="0" msg="Ok"' ||
  die "unexpected answer: $(head -c 300 "$TMP/first.xml")"
lines=$(grep -c '<event ' "$TMP/first.xml" || true)
[[ $lines == 1000 ]] || die "expected 1000 events, got $lines"
urls=()
for _ in $(seq "$RUNS"); do urls+=(-o /dev/null "$url"); done
web_total=$(curl -sS --max-time 600 -H 'User-Agent:' -w '%{time_total}\n' "${urls[@]}" | awk '{s += $1} END {printf "%.6f", s}')

# isql-fb: the statement the extension runs, with the values written in.
select="SELECT * FROM list_events WHERE (EVENT_TIMESTAMP BETWEEN '$FROM' AND '$TO') ROWS 1 TO 1001;"
connect="CONNECT '127.0.0.1:$DB' USER 'SYSDBA' PASSWORD '$FB_PASSWORD';"
{
  echo "$connect"
  for _ in $(seq "$RUNS"); do echo "$select"; done
} >"$TMP/selects.sql"
echo "$connect" >"$TMP/connect.sql"
timeout 300 isql-fb -q -i "$TMP/selects.sql" >/dev/null # warm the server's cache as the first request did
isql_run() {
  local start
  start=$(date +%s.%N)
  timeout 600 isql-fb -q -i "$1" >/dev/null
  echo "$(date +%s.%N) - $start" | bc
}
isql_rows=$(timeout 60 isql-fb -q -i <(echo "$connect"; echo "$select") | grep -c 'Pressure high' || true)
[[ $isql_rows == 1001 ]] || die "isql-fb gave $isql_rows rows"
isql_all=$(isql_run "$TMP/selects.sql")
isql_connect=$(isql_run "$TMP/connect.sql")

web_each=$(echo "scale=6; $web_total / $RUNS" | bc)
isql_each=$(echo "scale=6; ($isql_all - $isql_connect) / $RUNS" | bc)
echo "eventlist_bench: /eventlist of $lines events, $(stat -c %s "$TMP/first.xml") bytes: $web_each s per request"
echo "eventlist_bench: isql-fb, the same SELECT (1001 rows): $isql_each s per statement" \
  "($isql_all s for $RUNS less $isql_connect s to connect)"
echo "eventlist_bench: ratio $(echo "scale=2; $web_each / $isql_each" | bc) (goal: at most 1.5)"
