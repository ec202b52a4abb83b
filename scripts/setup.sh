#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev patch xz-utils
  libcli11-dev libre2-dev libspdlog-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  # packaging: cpack's .deb dependencies come from dpkg-shlibdeps, which
  # needs file(1) to find the executables
  dpkg-dev file binutils
  # test peers and tools
  tinyproxy microsocks dante-server shadowsocks-libev nginx socat curl
  wireguard-go wireguard-tools iproute2 python3 wrk chromium procps util-linux haproxy
  openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# lwIP is built from Debian's source release with the project's options.
bash "$(dirname "$0")/fetch_lwip.sh"
