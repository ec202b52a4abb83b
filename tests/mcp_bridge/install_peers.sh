#!/usr/bin/env bash
# Installs the MCP SDK peers of the bridge tests from the committed lock
# file. Idempotent: does nothing while node_modules matches the lock file.
set -euo pipefail
cd "$(dirname "$0")"
exec 9>"${TMPDIR:-/tmp}/vespra-mcp-bridge-npm.lock"
flock 9
if [[ -f node_modules/.installed-lock.json ]] && cmp -s package-lock.json node_modules/.installed-lock.json; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >&2
cp package-lock.json node_modules/.installed-lock.json
