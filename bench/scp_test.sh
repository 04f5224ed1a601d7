#!/usr/bin/env bash
# Upload throughput of the upload service against OpenSSH's own sshd: one 1 GiB random file sent with
# "scp -O" over loopback three times into each server, and the median time of each. The ratio is
# UploadOMServer throughput / sshd throughput (goal: at least 0.8).
#
# Builds nothing. Build the service first, then run from anywhere (as root, or with sudo for apt-get):
#   cmake --preset default && cmake --build --preset default
#   bash bench/scp_test.sh [BUILD_DIR]     # BUILD_DIR: default build/default in the source tree
#   cmake --build --preset default --target scp_bench    # the same through CMake
# Environment:
#   QX_BENCH_SIZE_MB   file size in MiB (default 1024)
#   QX_BENCH_RUNS      runs per server (default 3)
#   QX_BENCH_CIPHER    force one cipher on both (e.g. aes128-gcm@openssh.com); default: as negotiated
#   QX_KEEP_TMP=1      keep the temporary folder (configs, logs)
# sshd runs with a config of its own on a loopback port with key authentication; the service with its
# password (it has no other method). Both write into folders of the same file system.
set -euo pipefail

SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(cd "${1:-$SRC_DIR/build/default}" && pwd)
SERVICE=$BUILD_DIR/uploadsrv/UploadOMServer
SIZE_MB=${QX_BENCH_SIZE_MB:-1024}
RUNS=${QX_BENCH_RUNS:-3}
CIPHER=${QX_BENCH_CIPHER:-}

die() {
  echo "scp_test: $*" >&2
  exit 1
}
# shellcheck source=bench/lib.sh
source "$SRC_DIR/bench/lib.sh"

[[ -x $SERVICE ]] || die "no UploadOMServer at $SERVICE (build it first)"

SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
need_package() { # file-or-command package
  [[ -e $1 ]] || command -v "$1" >/dev/null 2>&1 && return 0
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "$2" >/dev/null ||
    { "${SUDO[@]}" apt-get update -qq >/dev/null && "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "$2" >/dev/null; } ||
    die "cannot install $2"
}
need_package /usr/sbin/sshd openssh-server
need_package scp openssh-client
need_package sshpass sshpass
need_package bc bc

TMP=$(mktemp -d /tmp/qxscpbench-XXXXXX)
chmod 755 "$TMP"
SSHD_PID=
SERVICE_PID=
BENCH_USER=$(id -un)
MADE_USER=
cleanup() {
  local pid
  for pid in $SSHD_PID $SERVICE_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $SSHD_PID $SERVICE_PID; do wait "$pid" 2>/dev/null || true; done
  [[ -n $MADE_USER ]] && userdel "$MADE_USER" 2>/dev/null || true
  if [[ -n ${QX_KEEP_TMP:-} ]]; then
    echo "scp_test: kept $TMP" >&2
  else
    rm -rf "$TMP"
  fi
}
trap cleanup EXIT

# Keys: one host key for both servers, one client key for sshd.
ssh-keygen -q -t ed25519 -N '' -f "$TMP/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$TMP/client_key"
cp "$TMP/client_key.pub" "$TMP/authorized_keys"

# sshd runs "scp -t" through the user's shell, and bash reads ~/.bashrc when sshd starts it, which
# may cost seconds on a developer's account. As root, sshd serves a throwaway user with /bin/sh.
mkdir -p "$TMP/sshd-dst"
if [[ $(id -u) -eq 0 ]]; then
  BENCH_USER=qxscpbench
  if ! id "$BENCH_USER" >/dev/null 2>&1; then
    useradd --system -p "*" --no-create-home --home-dir "$TMP" --shell /bin/sh "$BENCH_USER" || die "useradd failed"
    MADE_USER=$BENCH_USER
  fi
  chown "$BENCH_USER" "$TMP/sshd-dst"
fi
chmod 644 "$TMP/authorized_keys"

# sshd with a config of its own.
SSHD_PORT=$(free_port)
"${SUDO[@]}" mkdir -p /run/sshd
cat >"$TMP/sshd_config" <<CONF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $TMP/host_key
PidFile $TMP/sshd.pid
AuthorizedKeysFile $TMP/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin yes
AllowUsers $BENCH_USER
CONF
/usr/sbin/sshd -D -e -f "$TMP/sshd_config" 2>"$TMP/sshd.log" &
SSHD_PID=$!

# The service: home with its settings and key, upload root "host" beside it, files into "tmp".
SERVICE_PORT=$(free_port)
mkdir -p "$TMP/upload/home/key" "$TMP/upload/host/tmp"
cp "$TMP/host_key" "$TMP/upload/home/key/host_key.dist"
cat >"$TMP/upload/home/uploadomserver.ini" <<CONF
[sshserver]
bind=127.0.0.1
port=$SERVICE_PORT
user=bench
password=bench-pass
[sets]
dsakey=
rsakey=
CONF
chmod 600 "$TMP/upload/home/uploadomserver.ini"
"$SERVICE" run --home "$TMP/upload/home" &
SERVICE_PID=$!

wait_port() { # port
  local i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  die "nothing listens on port $1"
}
wait_port "$SSHD_PORT"
wait_port "$SERVICE_PORT"

echo "scp_test: making a ${SIZE_MB} MiB random file" >&2
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$TMP/payload.bin"

COMMON=(-O -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
[[ -n $CIPHER ]] && COMMON+=(-c "$CIPHER")
to_sshd() {
  scp "${COMMON[@]}" -o PasswordAuthentication=no -o IdentitiesOnly=yes -i "$TMP/client_key" \
    -P "$SSHD_PORT" "$TMP/payload.bin" "$BENCH_USER@127.0.0.1:$TMP/sshd-dst/"
}
to_service() {
  sshpass -p bench-pass scp "${COMMON[@]}" -o PubkeyAuthentication=no -P "$SERVICE_PORT" \
    "$TMP/payload.bin" "bench@127.0.0.1:/x/"
}
seconds() { # command...; prints the seconds it took
  local start end
  start=$(date +%s.%N)
  "$@" || die "$1 failed"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

sshd_times=()
service_times=()
for run in $(seq 1 "$RUNS"); do
  sync
  t=$(seconds to_sshd)
  sshd_times+=("$t")
  rm -f "$TMP/sshd-dst/payload.bin"
  sync
  t=$(seconds to_service)
  service_times+=("$t")
  if [[ $run -eq 1 ]]; then
    cmp -s "$TMP/payload.bin" "$TMP/upload/host/tmp/payload.bin" || die "the service's copy differs"
  fi
  rm -f "$TMP/upload/host/tmp/payload.bin"
  printf 'scp_test: run %d: sshd %.2f s, UploadOMServer %.2f s\n' "$run" "${sshd_times[-1]}" "${service_times[-1]}" >&2
done

sshd_median=$(median "${sshd_times[@]}")
service_median=$(median "${service_times[@]}")
mib=$SIZE_MB
printf 'sshd:           median %.2f s  %.0f MiB/s\n' "$sshd_median" "$(echo "$mib / $sshd_median" | bc -l)"
printf 'UploadOMServer: median %.2f s  %.0f MiB/s\n' "$service_median" "$(echo "$mib / $service_median" | bc -l)"
printf 'ratio UploadOMServer/sshd throughput: %.2f (goal >= 0.8)\n' "$(echo "$sshd_median / $service_median" | bc -l)"
