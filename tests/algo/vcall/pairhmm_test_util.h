// Shared helpers of the pair-HMM tests: cases, engine runs and the Python oracle.
#pragma once

#include <cstdint>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"
#include "support/test_files.h"

namespace phmmtest {

struct Case {
    std::string read;
    std::vector<int> bq, iq, dq;
    int gcp = 10;
    std::vector<std::string> haps;
};

inline const std::vector<std::string>& allEngineNames() {
    static const std::vector<std::string> names = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                                   "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
    return names;
}

inline bool engineSupported(const std::string& name) {
    static const PairHMMCpu cpu = PairHMMCpu::detect();
    if (name.find("avx") != std::string::npos) return cpu.hasAVX();
    if (name.find("sse") != std::string::npos) return cpu.hasSSE41();
    return true;
}

inline std::string randomBases(std::mt19937& rng, int n, double nRate = 0.0) {
    static const char acgt[] = "ACGT";
    std::uniform_int_distribution<int> base(0, 3);
    std::uniform_real_distribution<double> u(0, 1);
    std::string s(n, 'A');
    for (char& c : s) c = u(rng) < nRate ? 'N' : acgt[base(rng)];
    return s;
}

// A read drawn from hap at offset with a few substitutions.
inline std::string readFrom(std::mt19937& rng, const std::string& hap, int offset, int len, int subs) {
    std::string r = hap.substr(offset, len);
    std::uniform_int_distribution<int> pos(0, static_cast<int>(r.size()) - 1);
    for (int k = 0; k < subs; ++k) {
        char& c = r[pos(rng)];
        c = c == 'A' ? 'C' : 'A';
    }
    return r;
}

inline Case randomCase(std::mt19937& rng, int R, int H, int nHaps, double nRate = 0.0) {
    Case c;
    std::string base = randomBases(rng, H, nRate);
    std::uniform_int_distribution<int> q(10, 40), iq(25, 50), off(0, std::max(0, H - R));
    c.read = H >= R ? readFrom(rng, base, off(rng), R, R / 30 + 1) : randomBases(rng, R, nRate);
    for (int i = 0; i < R; ++i) {
        c.bq.push_back(q(rng));
        c.iq.push_back(iq(rng));
        c.dq.push_back(iq(rng));
    }
    c.gcp = 10;
    c.haps.push_back(base);
    std::uniform_int_distribution<int> p(0, H - 1);
    for (int h = 1; h < nHaps; ++h) {
        // Variants of the first haplotype: a substitution, an insertion or a deletion somewhere.
        std::string v = base;
        int at = p(rng);
        switch (h % 3) {
            case 0: v[at] = v[at] == 'G' ? 'T' : 'G'; break;
            case 1: v.insert(v.begin() + at, 'C'); break;
            default: if (v.size() > 1) v.erase(v.begin() + at); break;
        }
        c.haps.push_back(v);
    }
    return c;
}

inline void setRead(PairHMM::Engine& e, const Case& c) {
    const int R = static_cast<int>(c.read.size());
    for (int i = 0; i < R; ++i)
        e.setPrior(R, i, static_cast<uint8_t>(c.bq[i]), static_cast<uint8_t>(c.iq[i]), static_cast<uint8_t>(c.dq[i]),
                   static_cast<uint8_t>(c.gcp));
}

inline int maxHap(const Case& c) {
    int m = 1;
    for (const auto& h : c.haps) m = std::max<int>(m, static_cast<int>(h.size()));
    return m;
}

// A read with random base, insertion and deletion qualities (in that order of draws, per base).
inline Case withRandomQuals(std::mt19937& rng, const std::string& read, std::vector<std::string> haps = {}) {
    Case c;
    c.read = read;
    std::uniform_int_distribution<int> q(10, 40), iq(25, 50);
    for (size_t i = 0; i < read.size(); ++i) {
        c.bq.push_back(q(rng));
        c.iq.push_back(iq(rng));
        c.dq.push_back(iq(rng));
    }
    c.haps = std::move(haps);
    return c;
}

// Haplotypes and the reads run against all of them in one batch.
struct SplitBatch {
    std::vector<std::string> haps;
    std::vector<Case> reads;
    // The haplotypes as alleles (pointing into haps), begun as a batch on e in the given orders
    // with e sized for the batch; Hm set to the longest haplotype's length.
    // The batch on e: its own from beginBatch, or shared (from prepareBatch of these haplotypes in
    // these orders), which e must take.
    std::vector<Allele> beginOn(PairHMM::Engine& e, const std::vector<int>& fwd, const std::vector<int>& bwd,
                                int& Hm, const std::shared_ptr<const PairHMM::Engine::Batch>& shared = nullptr) const {
        Hm = 1;
        std::vector<Allele> alleles;
        for (const auto& h : haps) {
            alleles.push_back({h.c_str(), static_cast<int>(h.size()), false});
            Hm = std::max<int>(Hm, static_cast<int>(h.size()));
        }
        e.resize(maxRead(), Hm, maxRead());
        if (shared)
            EXPECT_TRUE(e.useBatch(shared));
        else
            e.beginBatch(alleles.data(), static_cast<int>(alleles.size()), fwd.data(), bwd.data());
        return alleles;
    }
    int maxRead() const {
        int m = 1;
        for (const Case& c : reads) m = std::max<int>(m, static_cast<int>(c.read.size()));
        return m;
    }
};

// Each read of the batch through the split passes of e in the given orders, against the scalar
// engine scalarName computing every value afresh (no column reuse) at the batch's size.
inline void expectSplitEqualsScalar(PairHMM::Engine& e, const std::string& scalarName, const std::string& label,
                                    const SplitBatch& b, const std::vector<int>& fwd, const std::vector<int>& bwd,
                                    const std::shared_ptr<const PairHMM::Engine::Batch>& shared = nullptr) {
    const int H = static_cast<int>(b.haps.size());
    int Hm = 1;
    const std::vector<Allele> alleles = b.beginOn(e, fwd, bwd, Hm, shared);
    auto sca = PairHMM::createEngine(scalarName.c_str());
    sca->resize(b.maxRead(), Hm, b.maxRead());
    for (const Case& c : b.reads) {
        const int R = static_cast<int>(c.read.size());
        std::vector<double> got(static_cast<size_t>(H));
        // Both sides flush to zero, as the kernels always run.
        ScopedFlushToZero ftz;
        setRead(e, c);
        e.splitRead(R, c.read.data(), got.data());
        for (int h = 0; h < H; ++h) {
            setRead(*sca, c);  // forgets the previous haplotype: no reuse
            ASSERT_EQ(got[h], sca->compute(R, c.read.data(), alleles[h].len, alleles[h].bases, false))
                << label << " haps " << H << " R=" << R << " hap " << h << " " << b.haps[h];
        }
    }
}

// Every haplotype of the case in order on one read: later haplotypes reuse earlier columns.
inline std::vector<double> runCase(PairHMM::Engine& e, const Case& c, bool reuse = true) {
    const int R = static_cast<int>(c.read.size());
    e.resize(R, maxHap(c), R);
    std::vector<double> v;
    if (reuse) setRead(e, c);
    for (const auto& h : c.haps) {
        if (!reuse) setRead(e, c);
        v.push_back(e.compute(R, c.read.data(), static_cast<int>(h.size()), h.data(), false));
    }
    return v;
}

// log10 P(read | hap) of every haplotype of every case, from the Python oracle. Throws when the
// oracle cannot run, fails, or gives other than one number per haplotype, so that a missing
// python3 fails the test instead of comparing against nothing.
inline std::vector<std::vector<double>> oracle(const std::vector<Case>& cases) {
    testsupport::TempDir dir("phmm_oracle");
    const std::string path = dir / "cases.txt";
    {
        std::ofstream f(path);
        for (const auto& c : cases) {
            for (const auto& h : c.haps) {
                auto ints = [&](const std::vector<int>& v) {
                    for (size_t i = 0; i < v.size(); ++i) f << (i ? " " : "") << v[i];
                    f << "\n";
                };
                f << c.read << "\n";
                ints(c.bq);
                ints(c.iq);
                ints(c.dq);
                f << c.gcp << "\n" << h << "\n";
            }
        }
        if (!f.flush()) throw std::runtime_error("cannot write " + path);
    }
    if (!testsupport::haveTool("python3"))
        throw std::runtime_error("the oracle tool `python3` is not on PATH (scripts/install-deps.sh installs it)");
    const std::string script = std::string(MORVATEL_TEST_DATA) + "/../algo/vcall/pairhmm_oracle.py";
    int st = -1;
    const std::string text = testsupport::run(testsupport::python3() + " " + script + " < " + path, &st);
    if (st != 0) throw std::runtime_error("the python3 oracle " + script + " exited with status " + std::to_string(st));
    std::istringstream in(text);
    std::vector<std::vector<double>> out;
    for (const auto& c : cases) {
        out.emplace_back();
        for (size_t h = 0; h < c.haps.size(); ++h) {
            std::string line;
            if (!std::getline(in, line)) throw std::runtime_error("the python3 oracle gave fewer values than haplotypes");
            size_t used = 0;
            out.back().push_back(std::stod(line, &used));
            if (used == 0) throw std::runtime_error("the python3 oracle gave a non-number: " + line);
        }
    }
    std::string extra;
    if (std::getline(in, extra)) throw std::runtime_error("the python3 oracle gave more values than haplotypes: " + extra);
    return out;
}

}  // namespace phmmtest
