// How the read-metrics framework writes the tables of its totals at the end of a run: each table as
// title line, data lines and an empty line, totals in order; what happens when an accumulator's
// titles or line lists do not match its table count; and the same for the accumulator split by
// read category.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/metrics/metrics_file.h"
#include "algo/metrics/multi_category.h"
#include "algo/metrics/read_metrics.h"
#include "readdata/reads/read.h"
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

// One category's accumulator: counts reads; one table titled "T" whose one row is the read count.
// With `extraList`, a category that counted a second-of-pair read hands out one line list too many.
struct CountSettings {
    int titles = 1;
    bool extraList = false;
};

class CountReads : public ReadMetrics {
public:
    explicit CountReads(const CountSettings* s) : s_(s) {}
    void handleRead(const BAMRead* read, const std::string&, Locus) override {
        ++reads_;
        seconds_ += (read->flag & 0x80) != 0;
    }
    void merge(const ReadMetrics& other) override {
        const auto& o = dynamic_cast<const CountReads&>(other);
        reads_ += o.reads_;
        seconds_ += o.seconds_;
    }
    void reset() override { reads_ = seconds_ = 0; }
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override { titles.assign((size_t)s_->titles, "T"); }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        lines.push_back({std::to_string(reads_)});
        if (s_->extraList && seconds_ > 0) lines.push_back({});
    }
    long getReadCount() const override { return reads_; }

private:
    const CountSettings* s_;
    long reads_ = 0, seconds_ = 0;
};

struct CountBuilder {
    CountSettings settings;
    CountReads* createMetric() const { return new CountReads(&settings); }
};

using ByCategory = MultiCategroyReadMetric<CountReads, CountBuilder>;

// Unmapped reads of one base that differ only in their flag: the category split looks at nothing else.
std::vector<std::unique_ptr<BAMRead>> flagReads(const std::vector<int>& flags) {
    std::vector<std::unique_ptr<BAMRead>> reads;
    bam1_t* b = bam_init1();
    for (int f : flags) {
        bam_set_record(b, "r", 1, (uint16_t)f, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 1, "A", "I", 0, nullptr);
        reads.push_back(std::make_unique<BAMRead>(b, nullptr, false, 0));
    }
    bam_destroy1(b);
    return reads;
}

TEST(ReadMetricsTables, CategoryRowsComeInPairOrderThenUnpaired) {
    struct Case {
        std::vector<int> flags;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {{}, {"UNPAIRED\t0"}},  // at least one row, even without reads
        {{0, 0x10}, {"UNPAIRED\t2"}},
        {{0x41, 0x81, 0x41}, {"FIRST_OF_PAIR\t2", "SECOND_OF_PAIR\t1", "PAIR\t3"}},
        {{0, 0x41, 0x81}, {"FIRST_OF_PAIR\t1", "SECOND_OF_PAIR\t1", "PAIR\t2", "UNPAIRED\t1"}},
        // Paired without the first-of-pair bit counts as a second end; with no first end counted
        // the pair rows stay out and the (empty) unpaired row is written.
        {{0x1}, {"UNPAIRED\t0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        CountBuilder b;
        ByCategory total(b);
        const std::string ref;
        for (const auto& r : flagReads(c.flags)) {
            ByCategory one(b);  // as an engine's accumulator merged into the total
            one.handleRead(r.get(), ref, 0);
            total.merge(one);
        }
        std::vector<std::string> titles;
        total.getTitles(titles);
        EXPECT_EQ(titles, std::vector<std::string>{"CATEGORY\tT"});
        std::vector<std::vector<std::string>> lines;
        total.getLines(lines);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.rows);
    }
}

TEST(ReadMetricsTables, CategoryTableCountsMustMatch) {
    {
        CountBuilder b;
        b.settings.titles = 2;
        ByCategory total(b);
        std::vector<std::string> titles;
        EXPECT_THROW(
            try { total.getTitles(titles); } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "inTitles.size() != nType");
                throw;
            },
            std::runtime_error);
    }
    {
        // Only the second-of-pair and pair categories disagree: every category is checked.
        CountBuilder b;
        b.settings.extraList = true;
        ByCategory total(b);
        const auto reads = flagReads({0x41, 0x81});
        for (const auto& r : reads) total.handleRead(r.get(), std::string(), 0);
        std::vector<std::vector<std::string>> lines;
        EXPECT_THROW(
            try { total.getLines(lines); } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "inTextOutput[i].size() != nType");
                throw;
            },
            std::runtime_error);
    }
}

}  // namespace
