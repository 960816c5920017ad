#!/usr/bin/env bash
# Runs the example job on the bundled data with the given driver binary.
set -euo pipefail
driver=${1:?usage: run-example.sh <driver>}
"$driver" --version
