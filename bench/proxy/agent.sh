#!/usr/bin/env bash
# One benchmarked agent instance (the harness's AGENT_CMD): starts its fake
# control plane outside this process tree, so that the harness's CPU and RSS
# figures are the agent's alone, then becomes the agent. The control plane
# ends by itself once this process (the agent) is gone.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${VELDER_BENCH_BIN:-$root/build/bench/bench/proxy}"
dir="${BENCH_AGENT_DIR:?set by the harness}"
mkdir -p "$dir/log"

ready="$dir/control-plane.env"
# BENCH_CONTROL_PLANE_CPUS (a taskset list, e.g. 7) keeps the fake control
# plane on cores of its own, off the agent's: a real one is elsewhere.
control_plane=("$bin/bench_control_plane")
if [ -n "${BENCH_CONTROL_PLANE_CPUS:-}" ]; then control_plane=(taskset -c "$BENCH_CONTROL_PLANE_CPUS" "${control_plane[@]}"); fi
setsid -f "${control_plane[@]}" "$ready" "$$" >"$dir/control-plane.log" 2>&1 </dev/null
for _ in $(seq 1 600); do
  [ -f "$ready" ] && break
  sleep 0.05
done
if [ ! -f "$ready" ]; then
  echo "bench/proxy: the fake control plane did not start:" >&2
  cat "$dir/control-plane.log" >&2
  exit 1
fi
# shellcheck disable=SC1090
. "$ready"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The fake's CA for the control plane and the origin's CA upstream come in
# through the system roots the agent reads.
export KORVEL_LOG_DIR="$dir/log" SSL_CERT_FILE="$CP_TRUST"
agent=("${VELDER_BENCH_AGENT:-$bin/velder_bench_agent}" --mostrin-url "$CP_MOSTRIN_URL" --trusted-issuer-domains korvel.test
       --root-store-filepath "$CP_CA" --http-server-port "$AGENT_PORT" --service-port "$(free_port)"
       --dns-listener-port "$(free_port)" --metrics-enabled=false)
# Further options for this instance, split on blanks (e.g. "--max-events 0").
# shellcheck disable=SC2206
agent+=(${VELDER_BENCH_AGENT_ARGS:-})
if [ -n "${VELDER_BENCH_WRAPPER:-}" ]; then
  # A command the agent runs under, split on blanks (e.g. valgrind's callgrind).
  # shellcheck disable=SC2206
  agent=(${VELDER_BENCH_WRAPPER} "${agent[@]}")
elif [ -n "${VELDER_BENCH_GDB:-}" ]; then
  # A crash's stacks land in the instance's agent.out (kept with KEEP_RUNDIR=1).
  agent=(gdb -q -batch -ex run -ex "thread apply all bt 12" --args "${agent[@]}")
elif [ -n "${VELDER_BENCH_PERF:-}" ]; then
  mkdir -p "$VELDER_BENCH_PERF"
  agent=(perf record -F 1999 -g -o "$VELDER_BENCH_PERF/perf-$(basename "$dir")-$$.data" -- "${agent[@]}")
fi
exec "$root/tests/support/run_in_private_hosts.sh" "$CP_HOSTS" "${agent[@]}"
