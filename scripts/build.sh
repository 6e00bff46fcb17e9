#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised; the agent that runs)
#   scripts/build.sh test      -> build/test    (AddressSanitizer + UBSan; what the tests run,
#                                                and the libFuzzer targets of fuzz/ on the same objects)
#   scripts/build.sh fuzz      -> build/fuzz    (the libFuzzer targets alone, with ASan + UBSan)
# Extra arguments are passed to the build tool (for example a target name).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-release}"; shift || true

# ccache keys on paths relative to the repository, so clones in other folders share it;
# the test executables' precompiled headers need the pch_defines and include_file_* sloppiness.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 \
  CCACHE_SLOPPINESS=time_macros,pch_defines,include_file_mtime,include_file_ctime

case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DVELDER_WERROR=OFF -DVELDER_SANITIZE=OFF -DVELDER_BUILD_TESTS=OFF -DVELDER_BUILD_BENCH=OFF) ;;
  test)    args=(-DVELDER_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELDER_SANITIZE=ON -DVELDER_BUILD_TESTS=ON -DVELDER_BUILD_BENCH=OFF -DVELDER_BUILD_FUZZ=ON) ;;
  bench)   args=(-DVELDER_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer" -DVELDER_SANITIZE=OFF -DVELDER_BUILD_TESTS=OFF -DVELDER_BUILD_BENCH=ON) ;;
  fuzz)    args=(-DVELDER_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELDER_SANITIZE=ON -DVELDER_BUILD_TESTS=OFF -DVELDER_BUILD_BENCH=OFF -DVELDER_BUILD_FUZZ=ON) ;;
  *) echo "unknown build kind: $kind (release, test, bench or fuzz)" >&2; exit 2 ;;
esac

dir="$root/build/$kind"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 "${args[@]}" >/dev/null
jobs="${VELDER_JOBS:-$(nproc)}"
cmake --build "$dir" --parallel "$jobs" -- "$@"
