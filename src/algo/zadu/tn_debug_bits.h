// The bits of a debug level (debugLevelFor, set per locus range by the "dbgloc" setting) that
// switch on the tumour/normal pipeline's listings on stderr.
#pragma once

enum TnDebugBit : int {
    TN_DEBUG_PIECE_READS = 0x2,      // a region piece's reads (and, for Duoweft, its clips)
    TN_DEBUG_ASSEMBLY = 0x4,         // the assembler's listing
    TN_DEBUG_PAIR_HMM = 0x8,         // the pair-HMM's rows per read
    TN_DEBUG_FILTERED_READS = 0x10,  // the reads after filtering, and after realignment
    TN_DEBUG_HAPLOTYPES = 0x20,      // the reads before trimming and before the pair-HMM, the trim
    TN_DEBUG_SCAN_LINES = 0x40,      // the scan's lines for each locus
    TN_DEBUG_SCAN_DUMP = 0x80,       // the scan's pileup dump and the observations of each read
    TN_DEBUG_SITES = 0x100,          // the site calling: alleles, likelihoods, downsampling, scores
};
