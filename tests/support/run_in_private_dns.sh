#!/bin/sh
# Usage: run_in_private_dns.sh DNS_SCRIPT COMMAND [ARG...]
# Runs COMMAND (with exec, so it keeps this process's id) in a network and
# mount namespace of its own: only loopback, /etc/resolv.conf pointing at
# 127.0.0.1, where the scripted DNS responder answers from DNS_SCRIPT. The
# machine's own network and resolver configuration stay as they are.
# Needs root (tests reach the namespace with nsenter).
set -eu
if [ "$#" -lt 2 ]; then
    echo "usage: $0 DNS_SCRIPT COMMAND [ARG...]" >&2
    exit 2
fi
here=$(dirname "$(realpath "$0")")
script=$(realpath "$1")
shift
exec unshare --net --mount --propagation private -- /bin/sh -c '
    set -e
    ip link set lo up
    dir=$(mktemp -d)
    echo "nameserver 127.0.0.1" > "$dir/resolv.conf"
    mount --bind "$dir/resolv.conf" /etc/resolv.conf
    /usr/bin/python3 "$0/dns_responder.py" "$1" "$dir/ready" &
    while [ ! -e "$dir/ready" ]; do sleep 0.05; done
    shift
    exec "$@"' "$here" "$script" "$@"
