#!/usr/bin/env bash
# Orbisect's SNP and indel F1 against the data set's truth, beside bcftools mpileup | call -mv and
# freebayes (the shared caller accuracy bench, bench/weftcall_accuracy.sh).
# usage: bench/orbisect_accuracy.sh DATASET_DIR [threads] [extra Orbisect options...]
CALLER_ALGO=Orbisect exec "$(dirname "$0")/weftcall_accuracy.sh" "$@"
