# Sourced by the HTTP/2 upload benchmarks (h2_upload_memory.sh,
# h2_upload_speed.sh): their run directory, cleanup and agent.
#
#   upload_bench_prepare NAME PREFIX   checks the tools and $AGENT, makes $run
#                                      and stops every pid in $pids at exit
#                                      ($run kept with KEEP_RUNDIR=1)
#   upload_bench_start_agent [ARG...]  starts $AGENT unregistered (it forwards
#                                      at once) on $proxy_port with its metrics
#                                      on $metrics_port; $agent is its pid
# shellcheck shell=bash

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

upload_bench_prepare() {
  local name=$1 prefix=$2 tool
  for tool in h2load python3 curl; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (apt-get install nghttp2-client python3 curl)" >&2; exit 2; }
  done
  [ -x "$AGENT" ] || { echo "$name: no agent at $AGENT (scripts/build.sh release, or set VELDER_AGENT)" >&2; exit 2; }
  run=$(mktemp -d "/tmp/$prefix.XXXXXX")
  pids=()
  trap upload_bench_cleanup EXIT
}

upload_bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_RUNDIR:-0}" = 1 ]; then echo "kept $run" >&2; else rm -rf "$run"; fi
}

upload_bench_start_agent() {
  proxy_port=$(free_port)
  metrics_port=$(free_port)
  local args=("$AGENT" --mostrin-url http://127.0.0.1:9 --service-port "$(free_port)" --metrics-port "$metrics_port"
              --http-server-port "$proxy_port" --dns-listener-port "$(free_port)" --registration-buffer 0 "$@")
  mkdir -p "$run/log"
  KORVEL_LOG_DIR="$run/log" "${args[@]}" >"$run/agent.out" 2>&1 &
  agent=$!
  pids+=("$agent")
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$metrics_port/metrics" && break
    sleep 0.1
  done
  sleep 3  # registration attempts settle
}
