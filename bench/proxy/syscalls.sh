#!/usr/bin/env bash
# System calls and context switches per proxied request, the agent beside
# nginx as a proxy, in one command (Debian 12, as root; about a minute):
#
#   bench/proxy/syscalls.sh
#   DURATION=8 SCENARIOS=a KEEP_RUNDIR=1 bench/proxy/syscalls.sh
#   RECORD=/tmp/prof SCENARIOS=a bench/proxy/syscalls.sh   # and a profile of each
#   FLOOR=1 SCENARIOS=a bench/proxy/syscalls.sh   # and bench/proxy/asio_floor.cpp
#
# It installs what it needs, builds the benchmark tree as run.sh does and
# starts, in a temporary directory, nginx as the origin (bench/proxy/origin.sh),
# one agent (bench/proxy/agent.sh) and nginx as an injecting proxy with kept-
# alive upstream connections (as the side-by-side harness's nginx-proxy
# target). For each scenario (a: wrk -t2 -c50, b: wrk -t1 -c1, both plain
# HTTP through the proxy as the harness sends it) and each proxy, after an
# unmeasured warm-up and a run that takes the user and system CPU time,
# `perf stat` counts the proxy's system calls by kind
# (all of its threads or worker processes) and its context switches while
# wrk runs; the counts are divided by the requests wrk completed. The counts
# do not depend on the machine's load the way times do, though a busy
# machine batches fewer events per epoll_wait.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
SCENARIOS=${SCENARIOS:-"a b"}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-2}
# Clear of the other benchmark scripts' ports.
H2_ORIGIN_PORT=${H2_ORIGIN_PORT:-8097}
H1_ORIGIN_PORT=${H1_ORIGIN_PORT:-8098}
AGENT_PORT=${AGENT_PORT:-3124}
NGINX_PROXY_PORT=${NGINX_PROXY_PORT:-3125}
# 1: a third column, the least hop on the agent's own stack (asio_floor:
# Asio coroutines, a context per worker thread, no filters, no events).
FLOOR=${FLOOR:-0}
FLOOR_PORT=${FLOOR_PORT:-3126}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}
# A directory: also profile each proxy under the same load (perf record -g),
# one file per proxy and scenario, for perf report.
RECORD=${RECORD:-}
RUN_PREFIX=scbench
# The kinds counted one by one; every other kind is summed as "other".
KINDS=${KINDS:-"recvfrom recvmsg read readv sendto sendmsg write writev poll ppoll epoll_wait epoll_pwait epoll_ctl ioctl setsockopt getsockopt timerfd_settime futex accept4 close mmap munmap madvise"}
# shellcheck source=bench/proxy/origin.sh
. "$root/bench/proxy/origin.sh"
port_free "$NGINX_PROXY_PORT" || die "127.0.0.1:$NGINX_PROXY_PORT is already in use"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

[ -z "$RECORD" ] || mkdir -p "$RECORD"
h1_origin=127.0.0.1:$H1_ORIGIN_PORT
start_agent
wait_port "$AGENT_PORT" "$agent_pid" || die "the agent did not start: $(tail -c 600 "$run/agent/agent.out")"

mkdir -p "$run/nginx-proxy/tmp"
cat >"$run/nginx-proxy/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $run/nginx-proxy/nginx.pid;
error_log $run/nginx-proxy/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $run/nginx-proxy/tmp/body;
  proxy_temp_path $run/nginx-proxy/tmp/proxy;
  fastcgi_temp_path $run/nginx-proxy/tmp/fastcgi;
  uwsgi_temp_path $run/nginx-proxy/tmp/uwsgi;
  scgi_temp_path $run/nginx-proxy/tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  upstream origin { server $h1_origin; keepalive 256; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$NGINX_PROXY_PORT backlog=4096;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header Authorization "Bearer tok";
      proxy_buffering off;
    }
  }
}
EOF
nginx -p "$run/nginx-proxy" -e "$run/nginx-proxy/error.log" -c "$run/nginx-proxy/nginx.conf" \
  >"$run/nginx-proxy/nginx.out" 2>&1 </dev/null &
proxy_pid=$!
started+=("$proxy_pid")
wait_port "$NGINX_PROXY_PORT" "$proxy_pid" || die "nginx as a proxy did not start"

targets="nginx-proxy agent"
if [ "$FLOOR" = 1 ]; then
  port_free "$FLOOR_PORT" || die "127.0.0.1:$FLOOR_PORT is already in use"
  [ -n "${VELDER_BENCH_BIN:-}" ] || bash "$root/scripts/build.sh" bench asio_floor >&2
  "$bin/asio_floor" "$FLOOR_PORT" 127.0.0.1 "$H1_ORIGIN_PORT" >"$run/asio-floor.out" 2>&1 </dev/null &
  floor_pid=$!
  started+=("$floor_pid")
  wait_port "$FLOOR_PORT" "$floor_pid" || die "asio_floor did not start"
  targets+=" asio-floor"
fi

wait_injected
log "origin pid $nginx_pid (:$H1_ORIGIN_PORT), agent pid $agent_pid (:$AGENT_PORT), nginx-proxy pid $proxy_pid (:$NGINX_PROXY_PORT); load $(cut -d' ' -f1-3 /proc/loadavg)"

# The pids perf attaches to: nginx's workers, or the agent (all its threads).
pids_of() {
  case "$1" in
    agent) echo "$agent_pid" ;;
    asio-floor) echo "$floor_pid" ;;
    *) pgrep -d, -P "$proxy_pid" ;;
  esac
}
port_of() {
  case "$1" in
    agent) echo "$AGENT_PORT" ;;
    asio-floor) echo "$FLOOR_PORT" ;;
    *) echo "$NGINX_PROXY_PORT" ;;
  esac
}

events="raw_syscalls:sys_enter,context-switches,page-faults"
for k in $KINDS; do
  [ -d "/sys/kernel/tracing/events/syscalls/sys_enter_$k" ] || [ -d "/sys/kernel/debug/tracing/events/syscalls/sys_enter_$k" ] &&
    events+=",syscalls:sys_enter_$k"
done

measure() { # TARGET SCENARIO
  local target=$1 scenario=$2 t c url
  case "$scenario" in
    a) t=2 c=50 ;;
    b) t=1 c=1 ;;
    *) die "unknown scenario $scenario" ;;
  esac
  url=http://127.0.0.1:$(port_of "$target")/
  local wrk_args=(-t"$t" -c"$c" --timeout 5s -s "$run/absolute.lua" "$url")
  [ "$WARMUP" -gt 0 ] && wrk -d"${WARMUP}s" "${wrk_args[@]}" >/dev/null 2>&1
  # User and system CPU, from a run without tracing (which weighs on both).
  cpu_times "$target" >"$run/raw/$target-$scenario.cpu"
  wrk -d"${DURATION}s" "${wrk_args[@]}" >"$run/raw/$target-$scenario.cpu-wrk" 2>&1
  cpu_times "$target" >>"$run/raw/$target-$scenario.cpu"
  perf stat -x, -e "$events" -p "$(pids_of "$target")" -o "$run/raw/$target-$scenario.perf" -- \
    wrk -d"${DURATION}s" "${wrk_args[@]}" >"$run/raw/$target-$scenario.wrk" 2>&1
  if [ -n "$RECORD" ]; then
    perf record -q -F 1999 -g -p "$(pids_of "$target")" -o "$RECORD/$target-$scenario.data" -- \
      wrk -d"${DURATION}s" "${wrk_args[@]}" >/dev/null 2>&1
  fi
}

# User and system CPU seconds of the proxy's processes, one line "user system".
cpu_times() {
  local tick pid user=0 sys=0 fields
  tick=$(getconf CLK_TCK)
  for pid in $(pids_of "$1" | tr , ' '); do
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $fields
    user=$((user + ${12})) sys=$((sys + ${13}))
  done
  awk -v u="$user" -v s="$sys" -v t="$tick" 'BEGIN { printf "%.3f %.3f\n", u / t, s / t }'
}

# Absolute-form targets with the origin's Host, as the harness sends them.
cat >"$run/absolute.lua" <<EOF
wrk.path = "http://$h1_origin/small"
wrk.headers["Host"] = "$h1_origin"
EOF

for s in $SCENARIOS; do
  for target in $targets; do
    log "$target, scenario $s: ${DURATION}s"
    measure "$target" "$s"
  done
done
log "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$run/raw" "$SCENARIOS" "$KINDS" "$targets" <<'EOF'
import os, re, sys
raw, scenarios, kinds, targets = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4].split()

def load(target, scenario):
    counts = {}
    for line in open(os.path.join(raw, f"{target}-{scenario}.perf")):
        f = line.strip().split(",")
        if len(f) < 3 or not f[0].replace(".", "").isdigit():
            continue
        name = f[2].replace("syscalls:sys_enter_", "")
        counts[name] = float(f[0])
    text = open(os.path.join(raw, f"{target}-{scenario}.wrk")).read()
    m = re.search(r"(\d+) requests in", text)
    n = int(m.group(1)) if m else 0
    # The CPU comes from a run of its own: scaled to this run's requests.
    before, after = [list(map(float, l.split())) for l in open(os.path.join(raw, f"{target}-{scenario}.cpu"))][:2]
    m = re.search(r"(\d+) requests in", open(os.path.join(raw, f"{target}-{scenario}.cpu-wrk")).read())
    if m and n:
        counts["user µs"] = (after[0] - before[0]) * 1e6 / int(m.group(1)) * n
        counts["system µs"] = (after[1] - before[1]) * 1e6 / int(m.group(1)) * n
    return counts, n

for s in scenarios:
    got = {t: load(t, s) for t in targets}
    rows = []
    for label, key in [("user CPU µs", "user µs"), ("system CPU µs", "system µs"),
                       ("system calls", "raw_syscalls:sys_enter"), ("context switches", "context-switches"), ("page faults", "page-faults")] + \
            [(k, k) for k in kinds] + [("other", None)]:
        cells = []
        for t in targets:
            counts, n = got[t]
            if not n:
                cells.append("-")
                continue
            if key is None:
                v = counts.get("raw_syscalls:sys_enter", 0) - sum(counts.get(k, 0) for k in kinds)
            else:
                v = counts.get(key, 0)
            cells.append(f"{v / n:.2f}")
        if key in kinds and all(c in ("0.00", "-") for c in cells):
            continue
        rows.append([label] + cells)
    print(f"scenario {s}: " + ", ".join(f"{t} {got[t][1]:,} requests" for t in targets))
    head = ["per request"] + targets
    w = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(c.ljust(x) for c, x in zip(r, w)) + " |"
    print(line(head))
    print("|" + "|".join("-" * (x + 2) for x in w) + "|")
    for r in rows:
        print(line(r))
    print()
EOF
