#!/usr/bin/env bash
# Builds the project under a sanitizer in its own build directory and runs
# the tests there:
#   scripts/sanitize.sh asan [ctest args...]  AddressSanitizer + UBSan, build-asan/, every test
#   scripts/sanitize.sh tsan [ctest args...]  ThreadSanitizer, build-tsan/, the worker-level tests
# Worker processes started by the tests write their stderr to log files, so
# every sanitizer report goes to <build>/sanitizer-reports/ as well; the run
# fails when a test fails or when any report was written.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-asan}"
shift || true

case "${kind}" in
  asan)
    build=build-asan
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    # Every test: unit, integration and the workers they start.
    default_args=()
    ;;
  tsan)
    build=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    # The worker-level tests: the proxy worker and the statistics under
    # real concurrency (many runtime threads, flushes beside traffic).
    default_args=(-R "^(proxy_|faults_|traffic_stats_|StatsDir|StoreTest|cli_integration|shadowsocks_upstream)")
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest args...]" >&2
    exit 2
    ;;
esac

reports="$(pwd)/${build}/sanitizer-reports"
cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="${flags}" -DCMAKE_C_FLAGS="${flags}" \
  -DCMAKE_EXE_LINKER_FLAGS="${flags}" -DCMAKE_SHARED_LINKER_FLAGS="${flags}" >&2
cmake --build "${build}" -j"$(nproc)" >&2

rm -rf "${reports}"
mkdir -p "${reports}"
# intercept_memmem=0: the sanitizers check the whole haystack on every memmem call,
# which makes the statistics reader's counting pass quadratic (an 8 MB
# file took 4.4 s to parse instead of 0.12 s, past the stopping flush's bound).
export ASAN_OPTIONS="log_path=${reports}/asan:detect_leaks=1:abort_on_error=0:halt_on_error=1:intercept_memmem=0"
export UBSAN_OPTIONS="log_path=${reports}/ubsan:print_stacktrace=1:halt_on_error=1"
# Tests that bound the worker's memory skip that bound under a sanitizer.
export VESPRA_SANITIZER="${kind}"
export TSAN_OPTIONS="log_path=${reports}/tsan:halt_on_error=0:second_deadlock_stack=1:intercept_memmem=0"
# Leak reports of short-lived helper programs (curl, python) never come
# here: the options reach them, but only our binaries are instrumented.

args=("$@")
if [[ ${#args[@]} -eq 0 ]]; then args=("${default_args[@]}"); fi
status=0
(cd "${build}" && ctest --output-on-failure --timeout 900 -j2 "${args[@]}") || status=$?

if compgen -G "${reports}/*" > /dev/null; then
  echo "== sanitizer reports in ${reports}:" >&2
  for f in "${reports}"/*; do
    echo "-- ${f}" >&2
    head -n 60 "${f}" >&2
  done
  status=1
fi
exit "${status}"
