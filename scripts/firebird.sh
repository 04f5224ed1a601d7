# Sourced by scripts/test and the benchmarks.
# A Firebird server on 127.0.0.1:3050 for the events-database tests: a private configuration, security
# database and SYSDBA password under /tmp/qx-firebird, reused while it runs. The tests get its address and
# password through QX_FB_HOST and QX_FB_PASSWORD (without them they skip what needs it). QX_FB_ROOT and
# QX_FB_ADDRESS put a server elsewhere (the port is always 3050, the one the extension connects to).
start_firebird() {
  local root=${QX_FB_ROOT:-/tmp/qx-firebird} address=${QX_FB_ADDRESS:-127.0.0.1}
  local lib=/usr/lib/x86_64-linux-gnu/firebird/3.0
  listens() { timeout 2 bash -c "</dev/tcp/$address/3050" 2>/dev/null; }
  if [ -f "$root/pid" ] && kill -0 "$(cat "$root/pid")" 2>/dev/null && listens; then
    echo "firebird: reusing the server of $root"
  else
    if [ -f "$root/pid" ] && kill -0 "$(cat "$root/pid")" 2>/dev/null; then kill "$(cat "$root/pid")"; sleep 1; fi
    if listens; then echo "firebird: $address:3050 is taken by another process" >&2; return 1; fi
    rm -rf "$root"
    (umask 077 && mkdir -p "$root/lock")
    for f in plugins firebird.msg lib UDF plugins.conf fbtrace.conf; do ln -s "$lib/$f" "$root/$f"; done
    # The character sets' module is refused through a link: a copy of its own.
    mkdir "$root/intl" && cp -L "$lib/intl/libfbintl.so" "$lib/intl/fbintl.conf" "$root/intl/"
    printf 'RemoteServicePort = 3050\nRemoteBindAddress = %s\nSecurityDatabase = %s\nUdfAccess = None\n' \
      "$address" "$root/security3.fdb" >"$root/firebird.conf"
    printf 'security.db = %s\n' "$root/security3.fdb" >"$root/databases.conf"
    openssl rand -hex 12 >"$root/password"
    printf "CREATE DATABASE '%s';\nCREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" \
      "$root/security3.fdb" "$(cat "$root/password")" >"$root/init.sql"
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock timeout 60 isql-fb -q -b -user SYSDBA -i "$root/init.sql"
    # Never outlives a day, should nothing stop it.
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock setsid timeout 1d /usr/sbin/firebird </dev/null >"$root/server.out" 2>&1 &
    echo $! >"$root/pid"
    QX_FB_STARTED=$root
    timeout 30 bash -c "until timeout 1 bash -c '</dev/tcp/$address/3050' 2>/dev/null; do sleep 0.2; done"
    echo "firebird: started on $address:3050"
  fi
  export QX_FB_HOST=$address
  QX_FB_PASSWORD=$(cat "$root/password")
  export QX_FB_PASSWORD
}

# Stops the server start_firebird started in this shell, if it did, and removes its folder; one it found
# running is left alone.
stop_started_firebird() {
  [ -n "${QX_FB_STARTED:-}" ] || return 0
  local root=$QX_FB_STARTED pid server
  QX_FB_STARTED=
  pid=$(cat "$root/pid" 2>/dev/null) || return 0
  server=$(ps -o pid= --ppid "$pid" 2>/dev/null | tr -d ' ') || true
  # timeout(1) passes the signal on to the server. A server that has not ended after 10 s is killed. Both
  # are children of this shell and are reaped here, so a zombie does not look alive.
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    case "$(ps -o stat= -p "$pid" 2>/dev/null)" in "" | Z*) break ;; esac
    sleep 0.2
  done
  case "$(ps -o stat= -p "$pid" 2>/dev/null)" in
    "" | Z*) ;;
    *) kill -KILL ${server:+"$server"} "$pid" 2>/dev/null || true ;;
  esac
  wait "$pid" 2>/dev/null || true
  # The folder holds the password and lived only for this server.
  rm -rf "$root"
  echo "firebird: stopped the server of $root and removed its folder" >&2
}

# For a command that needs the server only while it runs: started (or reused) now, stopped at the
# shell's exit, passed or failed, if it was started here.
firebird_for_this_run() {
  start_firebird || return 1
  trap stop_started_firebird EXIT
}
