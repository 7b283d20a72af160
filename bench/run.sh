#!/bin/sh
# Builds flashsim, the floor program and the benchmark in the release
# preset's tree (build-release/: Release at -O2, flashsim's link-time-optimised
# copies compiled from a training profile, cmake/ProfileGuided.cmake) and runs
# the benchmark against flashrom and the floor. FLASHSIM_BENCH_BUILD names
# another tree for the same configuration. Arguments go to flashsim_bench
# (--repeat N, --growth-repeat N, --no-growth, --work DIR, --flashsim PATH,
# --floor PATH, --flashrom PATH); bench/README.md says what it prints.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FLASHSIM_BENCH_BUILD:-"$root/build-release"}
command -v flashrom >/dev/null 2>&1 || {
  echo "bench/run.sh: flashrom is not installed (apt-get install flashrom)" >&2
  exit 1
}
cd "$root"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target flashsim update_floor flashsim_bench
exec "$build/bin/flashsim_bench" "$@"
