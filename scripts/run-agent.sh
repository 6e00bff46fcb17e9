#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground.
# Every argument is passed to the agent.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/build.sh" release velder >&2
exec "$root/build/release/src/app/velder" "$@"
