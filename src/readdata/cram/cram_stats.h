// Value statistics of one CRAM data series while a container is encoded: how often each value
// occurs. Once the container has been seen, they choose the codec of the series and give the
// HUFFMAN and BETA encoders their parameters.
#pragma once

#include <cstdint>
#include <map>

struct cram_fd;

struct cram_stats {
    int32_t freqs[1024] = {};
    // Values outside 0..1023 (negatives included), created on first need, in value order.
    std::map<int32_t, int32_t> overflow;
    int64_t nsamp = 0;
    int32_t nvals = 0;
};

void cram_stats_add(cram_stats* st, int32_t val);
void cram_stats_del(cram_stats* st, int32_t val);
// The codec id for the series (E_HUFFMAN, E_BETA or E_EXTERNAL); stores nvals.
int cram_stats_encoding(const cram_fd* fd, cram_stats* st);
