#!/bin/sh
# Usage: run_in_private_hosts.sh HOSTS_FILE COMMAND [ARG...]
# Runs COMMAND in a private mount namespace in which /etc/hosts is HOSTS_FILE,
# so that host names resolve to the test's loopback servers while the
# machine's own /etc/hosts stays as it is. Needs root, or unprivileged user
# namespaces (COMMAND then runs as root of its own user namespace).
set -eu
if [ "$#" -lt 2 ]; then
    echo "usage: $0 HOSTS_FILE COMMAND [ARG...]" >&2
    exit 2
fi
hosts=$(realpath "$1")
shift
if [ "$(id -u)" -eq 0 ]; then
    namespaces="--mount"
else
    namespaces="--user --map-root-user --mount"
fi
# The inner shell gets the hosts file as $0 and the command as "$@".
# shellcheck disable=SC2086
exec unshare $namespaces --propagation private -- \
    /bin/sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
