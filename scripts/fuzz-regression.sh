#!/usr/bin/env bash
# Runs every fuzz target for a fixed number of runs over its seed corpus
# (fuzz/corpus/<name>/): a regression check, not a search. New inputs the
# runs find go to a scratch folder, never into the repository.
#
#   scripts/fuzz-regression.sh            build (the test tree's velder_fuzz) and run them all
#   scripts/fuzz-regression.sh json url   only these targets
#
# The targets come from the test tree (build/test), which builds them from the
# objects the tests use: after scripts/test.sh only the targets are left to
# link. VELDER_FUZZ_TREE=fuzz takes the separate fuzz tree instead.
# VELDER_FUZZ_RUNS (default 10000) runs per target; VELDER_FUZZ_JOBS targets
# at once (default: VELDER_JOBS, else 3); VELDER_FUZZ_NO_BUILD=1 skips the build.
# Exits non-zero when any target finds something; the last line reads
# "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${VELDER_FUZZ_RUNS:-10000}"
jobs="${VELDER_FUZZ_JOBS:-${VELDER_JOBS:-3}}"
tree="${VELDER_FUZZ_TREE:-test}"
case "$tree" in
  test|fuzz) ;;
  *) echo "unknown fuzz tree: $tree (test or fuzz)" >&2; exit 2 ;;
esac
bin="$root/build/$tree/fuzz"

if [ "${VELDER_FUZZ_NO_BUILD:-}" != "1" ]; then
  # A tree that is already configured (scripts/test.sh) is built as it
  # stands: configuring it a second time reorders the Kerberos headers'
  # -isystem option that pkg-config hands over (first configure against the
  # next ones), which changes the compile line of every module and rebuilds
  # them all.
  if [ -f "$root/build/$tree/build.ninja" ]; then
    cmake --build "$root/build/$tree" --parallel "${VELDER_JOBS:-3}" --target velder_fuzz \
      || { echo "0 passed, 1 failed (build)"; exit 1; }
  else
    VELDER_JOBS="${VELDER_JOBS:-3}" bash "$root/scripts/build.sh" "$tree" velder_fuzz || { echo "0 passed, 1 failed (build)"; exit 1; }
  fi
fi

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# Bodies decoded from compressed seeds need longer inputs than the parsers.
max_len_of() {
  case "$1" in
    body_codec) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local name="$1"
  local exe="$bin/fuzz_$name" log="$scratch/$name.log"
  mkdir -p "$scratch/$name"
  if [ ! -x "$exe" ]; then
    echo "missing $exe" >"$log"
    echo "FAIL $name" >"$scratch/$name.result"
    return
  fi
  # -seed fixes the mutations; the total-time guard stops a run that hangs
  # without ever tripping a single input's time-out.
  if (cd "$scratch/$name" && "$exe" -runs="$runs" -seed=1 -max_len="$(max_len_of "$name")" -timeout=25 \
        -rss_limit_mb=2560 -max_total_time=300 -print_final_stats=1 \
        "$scratch/$name" "$root/fuzz/corpus/$name") >"$log" 2>&1; then
    echo "PASS $name" >"$scratch/$name.result"
  else
    echo "FAIL $name" >"$scratch/$name.result"
  fi
}
export -f run_one max_len_of
export root bin runs scratch

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

passed=0
failed=0
for name in "${targets[@]}"; do
  result="$(cat "$scratch/$name.result" 2>/dev/null || echo "FAIL $name")"
  echo "$result"
  if [[ "$result" == PASS* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    # The finding and the reproducer's name (libFuzzer writes crash-*/leak-*/timeout-* beside it).
    tail -n 40 "$scratch/$name.log" | sed "s/^/  [$name] /"
    for f in "$scratch/$name"/crash-* "$scratch/$name"/leak-* "$scratch/$name"/timeout-* "$scratch/$name"/oom-*; do
      [ -e "$f" ] && echo "  [$name] reproducer (base64): $(base64 -w0 "$f" | head -c 4000)"
    done
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
