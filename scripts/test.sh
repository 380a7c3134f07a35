#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
# The integration tests start their own nats-server and PostgreSQL on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi
# On a small machine, shorter fuzz runs, a smaller burst (and flood during an outage) and a
# shorter termination storm keep CI well under 30 minutes.
if [ "$(nproc)" -lt 4 ]; then
  export NATSAPI_FUZZ_SCALE=${NATSAPI_FUZZ_SCALE:-50}
  export NATSAPI_BURST_REPORTS=${NATSAPI_BURST_REPORTS:-300000}
  export NATSAPI_LONG_SUBJECT_REPORTS=${NATSAPI_LONG_SUBJECT_REPORTS:-50000}
  export NATSAPI_STORM_STATEMENTS=${NATSAPI_STORM_STATEMENTS:-10000}
  export NATSAPI_GROUP_BURST_REPORTS=${NATSAPI_GROUP_BURST_REPORTS:-30000}
fi

cmake --preset default
cmake --build build/default -j "$jobs"
ctest --test-dir build/default --output-on-failure -j "$jobs" --timeout 300

# The same tests under AddressSanitizer with UBSan, the threaded parts under
# ThreadSanitizer; then each fuzz target for a bounded time.
bash scripts/ci-sanitizers.sh asan tsan
bash scripts/ci-fuzz.sh

# The Debian package installs into a throwaway root and runs.
bash scripts/check-package.sh
