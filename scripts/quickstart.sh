#!/usr/bin/env bash
# Installs the dependencies, builds the Release driver and runs the example job on examples/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
MORVATEL_CMAKE_ARGS="-DMORVATEL_TESTS=OFF" "$here/scripts/build.sh" release driver
exec "$here/examples/run-example.sh" "$here/build/release/bin/driver"
