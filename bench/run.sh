#!/bin/sh
# Builds flashsim and the benchmark in an optimised tree of their own and runs
# the whole-part update benchmark. Arguments go to flashsim_bench
# (--repeat N, --work DIR, --flashrom PATH).
#
#   bench/run.sh                      Release build in build-bench/
#   FLASHSIM_BENCH_LTO=1 bench/run.sh Release with link-time optimisation in
#                                     build-bench-lto/: the primitives then
#                                     inline into the module's polling loops,
#                                     as they would in one firmware image.
#                                     LTO merges the module's objects, so the
#                                     fresh-image snapshot the tests rely on
#                                     is empty there; flashsim builds one board
#                                     per process and does not need it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lto=${FLASHSIM_BENCH_LTO:-0}
if [ "$lto" = 1 ]; then
  build=${FLASHSIM_BENCH_BUILD:-"$root/build-bench-lto"}
  ipo=ON
else
  build=${FLASHSIM_BENCH_BUILD:-"$root/build-bench"}
  ipo=OFF
fi
command -v flashrom >/dev/null 2>&1 || {
  echo "bench/run.sh: flashrom is not installed (apt-get install flashrom)" >&2
  exit 1
}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION="$ipo" >/dev/null
fi
cmake --build "$build" --target flashsim flashsim_bench
exec "$build/bin/flashsim_bench" "$@"
