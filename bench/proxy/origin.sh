# shellcheck shell=bash
# What bench/proxy/h2load.sh and bench/proxy/callgrind.sh share, sourced after
# they set root, the ports (H2_ORIGIN_PORT, H1_ORIGIN_PORT, AGENT_PORT),
# ORIGIN_WORKERS, KEEP_RUNDIR and RUN_PREFIX: it installs the packages, builds
# the benchmark tree, makes the run directory ($run) with a throwaway CA, and
# starts nginx (h2c by prior knowledge on H2_ORIGIN_PORT, HTTP/1.1 on
# H1_ORIGIN_PORT; /small answers 100 bytes, /echo the Authorization header).
# Every process recorded in `started` is stopped by pid at exit.

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "fatal: $*"; exit 1; }

bash "$root/bench/proxy/install-bench-deps.sh"
# VELDER_BENCH_BIN: the benchmark programs of another build (an older commit
# to compare with); this tree's are built otherwise.
if [ -n "${VELDER_BENCH_BIN:-}" ]; then
  bin=$VELDER_BENCH_BIN
else
  bash "$root/scripts/build.sh" bench velder_bench_agent bench_control_plane >&2
  bin="$root/build/bench/bench/proxy"
fi

# ---- every long-running child is recorded by pid and stopped by pid at exit.
started=()
run=""
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do stop_pid "${started[$i]}"; done
  # The fake control plane watches the agent's pid and removes its ready file
  # as it ends: wait for that, so that nothing is left running.
  if [ -n "$run" ]; then
    for _ in $(seq 1 50); do
      [ -e "$run/agent/control-plane.env" ] || break
      sleep 0.1
    done
    [ -e "$run/agent/control-plane.env" ] && log "warning: the fake control plane did not end (see $run/agent)"
    if [ "$KEEP_RUNDIR" = 1 ]; then log "run directory kept: $run"; else rm -rf "$run"; fi
  fi
}
trap cleanup EXIT
trap 'log interrupted; exit 130' INT TERM

port_free() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}
# wait_port PORT PID: until 127.0.0.1:PORT accepts; fails if PID ends first.
wait_port() {
  for _ in $(seq 1 300); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_injected: until /echo through the agent on $AGENT_PORT answers with
# the injected header (registration may still be under way when its port
# opens); ends the script when it never does.
wait_injected() {
  local reply=""
  for _ in $(seq 1 60); do
    reply=$(timeout 60 curl -s -x "http://127.0.0.1:$AGENT_PORT" "http://127.0.0.1:$H1_ORIGIN_PORT/echo" || true)
    [ "$reply" = "Bearer tok" ] && return 0
    sleep 1
  done
  die "/echo through the agent answered '$reply'"
}

# start_agent: one agent on $AGENT_PORT (bench/proxy/agent.sh, which becomes
# it, or VELDER_BENCH_WRAPPER's command) injecting the harness's header for
# the HTTP/1.1 origin; sets agent_pid. The caller waits for its port.
start_agent() {
  AGENT_PORT=$AGENT_PORT BENCH_AGENT_DIR=$run/agent VELDER_BENCH_BIN=$bin \
  BENCH_CA_CERT=$run/ca.crt BENCH_CA_KEY=$run/ca.key BENCH_CA_PEM=$run/ca.pem BENCH_ORIGIN_CA=$run/ca.crt \
  BENCH_ORIGIN_HTTP=127.0.0.1:$H1_ORIGIN_PORT BENCH_ORIGIN_TLS=127.0.0.1:1 \
  BENCH_INJECT_NAME=Authorization BENCH_INJECT_VALUE="Bearer tok" \
    "$root/bench/proxy/agent.sh" >"$run/agent/agent.out" 2>&1 </dev/null &
  agent_pid=$!
  started+=("$agent_pid")
}

for p in "$H2_ORIGIN_PORT" "$H1_ORIGIN_PORT" "$AGENT_PORT"; do
  port_free "$p" || die "127.0.0.1:$p is already in use"
done
run=$(mktemp -d "/tmp/${RUN_PREFIX:-proxybench}.XXXXXX")
mkdir -p "$run/origin" "$run/agent" "$run/raw"

# ---- a throwaway CA: the fake control plane signs with it; nothing here
# speaks TLS to an origin, so it also stands in as the origin's CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$run/ca.key" -out "$run/ca.crt" -subj "/CN=h2bench CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  >"$run/openssl.log" 2>&1 || die "CA generation failed: $(tail -3 "$run/openssl.log")"
cat "$run/ca.key" "$run/ca.crt" >"$run/ca.pem"

# ---- origin
body=$(printf 'x%.0s' $(seq 99))
cat >"$run/origin/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $ORIGIN_WORKERS;
pid $run/origin/nginx.pid;
error_log $run/origin/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $run/origin/body;
  proxy_temp_path $run/origin/proxy;
  fastcgi_temp_path $run/origin/fastcgi;
  uwsgi_temp_path $run/origin/uwsgi;
  scgi_temp_path $run/origin/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  http2_max_requests 1000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$H2_ORIGIN_PORT http2 backlog=4096;
    listen 127.0.0.1:$H1_ORIGIN_PORT backlog=4096;
    location = /small { return 200 "$body\n"; }
    location = /echo { return 200 "\$http_authorization"; }
    location / { return 404; }
  }
}
EOF
nginx -p "$run/origin" -e "$run/origin/error.log" -c "$run/origin/nginx.conf" >"$run/origin/nginx.out" 2>&1 </dev/null &
nginx_pid=$!
started+=("$nginx_pid")
if ! wait_port "$H2_ORIGIN_PORT" "$nginx_pid" || ! wait_port "$H1_ORIGIN_PORT" "$nginx_pid"; then
  die "nginx did not start: $(tail -3 "$run/origin/error.log" "$run/origin/nginx.out")"
fi
