#pragma once
// A read-metrics accumulator split by read category: each read is counted in UNPAIRED, or in its
// end's category (FIRST_OF_PAIR, SECOND_OF_PAIR) and in PAIR. M is the accumulator of one category;
// B makes them (M* createMetric() const). The tables are M's, each row led by its category label
// and each title by "CATEGORY".
//
// How a read reaches its categories: an M that can measure a read once into a tally and add the
// tally to its counts (the PerReadTally requirement below) is measured once and the tally added to
// each category. Any other M counts the read into an emptied scratch accumulator, which is merged
// into each category: the same counts, at the price of an emptying and two merges per read.
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/read_metrics.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

// M::Tally holds what one read adds; measure fills it from the read (a const call), add counts it.
template <class M>
concept PerReadTally = requires(M& m, const M& c, typename M::Tally& t, const BAMRead* read, const std::string& ref,
                                Locus at) {
    c.measure(read, ref, at, t);
    m.add(t);
};

template <class M>
struct TallyOf {
    struct type {};
};
template <PerReadTally M>
struct TallyOf<M> {
    using type = typename M::Tally;
};

// Counts each read in its categories: UNPAIRED, or its end's category and PAIR. kTally chooses the
// tally path (only for an M with PerReadTally); false keeps the scratch path.
template <class M, class B, bool kTally = PerReadTally<M>>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    enum { UNPAIRED, FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR };

    explicit MultiCategroyReadMetric(const B& builder) : scratch(builder.createMetric()) {
        for (int i = 0; i < 4; ++i) categories.emplace_back(builder.createMetric());
    }

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override {
        M* end = categories[UNPAIRED].get();
        M* pair = nullptr;
        if (read->flag & BAM_FPAIRED) {
            end = categories[(read->flag & BAM_FREAD1) ? FIRST_OF_PAIR : SECOND_OF_PAIR].get();
            pair = categories[PAIR].get();
        }
        if constexpr (kTally) {
            static_assert(PerReadTally<M>, "the tally path needs M::Tally, measure and add");
            scratch->measure(read, ref, refStart, tally);
            end->add(tally);
            if (pair) pair->add(tally);
        } else {
            scratch->reset();
            scratch->handleRead(read, ref, refStart);
            end->merge(*scratch);
            if (pair) pair->merge(*scratch);
        }
    }
    void merge(const ReadMetrics& other_) override {
        const auto& o = dynamic_cast<const MultiCategroyReadMetric&>(other_);
        for (size_t i = 0; i < 4; ++i) categories[i]->merge(*o.categories[i]);
    }
    void reset() override {
        for (auto& c : categories) c->reset();
    }
    void finalize() override {
        for (auto& c : categories) c->finalize();
    }
    int numTables() const override { return categories[UNPAIRED]->numTables(); }
    void getTitles(std::vector<std::string>& titles) override {
        const size_t n = (size_t)numTables();
        std::vector<std::string> in;
        categories[UNPAIRED]->getTitles(in);
        if (in.size() != n) throw std::runtime_error("inTitles.size() != nType");
        titles.clear();
        for (const std::string& t : in) titles.push_back("CATEGORY\t" + t);
    }
    void getLines(std::vector<std::vector<std::string>>& lines) override {
        const size_t n = (size_t)numTables();
        std::vector<std::vector<std::string>> in[4];
        for (int i = 0; i < 4; ++i) {
            categories[(size_t)i]->getLines(in[i]);
            if (in[i].size() != n) throw std::runtime_error("inTextOutput[i].size() != nType");
        }
        static const char* const kLabels[4] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
        lines.assign(n, {});
        auto add = [&](int cat) {
            for (size_t j = 0; j < n; ++j)
                for (const std::string& l : in[cat][j]) lines[j].push_back(std::string(kLabels[cat]) + "\t" + l);
        };
        const bool havePairs = categories[FIRST_OF_PAIR]->getReadCount() > 0;
        if (havePairs) {
            add(FIRST_OF_PAIR);
            add(SECOND_OF_PAIR);
            add(PAIR);
        }
        if (categories[UNPAIRED]->getReadCount() > 0 || !havePairs) add(UNPAIRED);
    }
    long getReadCount() const override {
        return categories[UNPAIRED]->getReadCount() + categories[PAIR]->getReadCount();
    }

private:
    std::vector<std::unique_ptr<M>> categories;
    std::unique_ptr<M> scratch;     // measures reads (tally path) or counts one read (scratch path)
    typename TallyOf<M>::type tally;  // the tally path's, reused for every read
};
