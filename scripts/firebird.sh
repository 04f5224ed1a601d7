# Sourced by scripts/test and the benchmarks.
# A Firebird server on 127.0.0.1:3050 for the events-database tests: a private configuration, security
# database and SYSDBA password under /tmp/qx-firebird, reused while it runs. The tests get its address and
# password through QX_FB_HOST and QX_FB_PASSWORD (without them they skip what needs it).
start_firebird() {
  local root=/tmp/qx-firebird lib=/usr/lib/x86_64-linux-gnu/firebird/3.0
  listens() { timeout 2 bash -c '</dev/tcp/127.0.0.1/3050' 2>/dev/null; }
  if [ -f "$root/pid" ] && kill -0 "$(cat "$root/pid")" 2>/dev/null && listens; then
    echo "firebird: reusing the server of $root"
  else
    if [ -f "$root/pid" ] && kill -0 "$(cat "$root/pid")" 2>/dev/null; then kill "$(cat "$root/pid")"; sleep 1; fi
    if listens; then echo "firebird: 127.0.0.1:3050 is taken by another process" >&2; return 1; fi
    rm -rf "$root"
    mkdir -p "$root/lock"
    for f in plugins firebird.msg lib UDF plugins.conf fbtrace.conf; do ln -s "$lib/$f" "$root/$f"; done
    # The character sets' module is refused through a link: a copy of its own.
    mkdir "$root/intl" && cp -L "$lib/intl/libfbintl.so" "$lib/intl/fbintl.conf" "$root/intl/"
    printf 'RemoteServicePort = 3050\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %s\nUdfAccess = None\n' \
      "$root/security3.fdb" >"$root/firebird.conf"
    printf 'security.db = %s\n' "$root/security3.fdb" >"$root/databases.conf"
    openssl rand -hex 12 >"$root/password"
    printf "CREATE DATABASE '%s';\nCREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" \
      "$root/security3.fdb" "$(cat "$root/password")" >"$root/init.sql"
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock timeout 60 isql-fb -q -b -user SYSDBA -i "$root/init.sql"
    # Never outlives a day, should nothing stop it.
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock setsid timeout 1d /usr/sbin/firebird </dev/null >"$root/server.out" 2>&1 &
    echo $! >"$root/pid"
    timeout 30 bash -c "until timeout 1 bash -c '</dev/tcp/127.0.0.1/3050' 2>/dev/null; do sleep 0.2; done"
    echo "firebird: started on 127.0.0.1:3050"
  fi
  export QX_FB_HOST=127.0.0.1
  QX_FB_PASSWORD=$(cat "$root/password")
  export QX_FB_PASSWORD
}
