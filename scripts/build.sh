#!/usr/bin/env bash
# Configures and builds everything into build/. All output goes to standard error, so a caller
# can keep standard output for the host's JSON-RPC lines.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
ninja -C build "$@" >&2
