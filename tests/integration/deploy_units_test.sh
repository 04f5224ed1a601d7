#!/usr/bin/env bash
# The deployment's systemd units, checked offline: systemd-analyze verify must pass each without a word
# (unknown keys and bad values are only warned about, with exit code 0), and the offline security review
# must rate each exposed at most 2.5 of 10, so that a hardening line lost in an edit shows.
#   deploy_units_test.sh <webhost> <UploadOMServer> <source folder>
# Exit code 77 (skipped) without systemd-analyze.
set -euo pipefail
webhost=$1
upload=$2
root=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: skipped"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# verify insists that ExecStart's program exists; the units name the installed paths, the built programs
# stand in for them.
render() {
  local unit=$1 installed=$2 built=$3
  local out="$scratch/$(basename "$unit")"
  grep -q "^ExecStart=$installed " "$unit" || { echo "$unit: ExecStart does not run $installed"; exit 1; }
  sed "s#^ExecStart=$installed #ExecStart=$built #" "$unit" >"$out"
  echo "$out"
}

failed=0
check() {
  local unit=$1 output
  if ! output=$(timeout 60 systemd-analyze verify "$unit" 2>&1) || [ -n "$output" ]; then
    echo "FAIL verify $(basename "$unit"):"
    echo "$output"
    failed=1
  fi
  if ! output=$(timeout 60 systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1); then
    echo "FAIL security $(basename "$unit"):"
    echo "$output" | grep -E '✗|Overall' || echo "$output"
    failed=1
  else
    echo "$(basename "$unit"): $(echo "$output" | grep 'Overall' | sed 's/^→ //')"
  fi
}

# The offline review gives no weight to an IPC namespace of its own, so it is asked for by name: without
# it /dev/shm and System V IPC are the host's, writable from inside the service.
for unit in "$root/deploy/webhost.service" "$root/uploadsrv/UploadOMServer.service"; do
  grep -qx 'PrivateIPC=yes' "$unit" || { echo "FAIL $(basename "$unit"): no PrivateIPC=yes"; failed=1; }
done
check "$(render "$root/deploy/webhost.service" /opt/quintrel/bin/webhost "$webhost")"
check "$(render "$root/uploadsrv/UploadOMServer.service" /opt/uploadom/UploadOMServer "$upload")"
exit $failed
