// concurrency tests: ZaduTablesConcurrency.*
// The power tables and the genotype cache are filled once and then read by every engine at once;
// the somatic likelihood model is called by every engine at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "algo/zadu/diploid_model.h"
#include "algo/zadu/power_calculator.h"
#include "algo/zadu/somatic_likelihood_model.h"

namespace {

// Runs WORK alone, then on eight threads at once: every thread must get the figures of the lone run.
template <class Work>
void expectSameOnEightThreads(const Work& work) {
    std::vector<double> alone;
    work(alone);
    std::vector<std::vector<double>> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back(work, std::ref(g));
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, alone);
}

TEST(ZaduTablesConcurrency, EightReadersOfOneTableAndOneCache) {
    PowerCalculator calc;
    calc.init(256, 0.001, 0.0, 2.0, 1.0);
    TumorPowerTable tumor;
    tumor.init(256, 0.001, 0.02, 6.3, 0.3, 1.0);
    VarAlleleDiploidModelWithCache germline;
    germline.init(0.5, 0.0);

    auto work = [&](std::vector<double>& out) {
        double L[10] = {0};
        for (int d = 0; d < 300; ++d) {
            out.push_back(calc.power(d, 0.2));
            out.push_back(tumor.power(d));
            germline.addBase(d % 4, (d / 4) % 4, d % 60, L);
        }
        out.insert(out.end(), L, L + 10);
    };
    expectSameOnEightThreads(work);
}

// The model keeps no state of its own, but the log-gamma of the C library writes a global sign
// (signgam); under ThreadSanitizer that write is a race when engines score sites side by side.
TEST(ZaduTablesConcurrency, SomaticLodsOnEightThreadsEqualOneThread) {
    auto work = [](std::vector<double>& out) {
        std::vector<double> L, lods;
        for (int site = 0; site < 40; ++site) {
            const int nRef = 10 + site % 7, nAlt = site % 5, nAllele = 2 + site % 2;
            L.clear();
            for (int i = 0; i < nRef + nAlt; ++i)
                for (int k = 0; k < nAllele; ++k) L.push_back((k == 0) == (i < nRef) ? -0.01 : -2.5 - 0.1 * k);
            SomaticLikelihoodModel::alleleLods(nRef + nAlt, nAllele, L, lods);
            out.insert(out.end(), lods.begin(), lods.end());
        }
    };
    expectSameOnEightThreads(work);
}

}  // namespace
