#!/bin/sh
# Builds flashsim and the benchmark in an optimised tree of their own
# (build-bench/, Release) and runs the benchmark against flashrom. flashsim is
# linked with link-time optimisation in every tree (cmake/LtoCopy.cmake), so
# this is the flashsim the default preset builds too. Arguments go to
# flashsim_bench (--repeat N, --growth-repeat N, --no-growth, --work DIR,
# --flashrom PATH).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FLASHSIM_BENCH_BUILD:-"$root/build-bench"}
command -v flashrom >/dev/null 2>&1 || {
  echo "bench/run.sh: flashrom is not installed (apt-get install flashrom)" >&2
  exit 1
}
# -O2, the optimisation the default preset's flashsim has (GCC 12 at -O3 also
# reports false -Wrestrict errors in std::string code, which -Werror stops at).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build "$build" --target flashsim flashsim_bench
exec "$build/bin/flashsim_bench" "$@"
