#!/usr/bin/env bash
# Whole nodes sharing a torrent through the connection library on loopback:
# scripts/demo with a small torrent and two downloading nodes (one, with less
# data, under an emulator). Reports SKIPPED (77) when a server it needs is not
# installed.
# Usage: swarm.sh SOURCE_DIR BINARY_DIR [EMULATOR LINE...]
set -u
src=$1 bin=$2
shift 2
for tool in turnserver mktorrent ss; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
mib=4 leechers=2 timeout=150
if [ $# -gt 0 ]; then
  mib=2 leechers=1 timeout=600
fi
BUILD_DIR=$bin DEMO_NO_BUILD=1 DEMO_RUN="$*" DEMO_SIZE_MIB=$mib DEMO_LEECHERS=$leechers DEMO_TIMEOUT=$timeout \
  DEMO_PORT_BASE=21000 exec bash "$src/scripts/demo"
