#!/bin/sh
# Usage: run_in_private_hosts.sh HOSTS_FILE [OPTION...] [--] COMMAND [ARG...]
# Runs COMMAND in a private mount namespace in which /etc/hosts is HOSTS_FILE,
# so that host names resolve to the test's loopback servers while the
# machine's own /etc/hosts stays as it is. Needs root, or unprivileged user
# namespaces (COMMAND then runs as root of its own user namespace).
#
# Options, applied in order inside the namespaces; nothing outside changes:
#   --tmpfs DIR         an empty file system over DIR
#   --bind FILE DEST    FILE over DEST; a DEST that does not exist is created,
#                       but only below an earlier --tmpfs
#   --hostname NAME     NAME as the host name (a UTS namespace of its own)
set -eu
if [ "$#" -lt 2 ]; then
    echo "usage: $0 HOSTS_FILE [OPTION...] [--] COMMAND [ARG...]" >&2
    exit 2
fi
hosts=$(realpath "$1")
shift
if [ "$(id -u)" -eq 0 ]; then
    namespaces="--mount --uts"
else
    namespaces="--user --map-root-user --mount --uts"
fi
# The inner shell gets the hosts file as $0, then the options and the
# command as "$@".
# shellcheck disable=SC2016
inner='
set -eu
mount --bind "$0" /etc/hosts
scratch=""
while [ "$#" -gt 0 ]; do
    case "$1" in
    --tmpfs)
        mount -t tmpfs velder-test "$2"
        scratch="$scratch
$2"
        shift 2 ;;
    --bind)
        if [ ! -e "$3" ]; then
            below=""
            for dir in $scratch; do
                case "$3" in "$dir"/*) below=yes ;; esac
            done
            if [ -z "$below" ]; then
                echo "run_in_private_hosts: $3 does not exist and is not below a --tmpfs" >&2
                exit 2
            fi
            mkdir -p "$(dirname "$3")"
            : > "$3"
        fi
        mount --bind "$2" "$3"
        shift 3 ;;
    --hostname)
        hostname "$2"
        shift 2 ;;
    --)
        shift
        break ;;
    *)
        break ;;
    esac
done
exec "$@"
'
# shellcheck disable=SC2086
exec unshare $namespaces --propagation private -- /bin/sh -c "$inner" "$hosts" "$@"
