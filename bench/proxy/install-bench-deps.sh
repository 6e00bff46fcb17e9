#!/usr/bin/env bash
# What the proxy benchmark needs beyond the build's own packages
# (scripts/install-deps.sh): the harness's origin, load tools and the peer
# proxies it compares the agent with (nginx, haproxy, squid), h2load
# and nghttp (bench/proxy/h2load.sh), and perf and heaptrack for profiling.
# Installs only what is missing.
set -euo pipefail
packages=(nginx-light haproxy nghttp2-client wrk openssl python3 gcc libssl-dev squid-openssl linux-perf heaptrack)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
