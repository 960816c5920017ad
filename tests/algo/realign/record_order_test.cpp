// The window's output order: the same as a stable sort by the whole-record comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "algo/realign/record_order.h"
#include "readdata/bam/bam_record.h"

namespace {

// Records crowded on few positions so that most ties go past contig and position: strands,
// names, tags and identical twins (whose first-come order must stay).
TEST(RecordOrder, EqualsAStableSortByTheWholeRecordComparison) {
    std::mt19937 rng(29);
    for (int round = 0; round < 20; ++round) {
        std::vector<bam1_t*> recs;
        const int n = 1 + (int)(rng() % 300);
        for (int i = 0; i < n; ++i) {
            bam1_t* r = bam_init1();
            const char name[] = {'r', (char)('0' + rng() % 5), 0};
            const uint32_t cigar = 10u << 4;  // 10M
            const int tid = (int)(rng() % 2), pos = 1000 + (int)(rng() % 4);
            const int flag = (rng() % 2) ? 0x10 : 0;
            const uint8_t aux[] = {'N', 'M', 'C', (uint8_t)(rng() % 2), 'X', 'T', 'A', (uint8_t)('a' + rng() % 2)};
            const char* seq = (rng() % 2) ? "ACGTACGTAC" : "ACGTACGTAA";
            EXPECT_EQ(0, bam_set_record(r, name, 2, flag, tid, pos, pos + 10, 60, 1, &cigar, -1,
                                        -1, 0, 10, seq, nullptr, (rng() % 3) ? 8 : 4, aux));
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
