// The settings of Twinmark that its marking and mate-fixing routines read.
#pragma once

struct TwinmarkParam {
    int pair_start_dist_thr = 600;
    int readbehind = 1200;
    int readahead = 600;
    int clip = 1;                // nonzero: 5' positions include soft-clipped bases
    int output_dup_read_name = 0;  // nonzero: read names break ties
};
