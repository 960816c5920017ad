// The window's output order: the same as a stable sort by the whole-record comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/realign/record_order.h"
#include "readdata/bam/bam_record.h"

namespace {

// A name drawn by kind: short names that often repeat; names sharing a long prefix that differ
// past the first 7 bytes after it, or only in their last byte, or are prefixes of one another;
// bytes above 0x7f (strcmp compares them unsigned).
std::string drawName(int kind, std::mt19937& rng) {
    const std::string tail = std::to_string(rng() % 5);
    switch (kind) {
        case 0: return "r" + tail;
        case 1: return "INSTRUMENT:7:1101:" + std::string(rng() % 3, '1') + "0000000" + tail;
        case 2: return std::string(1 + rng() % 4, 'q');
        default: return std::string("x") + (char)(0x7e + rng() % 4) + tail;
    }
}

// Records crowded on few positions so that most ties go past contig and position: strands,
// names, tags and identical twins (whose first-come order must stay).
TEST(RecordOrder, EqualsAStableSortByTheWholeRecordComparison) {
    std::mt19937 rng(29);
    for (int round = 0; round < 40; ++round) {
        std::vector<bam1_t*> recs;
        const int n = 1 + (int)(rng() % 300);
        const int kind = round % 5;  // 4: all kinds mixed
        for (int i = 0; i < n; ++i) {
            bam1_t* r = bam_init1();
            const std::string name = drawName(kind < 4 ? kind : (int)(rng() % 4), rng);
            const uint32_t cigar = 10u << 4;  // 10M
            const int tid = (int)(rng() % 2), pos = (round % 3 == 0 ? -2 : 1000) + (int)(rng() % 4);
            const int flag = (rng() % 2) ? 0x10 : 0;
            const uint8_t aux[] = {'N', 'M', 'C', (uint8_t)(rng() % 2), 'X', 'T', 'A', (uint8_t)('a' + rng() % 2)};
            const char* seq = (rng() % 2) ? "ACGTACGTAC" : "ACGTACGTAA";
            EXPECT_EQ(0, bam_set_record(r, name.c_str(), (int)name.size(), flag, tid, pos, pos + 10, 60, 1, &cigar,
                                        -1, -1, 0, 10, seq, nullptr, (rng() % 3) ? 8 : 4, aux));
            recs.push_back(r);
        }
        std::vector<bam1_t*> expected = recs;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const bam1_t* a, const bam1_t* b) { return bam_compare_records(a, b, 4, 0, 0) < 0; });
        sortInRecordOrder(recs.data(), recs.size());
        EXPECT_EQ(recs, expected) << "round " << round;
        for (bam1_t* r : recs) bam_destroy1(r);
    }
}

}  // namespace
