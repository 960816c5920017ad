// The parameter block of the structural-variant caller: the first pass over the reads (Riftcall)
// reads a few of its fields, the later stages read the rest. A plain block, copied field by field;
// every field starts at its default, so a block made anywhere holds the same values until a
// builder changes them.
#pragma once

#include <string>

struct ZaduSVAlgoParam {
    // First pass: soft-clip evidence within this many bases of an existing candidate position
    // joins that position.
    int max_locus_gap = 0;
    // First pass, syn_mode only: a candidate position is written only when the supporting reads
    // of its groups total more than this.
    int min_read_support = 3;
    int max_seq_padding = 150;
    // First pass: the shortest clipped sequence of a candidate, and the largest breakpoint shift
    // tolerated in the support check.
    int min_mut_len = 10;
    // First pass: a candidate needs more than this many agreeing reads.
    int init_min_read_support = 1;
    int gaptolinit = 20;
    int MinSVSize = 150;
    int MaxSVSize = 1000000;
    int MinMutLen = 40;
    int MinReadSupport = 8;
    int InitMinMutLen = 70;
    int InitMinReadSupport = 5;
    int minMatchLen = 40;
    int minReadPairSupport = 10;
    int isize_margin = 500;
    // First pass: the smallest mapping quality of a discordant read (its low 8 bits count).
    int min_maq_sv = 6;
    // First pass: 1 changes the soft-clip rules (reads clipped at both ends, MAPQ 255, group sums).
    int syn_mode = 0;
    // First pass: a pair whose distance lies strictly between these is a normal pair.
    int min_isize = -500;
    int max_isize = 1000;
    int pairend_mode = 1;
    // Below -999: the stages derive their read-support threshold themselves.
    int sv_min_read_support = -1000;
    bool min_maq_given = false;
    bool max_sv_size_given = false;
    bool min_sv_size_given = false;
    // First pass: reads whose read flags (extended flags << 16 | SAM flag) meet this mask are not
    // fetched. Resolved from read_flag_mask over the fixed default when the samples are checked.
    int drop_flag_mask = 0;
    // Bits of drop_flag_mask that read_flag_mask may not change.
    int fixed_flag_mask = 0;
    std::string read_flag_mask;  // "drop=...,pass=..." text
    std::string sv_type;
};
