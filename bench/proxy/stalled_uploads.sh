#!/usr/bin/env bash
# The agent's CPU while uploads wait for an origin that reads none of their
# bodies for a while (a slow application, a busy server), in one command
# (Debian 12, as root: the agent runs in a mount namespace of its own):
#
#   bench/proxy/stalled_uploads.sh
#   UPLOAD_MIB=8 STALL_SECONDS=5 PARALLEL="1 4" bench/proxy/stalled_uploads.sh
#   VELDER_BENCH_BIN=/tmp/old/build/bench/bench/proxy bench/proxy/stalled_uploads.sh   # another build
#
# It builds the benchmark tree (scripts/build.sh bench) unless
# VELDER_BENCH_BIN names one, and starts, in a temporary directory:
#   - an origin (python3, a thread per connection) on a plain and a TLS port:
#     a POST's head is read at once, its body only after STALL_SECONDS, then
#     it answers 200; GET /echo answers the Authorization header it got;
#   - the agent against the benchmark's fake control plane
#     (bench/proxy/agent.sh), which injects the header for both origins and
#     intercepts the TLS one.
# Then, for plain HTTP and for HTTPS through a CONNECT tunnel the agent
# decrypts, and for each count in PARALLEL: that many uploads of UPLOAD_MIB
# MiB at once by curl. It prints the agent's CPU (user and system) over each
# round, and per upload. Every process it starts is stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

UPLOAD_MIB=${UPLOAD_MIB:-8}
STALL_SECONDS=${STALL_SECONDS:-5}
PARALLEL=${PARALLEL:-"1 4"}
KEEP_RUNDIR=${KEEP_RUNDIR:-0}

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "fatal: $*"; exit 1; }

for tool in python3 curl openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install python3 curl openssl)"
done
if [ -z "${VELDER_BENCH_BIN:-}" ]; then
  bash "$root/bench/proxy/install-bench-deps.sh"
  bash "$root/scripts/build.sh" bench velder_bench_agent bench_control_plane >&2
  VELDER_BENCH_BIN="$root/build/bench/bench/proxy"
fi
bin=$VELDER_BENCH_BIN
[ -x "$bin/velder_bench_agent" ] && [ -x "$bin/bench_control_plane" ] || die "no benchmark programs in $bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

pids=()
run=$(mktemp -d /tmp/stalled-uploads.XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The fake control plane watches the agent's pid and removes its ready
  # file as it ends.
  for _ in $(seq 1 50); do
    [ -e "$run/agent/control-plane.env" ] || break
    sleep 0.1
  done
  if [ "$KEEP_RUNDIR" = 1 ]; then log "run directory kept: $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'log interrupted; exit 130' INT TERM
mkdir -p "$run/agent"

# ---- a throwaway CA: the agent intercepts with it, and it signed the origin.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$run/ca.key" -out "$run/ca.crt" -subj "/CN=stalled uploads CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign >"$run/openssl.log" 2>&1 ||
  die "CA generation failed"
cat "$run/ca.key" "$run/ca.crt" >"$run/ca.pem"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$run/origin.key" \
  -out "$run/origin.csr" -subj "/CN=127.0.0.1" >>"$run/openssl.log" 2>&1 || die "origin key failed"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$run/origin.ext"
openssl x509 -req -in "$run/origin.csr" -CA "$run/ca.crt" -CAkey "$run/ca.key" -CAcreateserial -days 2 \
  -extfile "$run/origin.ext" -out "$run/origin.crt" >>"$run/openssl.log" 2>&1 || die "origin certificate failed"

# ---- the origin
plain_port=$(free_port)
tls_port=$(free_port)
cat >"$run/origin.py" <<'EOF'
import socket, ssl, sys, threading, time

plain_port, tls_port, stall, cert, key = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)

def answer(s, body):
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))

def serve(s):
    try:
        pending = b""
        while b"\r\n\r\n" not in pending:
            chunk = s.recv(65536)
            if not chunk:
                return
            pending += chunk
        head, pending = pending.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        if lines[0].startswith(b"GET "):
            answer(s, fields.get(b"authorization", b""))
            return
        length = int(fields.get(b"content-length", b"0"))
        time.sleep(stall)  # the body waits, unread
        got = len(pending)
        while got < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                return
            got += len(chunk)
        answer(s, b"%d" % got)
    except OSError:
        pass
    finally:
        s.close()

def listen(port, wrap):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.1", port))
    l.listen(128)
    while True:
        s, _ = l.accept()
        def run(s=s):
            if wrap:
                try:
                    s = tls.wrap_socket(s, server_side=True)
                except (OSError, ssl.SSLError):
                    s.close()
                    return
            serve(s)
        threading.Thread(target=run, daemon=True).start()

threading.Thread(target=listen, args=(tls_port, True), daemon=True).start()
listen(plain_port, False)
EOF
python3 "$run/origin.py" "$plain_port" "$tls_port" "$STALL_SECONDS" "$run/origin.crt" "$run/origin.key" \
  >"$run/origin.out" 2>&1 </dev/null &
pids+=("$!")

# ---- the agent
agent_port=$(free_port)
AGENT_PORT=$agent_port BENCH_AGENT_DIR=$run/agent VELDER_BENCH_BIN=$bin \
BENCH_CA_CERT=$run/ca.crt BENCH_CA_KEY=$run/ca.key BENCH_CA_PEM=$run/ca.pem BENCH_ORIGIN_CA=$run/ca.crt \
BENCH_ORIGIN_HTTP=127.0.0.1:$plain_port BENCH_ORIGIN_TLS=127.0.0.1:$tls_port \
BENCH_INJECT_NAME=Authorization BENCH_INJECT_VALUE="Bearer tok" \
  "$root/bench/proxy/agent.sh" >"$run/agent/agent.out" 2>&1 </dev/null &
agent=$!
pids+=("$agent")

# Registration may still be under way when the port opens: wait for the
# injected header, over both origins.
reply=""
for _ in $(seq 1 60); do
  reply=$(timeout 30 curl -s -x "http://127.0.0.1:$agent_port" "http://127.0.0.1:$plain_port/echo" || true)
  [ "$reply" = "Bearer tok" ] && break
  kill -0 "$agent" 2>/dev/null || die "the agent ended: $(tail -5 "$run/agent/agent.out")"
  sleep 1
done
[ "$reply" = "Bearer tok" ] || die "/echo through the agent answered '$reply'"
reply=$(timeout 30 curl -s --cacert "$run/ca.crt" -x "http://127.0.0.1:$agent_port" "https://127.0.0.1:$tls_port/echo" || true)
[ "$reply" = "Bearer tok" ] || die "/echo through a decrypted tunnel answered '$reply'"

head -c "$((UPLOAD_MIB * 1024 * 1024))" /dev/zero >"$run/body"

# The agent's user and system CPU so far, in seconds.
agent_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f %.2f\n", $12 / hz, $13 / hz }' "/proc/$agent/stat"
}

printf '\n%-28s %8s %8s %9s %9s %10s %s\n' "uploads of $UPLOAD_MIB MiB" wall-s user-s system-s cpu-s cpu-s/upl answers
for mode in plain tunnel; do
  if [ "$mode" = plain ]; then url="http://127.0.0.1:$plain_port/upload"; else url="https://127.0.0.1:$tls_port/upload"; fi
  for n in $PARALLEL; do
    read -r u0 s0 < <(agent_cpu)
    t0=$(date +%s.%N)
    for i in $(seq 1 "$n"); do
      curl -s -o "$run/answer.$i" -w '%{http_code}' --max-time $((STALL_SECONDS * 6 + 30)) --cacert "$run/ca.crt" \
        -x "http://127.0.0.1:$agent_port" -H 'Expect:' --data-binary @"$run/body" "$url" >"$run/status.$i" 2>&1 &
    done
    wait_ok=1
    for job in $(jobs -p); do
      case " ${pids[*]} " in *" $job "*) continue ;; esac
      wait "$job" || wait_ok=0
    done
    t1=$(date +%s.%N)
    read -r u1 s1 < <(agent_cpu)
    answers=""
    for i in $(seq 1 "$n"); do answers+="$(cat "$run/status.$i"):$(cat "$run/answer.$i" 2>/dev/null) "; done
    [ "$wait_ok" = 1 ] || answers+="(a curl failed)"
    awk -v m="$mode, $n at once" -v n="$n" -v t0="$t0" -v t1="$t1" -v u0="$u0" -v u1="$u1" -v s0="$s0" -v s1="$s1" -v a="$answers" \
      'BEGIN { printf "%-28s %8.2f %8.2f %9.2f %9.2f %10.3f %s\n", m, t1 - t0, u1 - u0, s1 - s0, u1 - u0 + s1 - s0, (u1 - u0 + s1 - s0) / n, a }'
  done
done
