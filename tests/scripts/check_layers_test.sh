#!/usr/bin/env bash
# scripts/check-layers: a tree whose dependencies point up or loop fails with
# one line per fault; this source tree passes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/foundation/json" "$tree/src/shared/config" "$tree/src/net/http" "$tree/src/extra"
printf '#include "shared/config/x.h"\n#include "foundation/json/y.h"\n' > "$tree/src/foundation/json/a.cc"
printf '#include "net/http/client.h"\n' > "$tree/src/shared/config/ok.h"
printf 'qel_library(json DEPS qel_value\n  qel_config)\n' > "$tree/src/foundation/json/CMakeLists.txt"
printf 'qel_library(config DEPS qel_json qel_http)\n' > "$tree/src/shared/config/CMakeLists.txt"
printf 'qel_library(http DEPS qel_json)\n' > "$tree/src/net/http/CMakeLists.txt"

if "$root/scripts/check-layers" "$tree" 2> "$tree/err"; then
  echo "FAIL: a tree with upward dependencies passed"; exit 1
fi
expect() {
  grep -qF "$1" "$tree/err" || { echo "FAIL: missing: $1"; cat "$tree/err"; exit 1; }
}
expect 'src/foundation/json/a.cc includes "shared/config/x.h": foundation may not use shared'
expect 'qel_json links qel_config: foundation may not use shared'
expect 'src/extra is no subsystem of the order'
expect 'library dependencies form a loop'
if grep -q 'ok.h' "$tree/err"; then echo "FAIL: a downward include was refused"; exit 1; fi

"$root/scripts/check-layers" "$root" > /dev/null
echo "check-layers test: ok"
