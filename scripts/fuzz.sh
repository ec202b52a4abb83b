#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one
# for a while (default 60 s each): scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPRA_FUZZ=ON >&2
cmake --build build-fuzz --target fuzz_decapsulate fuzz_config -j"$(nproc)" >&2
for target in fuzz_decapsulate fuzz_config; do
  corpus="build-fuzz/corpus/${target}"
  mkdir -p "${corpus}"
  echo "== ${target} (${seconds} s)" >&2
  "build-fuzz/tests/vpn/${target}" -max_total_time="${seconds}" -max_len=4096 -print_final_stats=1 "${corpus}" >&2
done
