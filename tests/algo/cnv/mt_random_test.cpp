// The segmentation's generator against R's default generator, bit for bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/cnv/mt_random.h"
#include "support/test_files.h"

namespace {

TEST(CnvMTRandom, EqualsRSetSeedRunif) {
    ASSERT_TRUE(testsupport::toolPresent("Rscript"));
    const std::string r = testsupport::run("Rscript -e 'set.seed(25); cat(sprintf(\"%a\", runif(10000)), sep=\"\\n\")' 2>&1");
    const std::vector<std::string> want = testsupport::splitLines(r);
    ASSERT_EQ(want.size(), 10000u) << r.substr(0, 300);
    MTRandom g(25);
    char buf[64];
    for (size_t i = 0; i < want.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%a", g.next());
        ASSERT_EQ(std::string(buf), want[i]) << "draw " << i;
    }
}

TEST(CnvMTRandom, ReseedKeepsThePosition) {
    MTRandom a(25), b(25);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(a.next(), b.next());
    // After k draws since the last twist, a reseed gives the tempered fresh words from k on.
    MTRandom k(7);
    for (int i = 0; i < 10; ++i) k.next();
    const int at = k.mti;
    k.reseed(-1);
    EXPECT_EQ(k.seed, 7);
    EXPECT_EQ(k.mti, at);
    // The fresh generator twists first; its state words before the twist are what k now outputs:
    // compare with a third generator that draws the same words through the same position.
    MTRandom ref(7);
    ref.mti = at;  // skip the twist: output the seeded words from position `at`
    for (int i = at; i < 624; ++i) ASSERT_EQ(k.next(), ref.next()) << i;
    // Both twist next, from the same state.
    EXPECT_EQ(k.next(), ref.next());
    k.reseed(11);
    EXPECT_EQ(k.seed, 11);
}

// skip(k) leaves the generator where k draws leave it, across twists and from any position.
TEST(CnvMTRandom, SkipEqualsDrawing) {
    for (int before : {0, 5, 623, 624}) {
        for (int k : {0, 1, 618, 619, 620, 624, 625, 1248, 5000}) {
            MTRandom drawn(25), skipped(25);
            for (int i = 0; i < before; ++i) {
                drawn.next();
                skipped.next();
            }
            for (int i = 0; i < k; ++i) drawn.next();
            skipped.skip(k);
            EXPECT_EQ(skipped.mti, drawn.mti) << before << " + " << k;
            for (int i = 0; i < 1300; ++i) ASSERT_EQ(skipped.next(), drawn.next()) << before << " + " << k << ", draw " << i;
        }
    }
}

}  // namespace
