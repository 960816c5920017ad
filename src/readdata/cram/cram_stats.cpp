/*
 * Counts the values of a data series and picks the codec from the counts, with small values in a
 * flat array and the rest in a map.
 */
#include "readdata/cram/cram_stats.h"

#include <climits>
#include <cstdio>

#include "readdata/cram/cram_structs.h"

void cram_stats_add(cram_stats* st, int32_t val) {
    st->nsamp++;
    // The cast turns negatives into large numbers, so one test sends both -1 and 1024 to the map.
    if ((uint32_t)val < 1024)
        st->freqs[val]++;
    else
        st->overflow[val]++;
}

void cram_stats_del(cram_stats* st, int32_t val) {
    if ((uint32_t)val < 1024) {
        st->nsamp--;
        if (st->freqs[val] > 0) st->freqs[val]--;
        return;
    }
    auto it = st->overflow.find(val);
    if (it == st->overflow.end()) {
        fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
        return;
    }
    st->nsamp--;
    if (--it->second == 0) st->overflow.erase(it);
}

int cram_stats_encoding(const cram_fd* fd, cram_stats* st) {
    int64_t ntot = 0;
    int32_t nvals = 0, minv = INT_MAX, maxv = INT_MIN;
    auto see = [&](int32_t v, int32_t n) {
        if (n <= 0) return;
        nvals++;
        ntot += n;
        if (v < minv) minv = v;
        if (v > maxv) maxv = v;
    };
    for (int i = 0; i < 1024; i++) see(i, st->freqs[i]);
    for (const auto& [v, n] : st->overflow) see(v, n);
    st->nvals = nvals;
    if (nvals < 2) return E_HUFFMAN;
    if (fd && fd->verbose > 1)
        fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%ld\n", minv, maxv, nvals, (long)ntot);
    // Volume is tested first: 300 samples of two values give E_EXTERNAL, while 250 samples of 200
    // values give E_BETA.
    if (ntot > 256) return E_EXTERNAL;
    if (nvals > 199) return E_BETA;
    return E_HUFFMAN;
}
