#!/usr/bin/env bash
# Whether the event reporter keeps pace with plain traffic, in one command
# (Debian 12, as root; about a minute):
#
#   bench/proxy/events_pace.sh
#   DURATION=30 VELDER_BENCH_AGENT=/tmp/other/velder_bench_agent bench/proxy/events_pace.sh
#
# It starts nginx as the origin and one agent with its benchmark control
# plane (bench/proxy/origin.sh), warms the agent up with wrk -t2 -c50 (WARMUP
# seconds) and waits until the control plane's count of events stops moving.
# Then it runs wrk -t2 -c50 for DURATION seconds under `perf stat -e
# page-faults` on the agent and prints, for that run: the requests answered,
# the agent's CPU (user and system, from /proc) and page faults per request,
# and the share of the run's events (two a request) the control plane had
# counted when wrk ended. Events refused by the queue's bound never arrive,
# so a share under 100% is the reporter falling behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

DURATION=${DURATION:-20}
WARMUP=${WARMUP:-10}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-2}
# Clear of the other benchmark scripts' ports.
H2_ORIGIN_PORT=${H2_ORIGIN_PORT:-8099}
H1_ORIGIN_PORT=${H1_ORIGIN_PORT:-8100}
AGENT_PORT=${AGENT_PORT:-3126}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}
RUN_PREFIX=pacebench
# shellcheck source=bench/proxy/origin.sh
. "$root/bench/proxy/origin.sh"

start_agent
wait_port "$AGENT_PORT" "$agent_pid" || die "the agent did not start: $(tail -c 600 "$run/agent/agent.out")"
wait_injected

cat >"$run/plain.lua" <<EOF
wrk.path = "http://127.0.0.1:$H1_ORIGIN_PORT/small"
wrk.headers["Host"] = "127.0.0.1:$H1_ORIGIN_PORT"
EOF
stats="$run/agent/control-plane.stats"
# shellcheck disable=SC1090
events_now() { (. "$stats" && echo "$EVENTS"); }
# The agent's own CPU time in clock ticks, user plus system, all threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }

log "warm-up: ${WARMUP}s"
wrk -t2 -c50 -d"${WARMUP}s" -s "$run/plain.lua" "http://127.0.0.1:$AGENT_PORT" >/dev/null
before=-1
for _ in $(seq 1 120); do
  sleep 1
  now=$(events_now)
  [ "$now" = "$before" ] && break
  before=$now
done
start_events=$(events_now)

log "measured run: ${DURATION}s"
perf stat -e page-faults -p "$agent_pid" -o "$run/faults.txt" -- sleep $((DURATION + 1)) &
perf_pid=$!
started+=("$perf_pid")
ticks0=$(cpu_ticks)
wrk -t2 -c50 -d"${DURATION}s" -s "$run/plain.lua" "http://127.0.0.1:$AGENT_PORT" >"$run/wrk.txt"
ticks1=$(cpu_ticks)
end_events=$(events_now)
wait "$perf_pid" || true

requests=$(awk '/requests in/ {print $1}' "$run/wrk.txt")
faults=$(awk '/page-faults/ {gsub(",", "", $1); print $1}' "$run/faults.txt")
python3 - "$requests" "$faults" "$((ticks1 - ticks0))" "$(getconf CLK_TCK)" "$start_events" "$end_events" "$DURATION" <<'EOF'
import sys
requests, faults, ticks, hz, start, end, duration = (int(v) for v in sys.argv[1:])
arrived = end - start
print(f"requests answered      {requests:,} ({requests / duration:,.0f} a second)")
print(f"agent CPU a request    {ticks / hz * 1e6 / requests:.1f} µs")
print(f"page faults a request  {faults / requests:.5f} ({faults:,})")
print(f"events at the control plane by the run's end: {arrived:,} of {2 * requests:,} ({100 * arrived / (2 * requests):.1f}%)")
EOF
