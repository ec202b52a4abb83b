#!/usr/bin/env bash
# Unpacks the lwIP release into a build folder, with Unix line endings,
# and applies the project's patches in order.
#   prepare_lwip.sh TARBALL PATCH_DIR OUT_DIR
set -euo pipefail
tarball=$1 patches=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
tar -xf "$tarball" -C "$out" --strip-components=1
find "$out/src" -name '*.[ch]' -exec sed -i 's/\r$//' {} +
for p in "$patches"/*.patch; do
  patch -d "$out" -p1 -N --batch --quiet < "$p"
done
