#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the agent needs.
# Idempotent; run as root (or through sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  clang-16 libclang-rt-16-dev g++ cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libssl-dev libnghttp2-dev libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libicu-dev libspdlog-dev libfmt-dev zlib1g-dev libc-ares-dev
  libhowardhinnant-date-dev libkrb5-dev libexpected-dev krb5-kdc krb5-admin-server krb5-user
  libjemalloc-dev libgtest-dev libbenchmark-dev
  curl nginx-light openssl nghttp2-client postgresql redis-server redis-tools socat wrk
  util-linux iproute2 ca-certificates
  python3 python3-prometheus-client python3-botocore python3-requests python3-urllib3 python3-httpx python3-h2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
