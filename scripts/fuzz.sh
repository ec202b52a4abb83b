#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one
# for a given time: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Every tests/<area>/fuzz/fuzz_<name>.cpp is a target. Each run starts from
# the seeds kept in the repository (tests/<area>/fuzz/corpus/<target>/, small
# inputs only) and the inputs that once crashed it
# (tests/<area>/fuzz/regressions/<target>/); what it learns goes to
# build-fuzz/corpus/<target>/ and a crashing input to build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
wanted=("$@")

paths=()
while IFS= read -r src; do
  area="${src#tests/}"
  area="${area%%/fuzz/*}"
  target="$(basename "${src}" .cpp)"
  if [[ ${#wanted[@]} -gt 0 && ! " ${wanted[*]} " =~ " ${target} " ]]; then continue; fi
  paths+=("${area}/${target}")
done < <(find tests -path '*/fuzz/fuzz_*.cpp' | sort)
if [[ ${#paths[@]} -eq 0 ]]; then
  echo "no fuzz target matches: ${wanted[*]}" >&2
  exit 2
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESPRA_FUZZ=ON >&2
cmake --build build-fuzz --target "${paths[@]##*/}" -j"$(nproc)" >&2

status=0
for path in "${paths[@]}"; do
  area="${path%/*}"
  target="${path##*/}"
  work="build-fuzz/corpus/${target}"
  crashes="build-fuzz/crashes/${target}"
  mkdir -p "${work}" "${crashes}"
  dirs=("${work}")
  for kept in "tests/${area}/fuzz/corpus/${target}" "tests/${area}/fuzz/regressions/${target}"; do
    if [[ -d "${kept}" ]]; then dirs+=("${kept}"); fi
  done
  echo "== ${target} (${seconds} s)" >&2
  if ! "build-fuzz/tests/${path}" -max_total_time="${seconds}" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="${crashes}/" "${dirs[@]}" >&2; then
    echo "!! ${target} found a failing input: see ${crashes}/ and add it to tests/${area}/fuzz/regressions/${target}/" >&2
    status=1
  fi
done
exit "${status}"
