#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
# The integration tests start their own nats-server and PostgreSQL on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

cmake --preset default
cmake --build build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs" --timeout 300

# The Debian package installs into a throwaway root and runs.
bash scripts/check-package.sh
