#!/usr/bin/env bash
# HTTP/2 load through the agent beside the same load straight at nginx, in
# one command (Debian 12, as root):
#
#   bench/proxy/h2load.sh
#   DURATION=8 LATENCY_DURATION=4 KEEP_RUNDIR=1 bench/proxy/h2load.sh
#
# It installs what it needs (bench/proxy/install-bench-deps.sh), builds the
# benchmark tree as run.sh does, and starts, in a temporary directory:
#   - nginx (2 workers) with a prior-knowledge h2c listener on H2_ORIGIN_PORT
#     (h2load's direct target) and a plain HTTP/1.1 listener on
#     H1_ORIGIN_PORT (the agent forwards HTTP/2 requests as HTTP/1.1);
#     /small answers 100 bytes, /echo the Authorization header it received;
#   - one agent through bench/proxy/agent.sh on AGENT_PORT, whose fake
#     control plane injects `Authorization: Bearer tok` for the origin.
# It checks that a request through the agent arrives with the header, then
# runs h2load straight at nginx and through the agent with the same
# settings: H2_CLIENTS connections x H2_STREAMS streams for DURATION seconds,
# then one connection with one stream for LATENCY_DURATION seconds (each
# after an unmeasured WARMUP). It prints req/s, latency (mean from h2load,
# p50/p99 from its per-request log), the agent's CPU per request and the
# agent's req/s over direct's. Every process it starts is stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

DURATION=${DURATION:-8}
LATENCY_DURATION=${LATENCY_DURATION:-4}
WARMUP=${WARMUP:-1}
H2_CLIENTS=${H2_CLIENTS:-20}
H2_STREAMS=${H2_STREAMS:-10}
H2_THREADS=${H2_THREADS:-2}
ORIGIN_WORKERS=${ORIGIN_WORKERS:-2}
# Clear of the side-by-side harness's ports (443, 8081, 3102-3105, 3110).
H2_ORIGIN_PORT=${H2_ORIGIN_PORT:-8091}
H1_ORIGIN_PORT=${H1_ORIGIN_PORT:-8092}
AGENT_PORT=${AGENT_PORT:-3120}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}
RUN_PREFIX=h2bench
# shellcheck source=bench/proxy/origin.sh
. "$root/bench/proxy/origin.sh"

# CPU seconds (user + system) of PID and its descendants.
cpu_seconds() {
  python3 - "$1" <<'EOF'
import os, sys
root, parent, stat = int(sys.argv[1]), {}, {}
for name in os.listdir("/proc"):
    if name.isdigit():
        try:
            with open(f"/proc/{name}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parent[int(name)], stat[int(name)] = int(rest[1]), rest
tree, todo = set(), [root]
while todo:
    pid = todo.pop()
    if pid in stat and pid not in tree:
        tree.add(pid)
        todo += [p for p, pp in parent.items() if pp == pid]
print(sum(int(x) for p in tree for x in stat[p][11:15]) / os.sysconf("SC_CLK_TCK"))
EOF
}


# ---- agent: agent.sh becomes the agent (exec), so its pid is the agent's.
h1_origin=127.0.0.1:$H1_ORIGIN_PORT
start_agent
wait_port "$AGENT_PORT" "$agent_pid" || die "the agent did not start: $(tail -c 600 "$run/agent/agent.out")"
log "nginx pid $nginx_pid (h2c :$H2_ORIGIN_PORT, HTTP/1.1 :$H1_ORIGIN_PORT), agent pid $agent_pid (:$AGENT_PORT)"

# ---- checks: HTTP/2 to the agent by prior knowledge, :authority naming the origin.
check=ok
direct_small=$(timeout 10 nghttp "http://127.0.0.1:$H2_ORIGIN_PORT/small" 2>&1 || true)
[ "${#direct_small}" -eq 99 ] || die "direct h2c check failed: $direct_small"
echo_reply=$(timeout 10 nghttp -H ":authority: $h1_origin" "http://127.0.0.1:$AGENT_PORT/echo" 2>&1 || true)
if [ "$echo_reply" != "Bearer tok" ]; then
  check=FAIL
  log "check FAILED: /echo through the agent answered '$echo_reply' (measuring anyway)"
fi

# ---- load
# h2load_run NAME CLIENTS STREAMS THREADS SECS: one measured run after an
# unmeasured warm-up, straight at nginx or (NAME agent-*) through the agent
# with the origin in :authority; h2load's output, the agent's CPU seconds
# and the per-request log go under $run/raw.
h2load_run() {
  local name=$1 c=$2 m=$3 t=$4 secs=$5 via=() url=http://127.0.0.1:$H2_ORIGIN_PORT/small cpu0="" cpu1=""
  if [[ $name == agent-* ]]; then
    via=(--connect-to="127.0.0.1:$AGENT_PORT")
    url=http://$h1_origin/small
  fi
  if [ "$WARMUP" -gt 0 ]; then
    timeout -k 5 $((WARMUP + 30)) h2load -D "$WARMUP" -c "$c" -m "$m" -t "$t" "${via[@]}" "$url" >/dev/null 2>&1 || true
  fi
  [[ $name == agent-* ]] && cpu0=$(cpu_seconds "$agent_pid")
  timeout -k 5 $((secs + 30)) h2load -D "$secs" -c "$c" -m "$m" -t "$t" --log-file="$run/raw/$name.log" \
    "${via[@]}" "$url" >"$run/raw/$name.txt" 2>&1 || true
  [[ $name == agent-* ]] && cpu1=$(cpu_seconds "$agent_pid")
  echo "cpu_seconds ${cpu0:+$(python3 -c "print($cpu1 - $cpu0)")}" >>"$run/raw/$name.txt"
}
log "load: ${H2_CLIENTS} connections × ${H2_STREAMS} streams, ${H2_THREADS} threads, ${DURATION}s each (direct, agent)"
h2load_run direct-many "$H2_CLIENTS" "$H2_STREAMS" "$H2_THREADS" "$DURATION"
h2load_run agent-many "$H2_CLIENTS" "$H2_STREAMS" "$H2_THREADS" "$DURATION"
log "latency: 1 connection × 1 stream, ${LATENCY_DURATION}s each (direct, agent)"
h2load_run direct-one 1 1 1 "$LATENCY_DURATION"
h2load_run agent-one 1 1 1 "$LATENCY_DURATION"
kill -0 "$agent_pid" 2>/dev/null || { log "the agent ended during the load: $(tail -c 600 "$run/agent/agent.out")"; check=FAIL; }

# ---- report
python3 - "$run/raw" "$check" "$H2_CLIENTS" "$H2_STREAMS" <<'EOF'
import os, re, statistics, sys

raw, check, clients, streams = sys.argv[1:5]

def fmt_time(us):
    if us is None:
        return "-"
    return f"{us:.0f} µs" if us < 1000 else f"{us / 1000:.3g} ms"

def parse(name):
    text = open(os.path.join(raw, name + ".txt")).read()
    r = {"text": text}
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", text)
    r["rps"] = float(m.group(3)) if m else None
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", text)
    r["done"], r["ok"], r["failed"], r["errored"], r["timeout"] = (
        (int(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6)), int(m.group(7))) if m else (0,) * 5)
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    r["non2xx"] = sum(int(m.group(i)) for i in (2, 3, 4)) if m else None
    m = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\b", text)
    r["mean"] = float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)] if m else None
    m = re.search(r"cpu_seconds ([\d.eE+-]+)", text)
    r["cpu"] = float(m.group(1)) if m else None
    durations = []
    try:
        for line in open(os.path.join(raw, name + ".log")):
            f = line.split()
            if len(f) >= 3:
                durations.append(int(f[2]))
    except OSError:
        pass
    durations.sort()
    pct = lambda q: durations[min(len(durations) - 1, int(q * len(durations)))] if durations else None
    r["p50"], r["p99"] = pct(0.50), pct(0.99)
    return r

rows, notes = [], []
for kind, label in (("many", f"{clients} connections × {streams} streams"), ("one", "1 connection × 1 stream")):
    d, a = parse("direct-" + kind), parse("agent-" + kind)
    ratio = f"{a['rps'] / d['rps']:.2f}" if a["rps"] and d["rps"] else "-"
    cpu = fmt_time(a["cpu"] / a["ok"] * 1e6) if a["cpu"] is not None and a["cpu"] >= 0 and a["ok"] else "-"
    rows.append([f"{label}: req/s", f"{d['rps']:,.0f}" if d["rps"] else "-", f"{a['rps']:,.0f}" if a["rps"] else "-", ratio])
    rows.append(["  mean / p50 / p99", " / ".join(fmt_time(d[k]) for k in ("mean", "p50", "p99")),
                 " / ".join(fmt_time(a[k]) for k in ("mean", "p50", "p99")), ""])
    rows.append(["  agent CPU per request", "", cpu, ""])
    for who, r in (("direct", d), ("agent", a)):
        bad = {k: r[k] for k in ("failed", "errored", "timeout", "non2xx") if r[k]}
        if bad or not r["ok"]:
            notes.append(f"note: {who} {kind}: {r['ok']} succeeded, " + ", ".join(f"{v} {k}" for k, v in bad.items()))
rows.append(["check: Authorization injected", "", check, ""])
head = ["h2load", "direct nginx (h2c)", "through the agent", "agent × direct"]
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(4)]
line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
for n in notes:
    print(n)
EOF
[ "$check" = ok ]
