#!/bin/sh
# A stand-in aligner of the realignment tests, started as argv: fake_aligner.sh MODE [FILE] REF.
# It reads FASTQ on standard input and answers each read with one SAM record on chr1 at 101 with a
# CIGAR of the read's length, spoilt as MODE says:
#   good    every read answered well
#   none    nothing written
#   short   only the first read answered (an output cut short at a line end)
#   cut     every read answered, the last record's QUAL cut and its line end missing
#   far     position 999999999
#   contig  a contig the reference does not have
#   cigar   the CIGAR 5000000M
#   sleep   writes "<its pid> <its child's pid>" to FILE, then waits for a long sleep
mode=$1
if [ "$mode" = sleep ]; then
    sleep 300 &
    echo "$$ $!" > "$2.tmp" && mv "$2.tmp" "$2"
    wait
    exit 0
fi
n=0
last=
while read -r name && read -r seq && read -r plus && read -r qual; do
    n=$((n + 1))
    contig=chr1
    pos=101
    cigar=${#seq}M
    case $mode in
        none) continue ;;
        short) [ "$n" -gt 1 ] && continue ;;
        far) pos=999999999 ;;
        contig) contig=chrZ ;;
        cigar) cigar=5000000M ;;
    esac
    [ -n "$last" ] && printf '%s\n' "$last"
    last=$(printf '%s\t0\t%s\t%s\t60\t%s\t*\t0\t0\t%s\t%s' "${name#@}" "$contig" "$pos" "$cigar" "$seq" "$qual")
done
if [ -n "$last" ]; then
    if [ "$mode" = cut ]; then
        printf '%s' "$last" | cut -c 1-$((${#last} - 5)) | tr -d '\n'
    else
        printf '%s\n' "$last"
    fi
fi
exit 0
