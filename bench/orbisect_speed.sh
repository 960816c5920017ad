#!/usr/bin/env bash
# Orbisect's wall time and peak memory at 1, 2, 4 and 8 threads as ratios to bcftools and freebayes,
# with the per-timer breakdown (the shared caller speed bench, bench/weftcall_speed.sh).
# usage: bench/orbisect_speed.sh DATASET_DIR [threads...]   (default threads: 1 2 4 8)
[ $# -gt 1 ] || set -- "${1:?usage: orbisect_speed.sh DATASET_DIR [threads...]}" 1 2 4 8
CALLER_ALGO=Orbisect exec "$(dirname "$0")/weftcall_speed.sh" "$@"
