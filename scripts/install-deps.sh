#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpq-dev libssl-dev nlohmann-json3-dev libsystemd-dev libmicrohttpd-dev
  postgresql-15 postgresql-client-15 nats-server pgbouncer openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmsgpack-cxx-dev libnats-dev
  prometheus  # tests and CI only: a real server to scrape the service, promtool for the alert rules
  iproute2 util-linux  # tests only: ss shows a listening socket's backlog, prlimit limits the service's descriptors
  systemd libseccomp-dev  # tests and the package check: the unit's verdicts, its system call filter applied by a launcher
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
