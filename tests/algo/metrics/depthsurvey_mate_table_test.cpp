// Depthsurvey's window-to-window mate table against the shared extractOverlappingMates it stands in
// for: the same pairs in the same order and the same reads left, in hand-made cases (repeated
// names, mates whose position rules them out) and over many random windows through one table, so
// that slots left from earlier windows, and the table's growth, are crossed.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "algo/metrics/depthsurvey_mate_table.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

constexpr Locus kNoMate = 0xFFFFFFFFu;

struct Reads {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Read>> reads;

    void add(const std::string& name, Locus start, Locus end, Locus mpos) {
        names.push_back(name);
        auto r = std::make_unique<Read>();
        r->start = start;
        r->end = end;
        r->mpos = mpos;
        reads.push_back(std::move(r));
    }
    // Name pointers once every name is in (the vector may have moved them while growing).
    std::list<Read*> list() {
        std::list<Read*> l;
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i]->name = names[i].c_str();
            l.push_back(reads[i].get());
        }
        return l;
    }
};

// Runs both on copies of the list; expects the same pairs and the same reads left.
void expectSame(depthsurvey::MateTable& table, Reads& r, const std::string& what) {
    std::list<Read*> ours = r.list(), theirs = r.list(), ourPairs, theirPairs;
    table.extract(ours, ourPairs);
    extractOverlappingMates(theirs, theirPairs);
    EXPECT_EQ(theirPairs, ourPairs) << what;
    EXPECT_EQ(theirs, ours) << what;
}

TEST(DepthsurveyMateTable, PairsAsTheSharedRuleDoes) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, Locus, Locus, Locus>> reads;  // name, start, end, mate position
        size_t pairs;  // reads moved out
    };
    const Case cases[] = {
        {"an overlapping pair", {{"a", 100, 250, 200}, {"a", 200, 350, 100}}, 2},
        {"the earlier mate's position past its end: only the later mate looks",
         {{"a", 100, 250, 300}, {"a", 300, 450, 100}}, 0},
        {"no mate position", {{"a", 100, 250, kNoMate}, {"a", 200, 350, kNoMate}}, 0},
        {"a third read of the name waits anew, a fourth pairs with it",
         {{"a", 100, 250, 120}, {"a", 120, 270, 100}, {"a", 140, 290, 100}, {"b", 150, 300, 160}, {"a", 160, 310, 100}},
         4},
        {"pairs leave in the order their second read comes, the first-seen mate first",
         {{"a", 100, 250, 180}, {"b", 110, 260, 150}, {"b", 150, 300, 110}, {"a", 180, 330, 100}}, 4},
        {"names that differ in one byte past the first eight",
         {{"readname_0001", 100, 250, 110}, {"readname_0002", 110, 260, 100}, {"readname_0001", 120, 270, 100}}, 2},
        {"names shorter than a hash step", {{"x", 100, 250, 110}, {"xy", 110, 260, 100}, {"x", 120, 270, 100}}, 2},
    };
    depthsurvey::MateTable table;
    for (const Case& c : cases) {
        Reads r;
        for (const auto& [name, start, end, mpos] : c.reads) r.add(name, start, end, mpos);
        expectSame(table, r, c.what);
        std::list<Read*> reads = r.list(), pairs;
        depthsurvey::MateTable fresh;
        fresh.extract(reads, pairs);
        EXPECT_EQ(c.pairs, pairs.size()) << c.what;
    }
}

TEST(DepthsurveyMateTable, SameAsTheSharedRuleOverManyWindowsOfOneTable) {
    std::mt19937 rng(7);
    depthsurvey::MateTable table;
    for (int window = 0; window < 300; ++window) {
        // Window sizes rise and fall, so the table grows between windows it has already used.
        const int n = (int)(rng() % (window < 150 ? 40 + window * 4 : 700));
        // Few names for many reads: names come back within a window and across windows.
        const int nameCount = 1 + n / 3;
        Reads r;
        Locus start = 1000;
        for (int i = 0; i < n; ++i) {
            start += rng() % 4;
            const Locus end = start + 1 + rng() % 150;
            const unsigned kind = rng() % 8;
            const Locus mpos = kind == 0 ? kNoMate : kind < 4 ? end + rng() % 300 : start - std::min<Locus>(start, rng() % 300);
            r.add("fragment:" + std::to_string(rng() % nameCount), start, end, mpos);
        }
        expectSame(table, r, "window " + std::to_string(window));
    }
}

}  // namespace
