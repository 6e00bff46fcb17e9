#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer configuration and runs the whole test suite.
#
# The suite runs in a network namespace of its own with only loopback up:
# every peer a test needs (fake control plane, nginx, metadata fakes) listens
# on loopback, and whatever the agent would send elsewhere (cloud metadata
# probes, for one) fails at once instead of leaving the machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" test
cd "$root/build/test"
run=(ctest --output-on-failure --parallel "$(nproc)" "$@")
if [ "${VELDER_TEST_NETNS:-}" != "inside" ] && unshare --net true 2>/dev/null; then
  exec unshare --net env VELDER_TEST_NETNS=inside bash -c 'ip link set lo up && exec "$@"' bash "${run[@]}"
fi
exec "${run[@]}"
