#!/usr/bin/env bash
# Installs a configured tree into a scratch folder (cmake --install with
# DESTDIR) and checks what systemd makes of the installed unit. systemd-analyze
# verify exits 0 on unknown keys and bad values, so any line it prints fails.
#   verify_unit.sh <build tree>
set -uo pipefail
build="$1"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

DESTDIR="$scratch" cmake --install "$build" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; echo "cmake --install failed"; exit 1; }
unit="$(find "$scratch" -path '*/lib/systemd/system/velder.service' -print -quit)"
[ -n "$unit" ] || { cat "$scratch/install.log"; echo "velder.service was not installed"; exit 1; }
exec_path="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -x "$scratch$exec_path" ] || { echo "ExecStart=$exec_path is not the installed agent"; exit 1; }
for key in 'Type=notify' 'Restart=on-failure' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
           'ProtectHome=yes' 'PrivateTmp=yes' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' 'TimeoutStopSec=45s'; do
  grep -qx "$key" "$unit" || { echo "the unit lacks $key"; exit 1; }
done

# The unit as installed, its ExecStart pointed into the scratch root so that
# verify finds the binary.
sed "s#^ExecStart=#ExecStart=$scratch#" "$unit" >"$scratch/velder.service"
out="$(systemd-analyze verify "$scratch/velder.service" 2>&1)"
rc=$?
if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
  echo "$out"
  echo "systemd-analyze verify: exit $rc"
  exit 1
fi
echo "velder.service verified"
