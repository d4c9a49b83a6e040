#!/usr/bin/env bash
# The connection library stands alone: its archive needs no engine symbol,
# and no file of it includes the engine; its core reaches transports only
# through the operations table; and outside it, only the engine's bridge
# speaks to it, through its public header.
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
# The engine, the daemon and the tools see only the library's public API:
# its context stays private to it.
if grep -rnwE 'zel_ctx_t|g_ctx' "$src/engine" "$src/daemon" "$src/tools"; then
  echo "engine/, daemon/ or tools/ names the library's private context"; fail=1
fi
if grep -rnE '#include "zelconnect/(ks_public|ks_public_test)\.h"' "$src/engine" "$src/daemon" "$src/tools"; then
  echo "engine/, daemon/ or tools/ includes the library's private context header"; fail=1
fi
if grep -rlE '#include "(zelconnect|transport)/' "$src/engine" | grep -v '/bridge\.cpp$'; then
  echo "an engine file other than the bridge speaks to the library"; fail=1
fi
[ "$(nm "$archive" | grep -c ' T ')" -gt 0 ] || { echo "no symbols read from $archive"; fail=1; }
exit $fail
