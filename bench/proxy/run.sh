#!/usr/bin/env bash
# The side-by-side proxy benchmark with the agent as a target, in one command
# (Debian 12, as root: the harness binds port 443):
#
#   bench/proxy/run.sh                      # direct, squid-openssl, agent: scenarios a-e
#   TARGETS="direct agent" SCENARIOS="a b" bench/proxy/run.sh
#   VELDER_BENCH_PERF=/tmp/prof bench/proxy/run.sh   # also perf-record each agent instance
#   VELDER_BENCH_GDB=1 KEEP_RUNDIR=1 bench/proxy/run.sh  # the agent under gdb: stacks of a crash
#   VELDER_BENCH_AGENT_ARGS="--max-events 0" bench/proxy/run.sh  # more agent options (here: a full event queue)
#
# It installs the harness's packages and perf, builds the benchmark tree
# (scripts/build.sh bench: Release flags, plus the benchmark programs) and
# runs ../shared/bench/run.sh (BENCH_HARNESS moves it) with the agent started
# against the tests' fake control plane (bench/proxy/agent.sh). Every other
# setting of the harness (DURATION, REPEAT, pinning, ...) passes through.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

harness="${BENCH_HARNESS:-}"
if [ -z "$harness" ]; then
  for candidate in "$root/../shared/bench" "$root/../../shared/bench"; do
    if [ -x "$candidate/run.sh" ]; then harness="$(cd "$candidate" && pwd)"; break; fi
  done
fi
if [ -z "$harness" ] || [ ! -x "$harness/run.sh" ]; then
  echo "bench/proxy: the harness (../shared/bench/run.sh) was not found; set BENCH_HARNESS" >&2
  exit 2
fi

bash "$root/bench/proxy/install-bench-deps.sh"
bash "$root/scripts/build.sh" bench velder_bench_agent bench_control_plane >&2

export VELDER_BENCH_BIN="$root/build/bench/bench/proxy"
export AGENT_PORT="${AGENT_PORT:-3110}"
export AGENT_CMD="exec '$root/bench/proxy/agent.sh'"
export AGENT_VERSION="velder $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
export TARGETS="${TARGETS:-direct squid-openssl agent}"
exec "$harness/run.sh"
