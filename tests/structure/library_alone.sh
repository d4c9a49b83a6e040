#!/usr/bin/env bash
# The connection library stands alone: its archive needs no engine symbol,
# and no file of it includes the engine; its core reaches transports only
# through the operations table.
set -euo pipefail
archive=$1 src=$2
fail=0
engine=$(nm -C -u "$archive" | grep -E ' (tr_|ks_peer|ks_bridge|ks_net)' || true)
if [ -n "$engine" ]; then
  echo "the library's archive needs engine symbols:"; echo "$engine"; fail=1
fi
if grep -rnE '#include "engine/' "$src/zelconnect" "$src/transport"; then
  echo "zelconnect/ or transport/ includes engine/"; fail=1
fi
if grep -rnE '#include "transport/' "$src/zelconnect"; then
  echo "zelconnect/ includes transport/"; fail=1
fi
[ "$(nm "$archive" | grep -c ' T ')" -gt 0 ] || { echo "no symbols read from $archive"; fail=1; }
exit $fail
