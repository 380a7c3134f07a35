#!/usr/bin/env bash
# Builds the Debian package (build/package/nats-api_<version>_<arch>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNATSAPI_TESTS=OFF -DNATSAPI_TOOLS=OFF
cmake --build build/package --target nats-api
(cd build/package && cpack -G DEB)
ls build/package/*.deb
