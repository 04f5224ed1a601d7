#!/usr/bin/env bash
# scripts/firebird.sh as the test command uses it: a server started for a run is stopped when the run's
# shell ends, whether the run passed or failed, and its folder removed; a server that was already running
# is left alone. Each
# case uses a root and loopback address of its own, never the shared server.
# Usage: firebird_script_test.sh <source dir>. Exit 77 (skipped) without a Firebird server.
set -euo pipefail
src=$1
[ -x /usr/sbin/firebird ] && command -v isql-fb >/dev/null || exit 77
scratch=$(mktemp -d /tmp/qx-fbscript.XXXXXX)
# shellcheck source=scripts/firebird.sh
source "$src/scripts/firebird.sh"
# Whatever a case left running is stopped as a run stops its own (SIGTERM, SIGKILL after 10 s).
cleanup() {
  for root in "$scratch"/*/; do QX_FB_STARTED=${root%/} stop_started_firebird 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

listens() { timeout 2 bash -c "</dev/tcp/$1/3050" 2>/dev/null; }
address=
for i in $(seq 10 250); do
  if ! listens "127.0.3.$i"; then address=127.0.3.$i && break; fi
done
[ -n "$address" ] || { echo "no free loopback address for port 3050"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }

# A run in its own shell: starts (or reuses) the server, prints the server's pid, ends with the given code.
run() {
  local root=$1 code=$2
  QX_FB_ROOT=$root QX_FB_ADDRESS=$address bash -c '
    set -euo pipefail
    source "$1/scripts/firebird.sh"
    firebird_for_this_run >&2
    cat "$QX_FB_ROOT/pid"
    exit "$2"' run "$src" "$code"
}

for code in 0 3; do
  root=$scratch/run-$code
  pid=$(run "$root" "$code") && rc=0 || rc=$?
  [ "$rc" = "$code" ] || fail "a run ending with $code ended with $rc"
  [ -n "$pid" ] || fail "no server pid"
  kill -0 "$pid" 2>/dev/null && fail "the server a run ($code) started still runs"
  listens "$address" && fail "$address:3050 still listens after a run ($code)"
  [ -e "$root" ] && fail "the folder of the server a run ($code) started is left: $(ls -A "$root" | tr '\n' ' ')"
done

# Started outside any run (as by a shell that sources the script and calls start_firebird only).
root=$scratch/already
QX_FB_ROOT=$root QX_FB_ADDRESS=$address bash -c 'source "$1/scripts/firebird.sh"; start_firebird' run "$src" >&2
pid=$(cat "$root/pid")
reused=$(run "$root" 0)
[ "$reused" = "$pid" ] || fail "the run started a server of its own ($reused, not $pid)"
kill -0 "$pid" 2>/dev/null || fail "the run stopped a server it had found running"
listens "$address" || fail "the server found running no longer listens"
echo "ok"
