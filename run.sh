#!/usr/bin/env bash
# Installs what is missing, builds, and starts the host on standard input and output.
# The data directory is KIVO_DESKTOP_DATA_DIR, else ~/.kivo-desktop.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh >&2
bash scripts/build.sh kivo-desktop-host-core
exec ./build/host-core/kivo-desktop-host-core "$@"
