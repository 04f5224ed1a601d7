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
# Every load client connects from 127.0.0.1.
MaxConnectionsPerClient=4096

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

# start_nginx ROOT PATH TYPES: nginx serving ROOT on a free loopback port, everything under $TMP/nginx, with
# TYPES as its types block (e.g. "text/xml xml;"); waits until PATH answers. Sets NGINX_PID and NGINX_URL.
start_nginx() {
  local root=$1 path=$2 types=$3 port
  mkdir -p "$TMP/nginx/logs"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    cat >"$TMP/nginx/nginx.conf" <<CONF
$([[ $(id -u) == 0 ]] && echo "user root;")
worker_processes auto;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { $types }
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
    nginx -e "$TMP/nginx/logs/error.log" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
    NGINX_PID=$!
    for _ in $(seq 50); do
      if curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$port$path"; then
        NGINX_URL="http://127.0.0.1:$port$path"
        return 0
      fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  done
  cat "$TMP/nginx/logs/error.log" >&2
  die "nginx did not start"
}

# stop_pid "PID ...": ends each given process and waits for it; an empty list does nothing.
stop_pid() {
  local pid
  for pid in $1; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# run_child OUTPUT COMMAND...: runs COMMAND into OUTPUT in the background and waits for it, so that Ctrl-C or
# SIGTERM reaches the caller's trap at once; CHILD_PID names it meanwhile for that trap.
CHILD_PID=
run_child() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  CHILD_PID=$!
  local rc=0
  wait "$CHILD_PID" || rc=$?
  CHILD_PID=
  return $rc
}

# need_package COMMAND PACKAGE: installs PACKAGE from Debian's archive unless COMMAND is there already.
need_package() {
  command -v "$1" >/dev/null 2>&1 && return 0
  dpkg -s "$2" >/dev/null 2>&1 || apt-get install -y "$2" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y "$2" >/dev/null; } || die "cannot install $2"
  command -v "$1" >/dev/null 2>&1 || die "no $1 after installing $2"
}

# free_port: a loopback TCP port that nothing listens on.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free port"
}
