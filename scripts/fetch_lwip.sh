#!/usr/bin/env bash
# Fetches the lwIP source release from Debian's source package into
# .deps/lwip/ (not part of the repository). apt checks the files against
# the archive's signed index; the build checks the release's hash again.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=.deps/lwip
if compgen -G "$dest/lwip_*.orig.tar.xz" >/dev/null; then
  exit 0
fi

# Source entries for the archive the machine already uses.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/vespra-deb-src.sources
  elif [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/vespra-deb-src.list
  fi
  apt-get update -qq
fi

mkdir -p "$dest"
# apt drops privileges for the download; the folder must be the _apt user's to write.
tmp=$(mktemp -d)
chmod 755 "$tmp"
chown _apt "$tmp" 2>/dev/null || true
(cd "$tmp" && apt-get source --download-only -qq lwip >/dev/null)
mv "$tmp"/lwip_*.orig.tar.xz "$dest"/
rm -rf "$tmp"
echo "fetch_lwip: $(ls "$dest")" >&2
