#!/usr/bin/env bash
# The agent's memory under stalled HTTP/2 uploads, and after them, in one
# command (Debian 12; nghttp2-client for h2load, python3):
#
#   bench/proxy/h2_upload_memory.sh                      # build/release/src/app/velder
#   VELDER_AGENT=/tmp/old/velder CONNECTIONS=200 bench/proxy/h2_upload_memory.sh
#   BUFFER_BYTES=67108864 bench/proxy/h2_upload_memory.sh   # --http2-request-buffer-bytes
#   MAX_EVENTS=0 bench/proxy/h2_upload_memory.sh         # --max-events: no access events kept
#
# It starts, in a temporary directory:
#   - a slow origin that accepts every connection and never reads (small
#     receive buffers): each upload to it stalls once the sockets are full;
#   - the agent (unregistered, so it forwards at once, as the end-to-end
#     tests run it) with its metrics port;
#   - h2load: CONNECTIONS connections with STREAMS uploads of UPLOAD_BYTES
#     each through the agent to the origin, all at once.
# It prints the agent's anonymous resident memory (RssAnon: its heap, not the
# mapped program) before, while the uploads stall (once it has stopped
# moving, from MIN_SECS to at most PLATEAU_SECS), and at 1, 10, 30 and 60 s
# after h2load is gone, beside the request-buffer gauge of the agent's metrics; and, while
# they stall, what the agent holds beyond the gauge per stalled upload, and
# the ceiling the request-buffer bound sets: the bound, plus 64 KiB per
# connection (its initial window) and 32 KiB per stalled upload (what an
# exchange holds beside its counted bytes). Every process it starts is
# stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

AGENT=${VELDER_AGENT:-$root/build/release/src/app/velder}
CONNECTIONS=${CONNECTIONS:-500}
STREAMS=${STREAMS:-20}
UPLOAD_BYTES=${UPLOAD_BYTES:-4194304}
H2LOAD_THREADS=${H2LOAD_THREADS:-4}
PLATEAU_SECS=${PLATEAU_SECS:-90}
# The uploads start within a few seconds; what their start left free the
# allocator gives back over the next ten or so (jemalloc's decay), so the
# stalled figure is not judged before MIN_SECS.
MIN_SECS=${MIN_SECS:-30}
BUFFER_BYTES=${BUFFER_BYTES:-}
# The unregistered agent keeps every request's access events until it can
# report them (two an exchange, up to --max-events): 0 leaves them out of
# the figures.
MAX_EVENTS=${MAX_EVENTS:-}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}

# shellcheck source=bench/proxy/h2_upload_common.sh
. "$root/bench/proxy/h2_upload_common.sh"
upload_bench_prepare h2_upload_memory h2mem
rss_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }
gauge() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '/^korvel_velder_http2_request_buffer_bytes/ { print $2 }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

origin_port=$(free_port)
cat >"$run/origin.py" <<'EOF'
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(4096)
held = []
while True:
    s, _ = listener.accept()
    held.append(s)  # never read: the upload on it stalls
EOF
python3 "$run/origin.py" "$origin_port" &
pids+=($!)

extra=()
[ -n "$BUFFER_BYTES" ] && extra+=(--http2-request-buffer-bytes "$BUFFER_BYTES")
[ -n "$MAX_EVENTS" ] && extra+=(--max-events "$MAX_EVENTS")
upload_bench_start_agent "${extra[@]}"

head -c "$UPLOAD_BYTES" /dev/zero >"$run/upload"
base=$(rss_kib "$agent")
echo "agent: $AGENT"
echo "connections: $CONNECTIONS x $STREAMS stalled uploads of $UPLOAD_BYTES bytes${BUFFER_BYTES:+, buffer bound $BUFFER_BYTES}${MAX_EVENTS:+, max events $MAX_EVENTS}"
echo "rss (anonymous) before: $(mib "$base") MiB"

h2load -c "$CONNECTIONS" -m "$STREAMS" -n $((CONNECTIONS * STREAMS)) -t "$H2LOAD_THREADS" -d "$run/upload" \
  --connect-to "127.0.0.1:$proxy_port" "http://127.0.0.1:$origin_port/upload" >"$run/h2load.out" 2>&1 &
load=$!
pids+=("$load")

# Sampled each second until, from MIN_SECS on, it has moved by less than 1%
# in 10 s (up or down: the allocator gives back the pages of the start as its
# decay runs).
peak=$base
history=()
for i in $(seq 1 "$PLATEAU_SECS"); do
  sleep 1
  now=$(rss_kib "$agent")
  [ "$now" -gt "$peak" ] && peak=$now
  history+=("$now")
  if [ "$i" -ge "$MIN_SECS" ]; then
    before=${history[$((i - 11))]}
    moved=$((now - before)); moved=${moved#-}
    if [ "$moved" -lt $((now / 100)) ]; then break; fi
  fi
done
held=$(gauge)
echo "rss while stalled: $(mib "$now") MiB (+$(mib $((now - base))) MiB), after ${i} s; peak while they started: $(mib "$peak") MiB (+$(mib $((peak - base))) MiB); gauge $held bytes"
bound=${BUFFER_BYTES:-268435456}
exchanges=$((CONNECTIONS * STREAMS))
python3 - "$now" "$peak" "$base" "${held%.*}" "$bound" "$CONNECTIONS" "$exchanges" <<'EOF'
import sys
now, peak, base, held, bound, connections, exchanges = (int(float(v)) for v in sys.argv[1:])
ceiling = bound + 64 * 1024 * connections + 32 * 1024 * exchanges
print(f"ceiling: bound + 64 KiB x {connections} + 32 KiB x {exchanges} = {ceiling / 2**20:.1f} MiB")
for name, rss in (("while stalled", now), ("at the peak", peak)):
    grown = (rss - base) * 1024
    beyond = grown - held
    print(f"{name}: growth {grown / 2**20:.1f} MiB, {'within' if grown <= ceiling else 'OVER'} the ceiling; "
          f"beyond the gauge {beyond / exchanges / 1024:.1f} KiB per stalled upload")
EOF

kill "$load" 2>/dev/null || true
wait "$load" 2>/dev/null || true
start=$(date +%s)
for at in 1 10 30 60; do
  sleep $((start + at - $(date +%s)))
  now=$(rss_kib "$agent")
  echo "rss ${at} s after the clients went: $(mib "$now") MiB (+$(mib $((now - base))) MiB); gauge $(gauge) bytes"
done
