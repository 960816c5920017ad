// The coverage a partial output carries and the merge's check of its parts against each other.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/part_coverage.h"

namespace {

// Checks that a coverage object joins touching and overlapping stretches of a contig, and that the
// merge check refuses a part whose coverage repeats or crosses that of an earlier one. coverageOf
// adds a literal list in the order given; the second test hands two such objects to one
// PartCoverageCheck, part a before part b.
struct Stretch {
    const char* contig;
    int64_t start, end;
};

PartCoverage coverageOf(const std::vector<Stretch>& list) {
    PartCoverage c;
    for (const Stretch& s : list) c.add(s.contig, s.start, s.end);
    return c;
}

}  // namespace

TEST(PartCoverage, NeighbouringShardsJoin) {
    // The input is out of order: chrA 100-200 and 0-100 merely touch, 150-300 overlaps, and the
    // three end as one span 0-300, listed ahead of chrB although chrB was added first.
    const PartCoverage c = coverageOf({{"chrB", 0, 10}, {"chrA", 100, 200}, {"chrA", 0, 100}, {"chrA", 150, 300}});
    const std::vector<PartCoverage::Span> s = c.spans();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("chrA", s[0].contig);
    EXPECT_EQ(0, s[0].start);
    EXPECT_EQ(300, s[0].end);
    EXPECT_EQ("chrB", s[1].contig);
}

TEST(PartCoverage, MergeCheckRefusesRepeatsAndOverlapsOnly) {
    const struct {
        const char* name;
        std::vector<Stretch> first, second;
        const char* message;  // null: accepted
    } cases[] = {
        {"disjoint on one contig", {{"chrA", 0, 1000}}, {{"chrA", 1000, 2000}}, nullptr},
        {"other contigs", {{"chrA", 0, 1000}}, {{"chrB", 0, 1000}}, nullptr},
        {"both without reads", {}, {}, nullptr},
        {"the same stretches", {{"chrA", 0, 1000}, {NO_COOR, 0, 1}}, {{"chrA", 0, 1000}, {NO_COOR, 0, 1}},
         "part file b repeats part file a"},
        {"an overlap", {{"chrA", 0, 1000}}, {{"chrA", 900, 2000}}, "part file b overlaps part file a at chrA:901-1000"},
        {"both with the unmapped reads", {{"chrA", 0, 10}, {NO_COOR, 0, 1}}, {{"chrB", 0, 10}, {NO_COOR, 0, 1}},
         "part file b overlaps part file a at NO_COOR"},
    };
    for (const auto& c : cases) {
        PartCoverageCheck check("Algo");
        check.check("a", coverageOf(c.first));
        if (!c.message) {
            EXPECT_NO_THROW(check.check("b", coverageOf(c.second))) << c.name;
            continue;
        }
        try {
            check.check("b", coverageOf(c.second));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            // The message counts from 1 with both ends included: [0, 1000) and [900, 2000) share
            // [900, 1000), reported as 901-1000.
            EXPECT_NE(std::string::npos, std::string(e.what()).find(std::string("Algo: ") + c.message))
                << c.name << ": " << e.what();
        }
    }
}
