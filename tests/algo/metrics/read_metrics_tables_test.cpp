// How the read-metrics framework writes the tables of its totals at the end of a run: each table as
// title line, data lines and an empty line, totals in order; and what happens when an accumulator's
// titles or line lists do not match its table count.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/metrics_file.h"
#include "algo/metrics/read_metrics.h"
#include "support/test_files.h"

namespace {

// An accumulator that reports `tables` tables but hands out `titles` titles and `lists` line lists.
// Title j is "<tag>_T<j>", list j holds the lines "<tag>_L<j>a" and "<tag>_L<j>b".
struct Shape {
    int tables, titles, lists;
};

class ShapedTables : public ReadMetrics {
public:
    ShapedTables(std::string tag, Shape shape, int* finalized) : tag_(std::move(tag)), shape_(shape), finalized_(finalized) {}
    void handleRead(const BAMRead*, const std::string&, Locus) override {}
    void merge(const ReadMetrics& other) override { (void)dynamic_cast<const ShapedTables&>(other); }
    void reset() override {}
    void finalize() override { ++*finalized_; }
    int numTables() const override { return shape_.tables; }
    void getTitles(std::vector<std::string>& titles) override {
        for (int j = 0; j < shape_.titles; ++j) titles.push_back(tag_ + "_T" + std::to_string(j));
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        for (int j = 0; j < shape_.lists; ++j)
            lines.push_back({tag_ + "_L" + std::to_string(j) + "a", tag_ + "_L" + std::to_string(j) + "b"});
    }
    long getReadCount() const override { return 0; }

private:
    std::string tag_;
    Shape shape_;
    int* finalized_;
};

class ShapedFactory : public ReadMetricsFactory {
public:
    ShapedFactory(std::string tag, Shape shape, int* finalized) : tag_(std::move(tag)), shape_(shape), finalized_(finalized) {}
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<ShapedTables>(tag_, shape_, finalized_);
    }

private:
    std::string tag_;
    Shape shape_;
    int* finalized_;
};

// A metrics algo with three totals: a well-formed one of two tables, the one under test, and a
// well-formed one of one table after it.
class ThreeTotals : public ReadMetricsAlgo {
public:
    ThreeTotals(AlgoContext* ctx, const std::string& path, Shape middle, int finalized[3])
        : ReadMetricsAlgo(ctx, "Shaped") {
        factories.push_back(std::make_unique<ShapedFactory>("A", Shape{2, 2, 2}, &finalized[0]));
        factories.push_back(std::make_unique<ShapedFactory>("M", middle, &finalized[1]));
        factories.push_back(std::make_unique<ShapedFactory>("Z", Shape{1, 1, 1}, &finalized[2]));
        outputs.push_back(path);
        openMetricsFile(output, path, "#cmd");
        for (const auto& f : factories) metrics.push_back(f->create());
    }
};

TEST(ReadMetricsTables, TitleAndLineCountsMustMatchTheTableCount) {
    const std::string a = "A_T0\nA_L0a\nA_L0b\n\nA_T1\nA_L1a\nA_L1b\n\n";
    const std::string z = "Z_T0\nZ_L0a\nZ_L0b\n\n";
    struct Case {
        Shape middle;
        std::string error;     // "" when the tables are written
        std::string expected;  // the whole file when written
    };
    const Case cases[] = {
        {{1, 1, 1}, "", "#cmd\n" + a + "M_T0\nM_L0a\nM_L0b\n\n" + z},
        {{0, 0, 0}, "", "#cmd\n" + a + z},  // no tables: nothing at all, not even an empty line
        {{2, 1, 2}, "titles.size() != nType", ""},
        {{1, 2, 1}, "titles.size() != nType", ""},
        {{1, 0, 1}, "titles.size() != nType", ""},
        {{2, 2, 1}, "lines.size() != nType", ""},
        {{1, 1, 2}, "lines.size() != nType", ""},
        {{1, 0, 0}, "titles.size() != nType", ""},  // titles are checked before lines
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tables " + std::to_string(c.middle.tables) + ", titles " + std::to_string(c.middle.titles) +
                     ", lists " + std::to_string(c.middle.lists));
        testsupport::TempDir dir;
        const std::string path = dir / "t.txt";
        AlgoContext ctx;
        int finalized[3] = {0, 0, 0};
        {
            ThreeTotals algo(&ctx, path, c.middle, finalized);
            if (c.error.empty()) {
                algo.close();
                EXPECT_EQ(testsupport::readFile(path), c.expected);
                EXPECT_EQ(finalized[2], 1);
            } else {
                try {
                    algo.close();
                    ADD_FAILURE() << "close did not fail";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(std::string(e.what()), c.error);
                }
                // It stops at the faulty total: the one after it is not even finalized.
                EXPECT_EQ(finalized[0], 1);
                EXPECT_EQ(finalized[1], 1);
                EXPECT_EQ(finalized[2], 0);
            }
        }
        // A failed run leaves no table file, not even the tables of the totals before the faulty
        // one, and no unfinished file beside it.
        if (!c.error.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        }
    }
}

}  // namespace
