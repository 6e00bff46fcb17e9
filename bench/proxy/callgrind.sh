#!/usr/bin/env bash
# Instructions per proxied request, counted by callgrind: a figure that does
# not depend on the machine's load, for comparing two builds of the hot path
# (Debian 12, as root):
#
#   bench/proxy/callgrind.sh                 # HTTP/1.1, then HTTP/2
#   REQUESTS=4000 KEEP_RUNDIR=1 bench/proxy/callgrind.sh
#
# It starts nginx (as bench/proxy/h2load.sh does) and one agent under
# valgrind's callgrind, warms the agent up with WARMUP_REQUESTS requests,
# zeroes the counts, sends REQUESTS requests over CLIENTS connections
# (HTTP/1.1 absolute-form as the side-by-side harness sends it,
# then HTTP/2 with h2load, STREAMS streams each),
# and prints instructions per request for each, with the access events the
# fake control plane received meanwhile and in how many calls; the call
# graphs stay in the run directory with KEEP_RUNDIR=1 (callgrind_annotate
# reads them). The event path's cost is the difference to a run with every
# event refused (VELDER_BENCH_AGENT_ARGS="--max-events 0"); docs/benchmarks.md
# has the method.
#
#
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

REQUESTS=${REQUESTS:-2000}
WARMUP_REQUESTS=${WARMUP_REQUESTS:-500}
CLIENTS=${CLIENTS:-4}
STREAMS=${STREAMS:-4}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-1}
# Clear of the side-by-side harness's and h2load.sh's ports.
H2_ORIGIN_PORT=${H2_ORIGIN_PORT:-8093}
H1_ORIGIN_PORT=${H1_ORIGIN_PORT:-8094}
AGENT_PORT=${AGENT_PORT:-3121}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}
# Seconds between the last request and the dump: the reporter's sending of
# the window's events is counted with them.
REPORT_WAIT=${REPORT_WAIT:-5}
RUN_PREFIX=cgbench
# shellcheck source=bench/proxy/origin.sh
. "$root/bench/proxy/origin.sh"
command -v valgrind >/dev/null || apt-get install -y -q valgrind >&2

# ---- agent under callgrind: agent.sh becomes valgrind, whose pid is the agent's.
h1_origin=127.0.0.1:$H1_ORIGIN_PORT
VELDER_BENCH_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=$run/callgrind.out.%p --dump-instr=no --collect-atstart=yes" \
  start_agent
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$AGENT_PORT") 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || die "the agent did not start: $(tail -c 600 "$run/agent/agent.out")"
  sleep 0.1
done
log "nginx pid $nginx_pid (:$H1_ORIGIN_PORT), agent pid $agent_pid under callgrind (:$AGENT_PORT)"
wait_injected

# ---- count: zero, send, dump, per protocol
total_ir() { # the summary line of the newest dump
  local f
  f=$(ls -t "$run"/callgrind.out.* | head -1)
  awk '/^(summary|totals):/ {print $2; exit}' "$f"
}
# HTTP/1.1 goes as scenario a of the side-by-side harness sends it:
# absolute-form targets through the proxy with the origin's Host, over
# kept-alive connections; a small client sends exactly the count asked for.
cat >"$run/h1load.py" <<'PY'
import socket, sys, threading
port, origin, count, conns = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
request = f"GET http://{origin}/small HTTP/1.1\r\nHost: {origin}\r\nUser-Agent: callgrind-bench\r\n\r\n".encode()
ok = [0] * conns
def run(i, n):
    s = socket.create_connection(("127.0.0.1", port))
    buf = b""
    for _ in range(n):
        s.sendall(request)
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk: return
            buf += chunk
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length": length = int(value)
        while len(buf) < length:
            chunk = s.recv(65536)
            if not chunk: return
            buf += chunk
        buf = buf[length:]
        if head.split(b" ")[1] == b"200": ok[i] += 1
threads = [threading.Thread(target=run, args=(i, count // conns + (i < count % conns))) for i in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{sum(ok)} succeeded of {count}")
PY
h1_load() { # COUNT OUTPUT
  timeout 1200 python3 "$run/h1load.py" "$AGENT_PORT" "$h1_origin" "$1" "$CLIENTS" >"$2" 2>&1 || true
}
h2_load() { # COUNT OUTPUT
  timeout 1200 h2load -n "$1" -c "$CLIENTS" -m "$STREAMS" --connect-to="127.0.0.1:$AGENT_PORT" \
    "http://$h1_origin/small" >"$2" 2>&1 || true
}
stat_of() { # NAME: a figure of the fake control plane's counts (written every 200 ms)
  sed -n "s/^$1=//p" "$run/agent/control-plane.stats" 2>/dev/null || echo 0
}
answered() { # OUTPUT: the requests answered
  sed -n -e 's/^\([0-9]*\) succeeded of .*/\1/p' -e 's/.* \([0-9]*\) succeeded.*/\1/p' "$1" | head -1
}
measure() { # NAME LOAD-FUNCTION
  local name=$1 load=$2
  "$load" "$WARMUP_REQUESTS" "$run/raw/$name-warmup.txt"
  # The events of the warm-up reach the control plane first.
  sleep 3
  local events0 calls0
  events0=$(stat_of EVENTS)
  calls0=$(stat_of REPORT_CALLS)
  callgrind_control -z "$agent_pid" >/dev/null
  "$load" "$REQUESTS" "$run/raw/$name.txt"
  # The reporter sends what the requests queued before the counts are taken.
  sleep "$REPORT_WAIT"
  callgrind_control -d "$name" "$agent_pid" >/dev/null
  sleep 1
  local ok ir
  ok=$(answered "$run/raw/$name.txt")
  ir=$(total_ir)
  if [ -z "$ok" ] || [ "$ok" = 0 ] || [ -z "$ir" ] ; then
    log "$name: no figure: $(tr '\n' ' ' <"$run/raw/$name.txt" | tail -c 400)"
    return
  fi
  printf '%-8s %8s requests  %14s instructions  %10.0f per request\n' "$name" "$ok" "$ir" "$(python3 -c "print($ir / $ok)")"
  printf '%-8s %8s events reported in %s ReportEvents calls\n' "$name" "$(( $(stat_of EVENTS) - events0 ))" \
    "$(( $(stat_of REPORT_CALLS) - calls0 ))"
}
measure http1 h1_load
measure http2 h2_load
