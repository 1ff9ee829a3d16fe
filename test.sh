#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through ctest.
# ./test.sh --sanitize runs the same suite on the sanitizer build (build-asan/): any
# AddressSanitizer or UndefinedBehaviorSanitizer report, in a test or in a host it started,
# fails the run. Other arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")"
sanitize=0
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$sanitize" = 0 ]; then
  bash scripts/build.sh
  cd build
  ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
  exit 0
fi

bash scripts/build.sh --sanitize
# Reports go to files, printed at the end, so that a report of a child (a host that a test
# killed or whose exit it does not look at) fails the run too; the reporting process exits 1.
# Programs that are not ours (bash, curl, rg, apache) are not instrumented and read none of this.
reports=$(mktemp -d "${TMPDIR:-/tmp}/kivo-sanitizer.XXXXXX")
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
(cd build-asan && ctest --output-on-failure --timeout 600 -j "$jobs" "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
exit "$status"
