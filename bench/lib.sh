# Shared pieces of the benchmark scripts that drive webhost with the extension over loopback. Sourced; the
# caller defines die().

# urlencode TEXT: TEXT with every byte outside the unreserved set as %XX.
urlencode() {
  local s=$1 out='' c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# write_webhost_ini DATA: DATA/webhost.ini for a laid-out site (site/scada, ext/Quintrel.dll), any free
# port, written to DATA/webhost.port.
write_webhost_ini() {
  local data=$1
  cat >"$data/webhost.ini" <<INI
[server]
Listen=127.0.0.1
Port=0
PortFile=$data/webhost.port

[sites]
/scada/=$data/site/scada

[extensions]
/scada/Quintrel.dll/=$data/ext/Quintrel.dll
INI
}

# wait_webhost DATA PID LOG: waits up to 10 s for DATA/webhost.port; sets BASE (the extension's mount).
wait_webhost() {
  local data=$1 pid=$2 log=$3
  for _ in $(seq 100); do
    [[ -s $data/webhost.port ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; die "webhost did not start"; }
    sleep 0.1
  done
  [[ -s $data/webhost.port ]] || die "webhost wrote no port file"
  BASE="http://127.0.0.1:$(<"$data/webhost.port")/scada/Quintrel.dll"
}

# bench_login USER PASSWORD: sets SESSID (URL-encoded). A session belongs to the User-Agent it logged in
# with; wrk and libcurl send none, so neither does the log-in.
bench_login() {
  local answer sessid
  answer=$(curl -sS --max-time 30 -H 'User-Agent:' "$BASE/auth?COM=AUTH&USER=$(urlencode "$1")&PASS=$(urlencode "$2")")
  sessid=$(sed -n 's/.*newsessid="\([^"]*\)".*/\1/p' <<<"$answer")
  [[ -n $sessid ]] || die "log-in failed: $answer"
  SESSID=$(urlencode "$sessid")
}
