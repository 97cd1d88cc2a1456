#!/bin/sh
# Installs the pinned DAP client library into tests/dap/node_modules with `npm ci`,
# unless it is already installed from the same lock file (a stamp of the lock's hash).
set -eu
cd "$(dirname "$0")"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: tools/ensure-deps.sh installs nodejs and npm" >&2
  exit 1
fi
stamp=node_modules/.lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
