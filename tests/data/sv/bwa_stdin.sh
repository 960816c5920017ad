#!/bin/sh
# The realignment aligner of the SV tests: reads FASTQ on stdin, the reference (bwa-indexed) as the
# last argument, writes SAM on stdout.
exec bwa mem "$1" -
