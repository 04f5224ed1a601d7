#!/usr/bin/env bash
# The install lines of docs/deployment.md, run as written into a scratch $ROOT from a tree that looks like
# the clone after a build; then webhost runs as quintrel and the upload service as uploadom from that
# layout, without systemd, and a user logs in and a file is uploaded. The units' own install lines must be
# the document's.
#   deploy_layout_test.sh <source folder> <build folder>
# Needs root (users, owners); exit code 77 (skipped) without root or one of the tools it runs.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }
for tool in setpriv sshpass scp ssh-keygen curl useradd flock python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: skipped"; exit 77; }
done

# The users are the system's: runs of the default and asan builds take turns.
exec 9>/run/lock/quintrel-deploy-layout-test.lock
timeout 600 flock 9

scratch=$(mktemp -d /tmp/qx-deploy-XXXXXX)
chmod 0755 "$scratch"
ROOT=$scratch/root
export ROOT
made_users=()
pids=()
cleanup() {
  local pid user
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
  for user in "${made_users[@]}"; do userdel "$user" 2>/dev/null || true; done
}
trap cleanup EXIT

# The lines of the document's install section, and the units' install lines.
section=$(sed -n '/^### Installing$/,/^\*\*webhost\*\* may write only/p' "$src/docs/deployment.md")
mapfile -t lines < <(printf '%s\n' "$section" | sed -n 's/^    //p')
[ "${#lines[@]}" -gt 20 ] || { echo "FAIL: no install lines found in docs/deployment.md"; exit 1; }
for unit in "$src/deploy/webhost.service" "$src/uploadsrv/UploadOMServer.service"; do
  unit_lines=$(sed -n '/^# Install/,/^# Check it once installed/p' "$unit" | sed -n 's/^#   //p')
  [ -n "$unit_lines" ] || { echo "FAIL: $unit has no install lines"; exit 1; }
  while IFS= read -r line; do
    printf '%s\n' "${lines[@]}" | grep -qxF -- "$line" || {
      echo "FAIL: $(basename "$unit") installs with a line the document lacks: $line"
      exit 1
    }
  done <<<"$unit_lines"
done

# The clone as the lines expect it: its folders, and this build as build/default.
clone=$scratch/clone
mkdir -p "$clone/build"
for folder in deploy demo uploadsrv docs; do ln -s "$src/$folder" "$clone/$folder"; done
ln -s "$build" "$clone/build/default"

password='pw of the operator'
script=$scratch/install.sh
echo 'set -euo pipefail' >"$script"
run=0 systemd=0 existing=0
for line in "${lines[@]}"; do
  case $line in
    systemctl* | journalctl* | systemd-analyze*) systemd=$((systemd + 1)); continue ;;
    useradd*)
      user=${line##* }
      if id "$user" >/dev/null 2>&1; then existing=$((existing + 1)); continue; fi
      made_users+=("$user")
      ;;
  esac
  printf '%s\n' "$line" >>"$script"
  run=$((run + 1))
done
echo "install lines: ${#lines[@]}, run as written: $run, need systemd: $systemd, users already there: $existing"
if ! (cd "$clone" && bash "$script" <<<"$password") >"$scratch/install.log" 2>&1; then
  echo "FAIL: the install lines failed:"
  cat "$scratch/install.log"
  exit 1
fi

# What the operator sets by hand: the layout's own root, free ports, the upload password.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
q=$ROOT/opt/quintrel
u=$ROOT/opt/uploadom
sed -i "s#/opt/#$ROOT/opt/#g; s#^Port=8080\$#Port=0\nPortFile=$q/ext/webhost.port#" "$q/etc/webhost.ini"
sed -i "s#/opt/#$ROOT/opt/#g" "$q/ext/Quintrel.ini"
upload_port=$(free_port)
sed -i "s#^bind=.*#bind=127.0.0.1#; s#^port=.*#port=$upload_port#; s#^password=.*#password=$password#" \
  "$u/uploadomserver.ini"

# The owners and modes the units rely on.
failed=0
expect_mode() {
  local got
  got=$(stat -c '%U:%G %a' "$1")
  [ "$got" = "$2" ] || { echo "FAIL: $1 is $got, not $2"; failed=1; }
}
expect_mode "$q/ext" "root:quintrel 1770"
expect_mode "$q/ext/Quintrel.ini" "quintrel:quintrel 640"
expect_mode "$q/ext/Quintrel.secrets" "quintrel:quintrel 600"
expect_mode "$q/etc/webhost.ini" "root:quintrel 640"
expect_mode "$q/project/Warden/Users.txt" "root:quintrel 640"
expect_mode "$u/uploadomserver.ini" "uploadom:uploadom 600"
expect_mode "$u/key/host_key.dist" "root:uploadom 640"

# webhost as its unit runs it: its user, its folder, its umask.
(cd "$q" && umask 0027 && exec setpriv --reuid=quintrel --regid=quintrel --init-groups \
  "$q/bin/webhost" "$q/etc/webhost.ini") >"$scratch/webhost.log" 2>&1 &
pids+=($!)
(cd "$u" && umask 0022 && exec setpriv --reuid=uploadom --regid=uploadom --init-groups \
  "$u/UploadOMServer" run --home "$u") >"$scratch/upload.log" 2>&1 &
pids+=($!)

for _ in $(seq 300); do [ -s "$q/ext/webhost.port" ] && break; sleep 0.1; done
[ -s "$q/ext/webhost.port" ] || { echo "FAIL: webhost did not start:"; cat "$scratch/webhost.log"; exit 1; }
base="http://127.0.0.1:$(cat "$q/ext/webhost.port")/scada"
answer=$(curl -sS --max-time 30 -G "$base/Quintrel.dll/auth" -d COM=AUTH -d USER=operator \
  --data-urlencode "PASS=$password" -d IPVAR=)
case $answer in
  *'<auth status="0" msg="OK"'*) echo "log-in: accepted" ;;
  *) echo "FAIL: log-in answered: $answer"; cat "$scratch/webhost.log" "$q/ext/Quintrel.log"; failed=1 ;;
esac
status=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' "$base/index.html")
[ "$status" = 200 ] || { echo "FAIL: the site answered $status"; failed=1; }

for _ in $(seq 300); do timeout 1 bash -c "</dev/tcp/127.0.0.1/$upload_port" 2>/dev/null && break; sleep 0.1; done
mkdir -p "$scratch/upload/batch"
echo "uploaded through the installed service" >"$scratch/upload/batch/values.txt"
if ! timeout -k 5 60 sshpass -p "$password" scp -O -r -F /dev/null -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=ERROR -P "$upload_port" \
  "$scratch/upload/batch" root@127.0.0.1:/ >"$scratch/scp.log" 2>&1; then
  echo "FAIL: the upload failed:"
  cat "$scratch/scp.log" "$scratch/upload.log"
  failed=1
elif ! cmp -s "$scratch/upload/batch/values.txt" "$ROOT/opt/host/batch/values.txt"; then
  echo "FAIL: the uploaded file is not under the upload root"
  ls -lR "$ROOT/opt/host"
  failed=1
else
  echo "upload: $(stat -c '%U %n' "$ROOT/opt/host/batch/values.txt")"
fi
exit $failed
