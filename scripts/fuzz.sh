#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one
# for a while (default 60 s each): scripts/fuzz.sh [seconds]
# Inputs that once crashed a target live in tests/<area>/fuzz/regressions/<target>/
# and are replayed with its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(proxy_server/fuzz_connect_head proxy_server/fuzz_socks_reply vpn/fuzz_decapsulate vpn/fuzz_config vpn_socks/fuzz_socks5_wire vpn_socks/fuzz_stack_input mcp_bridge/fuzz_event_stream)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPRA_FUZZ=ON >&2
cmake --build build-fuzz --target "${targets[@]##*/}" -j"$(nproc)" >&2
for path in "${targets[@]}"; do
  target="${path##*/}"
  corpus="build-fuzz/corpus/${target}"
  mkdir -p "${corpus}"
  dirs=("${corpus}")
  regressions="tests/${path%/*}/fuzz/regressions/${target}"
  if [[ -d "${regressions}" ]]; then dirs+=("${regressions}"); fi
  echo "== ${target} (${seconds} s)" >&2
  "build-fuzz/tests/${path}" -max_total_time="${seconds}" -max_len=4096 -print_final_stats=1 "${dirs[@]}" >&2
done
