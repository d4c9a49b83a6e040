#!/usr/bin/env bash
# Whole nodes sharing a torrent through the connection library on loopback:
# scripts/demo with a small torrent and two downloading nodes. Reports
# SKIPPED (77) when a server it needs is not installed.
# Usage: swarm.sh SOURCE_DIR BINARY_DIR
set -u
for tool in turnserver mktorrent ss; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
BUILD_DIR=$2 DEMO_NO_BUILD=1 DEMO_SIZE_MIB=${SWARM_MIB:-4} DEMO_LEECHERS=2 DEMO_TIMEOUT=${SWARM_TIMEOUT:-150} \
  DEMO_PORT_BASE=${SWARM_PORT_BASE:-21000} exec bash "$1/scripts/demo"
