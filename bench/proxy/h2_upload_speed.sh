#!/usr/bin/env bash
# Large HTTP/2 uploads through the agent to an origin that reads as fast as
# it can, in one command (Debian 12; curl, nghttp2-client for h2load,
# python3):
#
#   bench/proxy/h2_upload_speed.sh                          # build/release/src/app/velder
#   VELDER_AGENT=/tmp/old/velder bench/proxy/h2_upload_speed.sh
#   UPLOAD_MIB=2048 ROUNDS=5 bench/proxy/h2_upload_speed.sh
#
# It starts, in a temporary directory:
#   - an HTTP/1.1 origin (python3, a thread per connection) that reads each
#     request body to its end into a 1 MiB buffer and answers 200;
#   - the agent (unregistered, so it forwards at once, as the end-to-end
#     tests run it; VELDER_AGENT may name bench/proxy's velder_bench_agent,
#     which never probes cloud metadata addresses).
# Then, ROUNDS times: one upload (PUT) of UPLOAD_MIB MiB by curl over HTTP/2 with
# prior knowledge through the agent (one stream: the connection window's
# credit is what paces it), the same by curl straight to the origin over
# HTTP/1.1 (the origin's own pace), and h2load with PARALLEL_CONNECTIONS x
# PARALLEL_STREAMS uploads of PARALLEL_MIB MiB each through the agent. It
# prints MiB/s of each round and the median. Every process it starts is
# stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

AGENT=${VELDER_AGENT:-$root/build/release/src/app/velder}
UPLOAD_MIB=${UPLOAD_MIB:-1024}
ROUNDS=${ROUNDS:-3}
PARALLEL_CONNECTIONS=${PARALLEL_CONNECTIONS:-4}
PARALLEL_STREAMS=${PARALLEL_STREAMS:-4}
PARALLEL_MIB=${PARALLEL_MIB:-64}
BUFFER_BYTES=${BUFFER_BYTES:-}

# shellcheck source=bench/proxy/h2_upload_common.sh
. "$root/bench/proxy/h2_upload_common.sh"
upload_bench_prepare h2_upload_speed h2speed

origin_port=$(free_port)
cat >"$run/origin.py" <<'EOF'
import socket, sys, threading

def serve(s):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    pending = b""
    try:
        while True:
            while b"\r\n\r\n" not in pending:
                chunk = s.recv(65536)
                if not chunk:
                    return
                pending += chunk
            head, pending = pending.split(b"\r\n\r\n", 1)
            length, chunked = 0, False
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
                elif name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked = True
            if chunked:
                s.sendall(b"HTTP/1.1 411 Length Required\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
                return
            length -= len(pending)
            pending = b""
            while length > 0:
                n = s.recv_into(view, min(length, len(buf)))
                if n == 0:
                    return
                length -= n
            s.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
    except OSError:
        pass
    finally:
        s.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(1024)
while True:
    s, _ = listener.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
EOF
python3 "$run/origin.py" "$origin_port" &
pids+=($!)

extra=()
[ -n "$BUFFER_BYTES" ] && extra+=(--http2-request-buffer-bytes "$BUFFER_BYTES")
upload_bench_start_agent "${extra[@]}"

head -c $((UPLOAD_MIB << 20)) /dev/zero >"$run/upload"
head -c $((PARALLEL_MIB << 20)) /dev/zero >"$run/parallel"
echo "agent: $AGENT"
echo "uploads: $UPLOAD_MIB MiB on one stream; h2load $PARALLEL_CONNECTIONS x $PARALLEL_STREAMS of $PARALLEL_MIB MiB${BUFFER_BYTES:+; buffer bound $BUFFER_BYTES}"

# curl_mibs URL [curl args...]: MiB/s of one upload, or FAIL.
curl_mibs() {
  local url=$1
  shift
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -T "$run/upload" "$@" "$url" || true)
  if [ "${out%% *}" != 200 ]; then echo FAIL; return; fi
  python3 -c "print(f'{$UPLOAD_MIB / ${out#* }:.0f}')"
}
h2load_mibs() {
  local total=$((PARALLEL_CONNECTIONS * PARALLEL_STREAMS))
  h2load -c "$PARALLEL_CONNECTIONS" -m "$PARALLEL_STREAMS" -n "$total" -d "$run/parallel" \
    --connect-to "127.0.0.1:$proxy_port" "http://127.0.0.1:$origin_port/upload" >"$run/h2load.out" 2>&1 || true
  python3 - "$run/h2load.out" "$total" "$PARALLEL_MIB" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
total, mib = int(sys.argv[2]), int(sys.argv[3])
m = re.search(r"finished in ([\d.]+)(m?s)", text)
ok = re.search(r"(\d+) succeeded", text)
if not m or not ok or int(ok.group(1)) != total:
    print("FAIL")
else:
    secs = float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)
    print(f"{total * mib / secs:.0f}")
EOF
}

through=() direct=() parallel=()
for round in $(seq 1 "$ROUNDS"); do
  t=$(curl_mibs "http://127.0.0.1:$origin_port/upload" --http2-prior-knowledge --connect-to "127.0.0.1:$origin_port:127.0.0.1:$proxy_port")
  d=$(curl_mibs "http://127.0.0.1:$origin_port/upload")
  p=$(h2load_mibs)
  echo "round $round: through the agent (h2c, one stream) $t MiB/s; straight to the origin (HTTP/1.1) $d MiB/s; h2load through the agent $p MiB/s"
  through+=("$t") direct+=("$d") parallel+=("$p")
done
median() { printf '%s\n' "$@" | grep -v FAIL | sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "FAIL" }'; }
echo "median: through the agent $(median "${through[@]}") MiB/s; straight $(median "${direct[@]}") MiB/s; h2load through the agent $(median "${parallel[@]}") MiB/s"
kill -0 "$agent" 2>/dev/null || { echo "the agent ended: $(tail -c 600 "$run/agent.out")" >&2; exit 1; }
