#!/usr/bin/env bash
# Access events under a steady load, in one command (Debian 12, as root;
# run it under `flock /tmp/velder-bench.lock`):
#
#   bench/proxy/events_load.sh                       # steady, outage and stop
#   SCENARIOS="stop" DURATION=60 bench/proxy/events_load.sh
#   VELDER_BENCH_AGENT=/tmp/other/velder_bench_agent bench/proxy/events_load.sh   # another build
#
# nginx is the origin, wrk sends about 3,000 requests a second (CONNS
# connections, each pausing CONNS/RATE s between its requests; the answers'
# own time makes the rate a little lower than RATE) for DURATION seconds
# through one agent (the benchmark tree's release build, bench/proxy/agent.sh)
# whose fake control plane counts the access events it receives
# (bench_control_plane.cpp). Scenarios:
#   steady  the load, then SIGTERM (the stop's flush sends what is left):
#           no event is refused by the queue's bound, and the control plane
#           has an "http.request" and an "http.response" event for every
#           answered request;
#   outage  the same with the command service down for OUTAGE seconds from
#           OUTAGE_AT on: nothing is refused once it is back (and, at this
#           rate, not before either);
#   stop    SIGTERM at STOP_AT under the load, spread over STOP_CONNS
#           connections (more of them wait between requests as the stop
#           comes): every "http.request" and "http.response" event belongs to
#           an answered request.
# Each scenario prints its figures and PASS or FAIL per check; the script
# exits 1 when any check failed. Every process it starts is stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

SCENARIOS=${SCENARIOS:-"steady outage stop"}
DURATION=${DURATION:-150}
RATE=${RATE:-3400}
CONNS=${CONNS:-34}
OUTAGE_AT=${OUTAGE_AT:-60}
OUTAGE=${OUTAGE:-20}
STOP_AT=${STOP_AT:-15}
STOP_CONNS=${STOP_CONNS:-340}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-2}
# Clear of the other benchmarks' ports.
H2_ORIGIN_PORT=${H2_ORIGIN_PORT:-8095}
H1_ORIGIN_PORT=${H1_ORIGIN_PORT:-8096}
AGENT_PORT=${AGENT_PORT:-3130}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}
RUN_PREFIX=eventsload
# shellcheck source=bench/proxy/origin.sh
. "$root/bench/proxy/origin.sh"

agent_bin=${VELDER_BENCH_AGENT:-$bin/velder_bench_agent}
log "agent: $agent_bin; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Paced requests in absolute form over $1 connections (each pausing $1/RATE
# s); counts the answers (any status, and 200).
write_pace() {
delay_ms=$(( $1 * 1000 / RATE ))
cat >"$run/pace.lua" <<EOF
wrk.path = "http://127.0.0.1:$H1_ORIGIN_PORT/small"
wrk.headers["Host"] = "127.0.0.1:$H1_ORIGIN_PORT"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) answered = 0; ok = 0 end
function delay() return $delay_ms end
function response(status, headers, body)
  answered = answered + 1
  if status == 200 then ok = ok + 1 end
end
function done(summary, latency, requests)
  local a, o = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("answered"); o = o + t:get("ok") end
  io.write("ANSWERED=" .. a .. "\nANSWERED_200=" .. o .. "\n")
end
EOF
}

failed=0
check() {  # check NAME CONDITION-RESULT(0/1)
  if [ "$2" = 0 ]; then log "  PASS $1"; else log "  FAIL $1"; failed=1; fi
}

# Events refused by the bound, from the agent's log lines, after the UTC
# time $2 (RFC 3339, compared as text) when given.
refused() {
  local dir=$1 after=${2:-}
  awk -v after="$after" '
    /Reached event queue memory boundary of/ {
      if (after != "" && $1 < after) next
      for (i = 1; i <= NF; i++) if ($i == "events" && $(i+1) == "refused") n += $(i-1)
    }
    END { print n + 0 }' "$dir"/log/* 2>/dev/null || true
}

# One agent in $1 (a folder of its own), its control plane counting events.
start_agent_in() {
  local dir=$1
  mkdir -p "$dir"
  AGENT_PORT=$AGENT_PORT BENCH_AGENT_DIR=$dir VELDER_BENCH_BIN=$bin VELDER_BENCH_AGENT=$agent_bin \
  BENCH_CA_CERT=$run/ca.crt BENCH_CA_KEY=$run/ca.key BENCH_CA_PEM=$run/ca.pem BENCH_ORIGIN_CA=$run/ca.crt \
  BENCH_ORIGIN_HTTP=127.0.0.1:$H1_ORIGIN_PORT BENCH_ORIGIN_TLS=127.0.0.1:1 \
  BENCH_INJECT_NAME=Authorization BENCH_INJECT_VALUE="Bearer tok" \
    "$root/bench/proxy/agent.sh" >"$dir/agent.out" 2>&1 </dev/null &
  agent_pid=$!
  started+=("$agent_pid")
  wait_port "$AGENT_PORT" "$agent_pid" || die "the agent did not start: $(tail -5 "$dir/agent.out")"
  for _ in $(seq 1 100); do
    [ -f "$dir/control-plane.env" ] && break
    sleep 0.1
  done
  # shellcheck disable=SC1091
  . "$dir/control-plane.env"
  cp_pid=$CP_PID
  # Registered and serving: a request through it reaches the origin. The
  # answers it got count with the load's.
  probe_answered=0
  local code
  for _ in $(seq 1 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$AGENT_PORT" "http://127.0.0.1:$H1_ORIGIN_PORT/small" || true)
    [ "$code" != 000 ] && probe_answered=$((probe_answered + 1))
    [ "$code" = 200 ] && return 0
    sleep 0.2
  done
  die "no request went through the agent: $(tail -5 "$dir/agent.out")"
}

# SIGTERM, then its end (the stop's flush sends every queued event).
stop_agent() {
  local t0=$SECONDS
  kill -TERM "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  log "  agent ended with status $status, $((SECONDS - t0)) s after SIGTERM"
  sleep 0.5  # the control plane writes its counts every 0.2 s
}

scenario() {
  local name=$1 dir="$run/$1"
  local conns=$CONNS
  [ "$name" = stop ] && conns=$STOP_CONNS
  write_pace "$conns"
  log "scenario $name: $conns connections, each pausing $delay_ms ms between requests"
  start_agent_in "$dir"
  local duration=$DURATION t0
  [ "$name" = stop ] && duration=$((STOP_AT + 60))
  t0=$SECONDS
  wrk -t2 -c"$conns" -d"${duration}s" -s "$run/pace.lua" "http://127.0.0.1:$AGENT_PORT/" >"$dir/wrk.out" 2>&1 &
  local wrk_pid=$!
  started+=("$wrk_pid")
  local back=""
  case "$name" in
    steady)
      wait "$wrk_pid" || true
      stop_agent ;;
    outage)
      sleep "$OUTAGE_AT"
      kill -USR1 "$cp_pid"
      log "  command service down"
      sleep "$OUTAGE"
      kill -USR2 "$cp_pid"
      back=$(date -u +%Y-%m-%dT%H:%M:%S.%6NZ)
      log "  command service back at $back"
      wait "$wrk_pid" || true
      stop_agent ;;
    stop)
      sleep "$STOP_AT"
      stop_agent
      kill -INT "$wrk_pid" 2>/dev/null || true
      wait "$wrk_pid" || true ;;
  esac
  local load_secs=$((SECONDS - t0))
  local ANSWERED=0 ANSWERED_200=0 EVENTS=0 REQUEST_EVENTS=0 RESPONSE_EVENTS=0 REPORT_CALLS=0
  eval "$(grep -E '^ANSWERED(_200)?=[0-9]+$' "$dir/wrk.out")"
  ANSWERED=$((ANSWERED + probe_answered))
  # shellcheck disable=SC1091
  . "$dir/control-plane.stats"
  local all_refused
  all_refused=$(refused "$dir")
  log "  answered $ANSWERED ($ANSWERED_200 of wrk's with 200, $probe_answered before the load; about $((ANSWERED / (load_secs > 0 ? load_secs : 1))) a second); control plane: $EVENTS events ($REQUEST_EVENTS http.request, $RESPONSE_EVENTS http.response) in $REPORT_CALLS calls; refused by the bound: $all_refused"
  case "$name" in
    steady)
      check "no event refused" "$([ "$all_refused" = 0 ]; echo $?)"
      check "an http.request event for every answered request" "$([ "$REQUEST_EVENTS" -ge "$ANSWERED" ]; echo $?)"
      check "an http.response event for every answered request" "$([ "$RESPONSE_EVENTS" -ge "$ANSWERED" ]; echo $?)" ;;
    outage)
      local after
      after=$(refused "$dir" "$back")
      local first_sent
      first_sent=$(awk -v after="$back" '$1 >= after && /events sent successfully/ { print $1; exit }' "$dir"/log/*)
      log "  refused after the command service was back: $after; first batch sent after it: ${first_sent:-none}"
      check "nothing refused once the control plane is back" "$([ "$after" = 0 ]; echo $?)"
      check "an http.request event for every answered request" "$([ "$REQUEST_EVENTS" -ge "$ANSWERED" ]; echo $?)" ;;
    stop)
      check "every http.request event belongs to an answered request" "$([ "$REQUEST_EVENTS" -le "$ANSWERED" ]; echo $?)"
      check "every http.response event belongs to an answered request" "$([ "$RESPONSE_EVENTS" -le "$ANSWERED" ]; echo $?)"
      check "an http.request event for every answered request" "$([ "$REQUEST_EVENTS" -ge "$ANSWERED" ]; echo $?)" ;;
  esac
}

for s in $SCENARIOS; do scenario "$s"; done
log "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
