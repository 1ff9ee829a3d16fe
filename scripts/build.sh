#!/usr/bin/env bash
# Configures and builds everything into build/. All output goes to standard error, so a caller
# can keep standard output for the host's JSON-RPC lines.
# With --sanitize first: the AddressSanitizer and UndefinedBehaviorSanitizer build in
# build-asan/, programs and tests only (no benchmarks). Other arguments go to ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build-asan
  config=(-DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON)
fi
if [ "${CI:-}" = true ] && ! grep -qs '^KIVO_LINE_TABLES_ONLY:BOOL=ON' "$dir/CMakeCache.txt"; then
  # CI: warnings are errors, so that a new one fails the run; debug information is line
  # tables only, which keeps backtraces and sanitizer reports whole and compiles quicker.
  cmake -S . -B "$dir" -G Ninja "${config[@]}" -DKIVO_WERROR=ON -DKIVO_LINE_TABLES_ONLY=ON >&2
elif [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${config[@]}" >&2
fi
ninja -C "$dir" "$@" >&2
