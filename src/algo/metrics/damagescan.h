#pragma once
// Damagescan: sequencing-artifact metrics. For every library it counts, per single-base
// substitution and per reference context around it, how often the reads agree with the reference
// and how often they show the substitution, split two ways:
//   pre-adapter: was the base read on the strand read 1 of its fragment covers ("pro") or on the
//                other one ("con")? Damage to one strand of the molecule before the adapters were
//                ligated (oxidised G, deaminated C) shows up as more pro than con alternates.
//   bait-bias:   was the context read on the forward or on the reverse reference strand? Damage
//                during hybrid capture shows up as a difference between the two.
// Every counted base enters twice: in its forward cell and in its reverse-complement cell.
//
//   construction (main thread): options, the six table files, the library list (read groups'
//                LB), the sample alias.
//   per shard (a walker's Engine): counts every base of the window's reads whose 2*cs+1
//                reference context lies inside the contig, with known polymorphisms masked; stop
//                hands the counts over.
//   accumulate (merge thread only): adds the counts into the library totals.
//   close (done phase): LibraryData::finalize derives rates, Q-scores, worst contexts and the
//                OxoG view, then the six tables are written.
// Counters are 64-bit throughout: a single cell of a deep genome passes 2^31.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "base/base_code.h"
#include "base/temp_files.h"

class VCFCache;

class Damagescan : public Algo {
public:
    class Engine;
    class Result;

    // "A", "C", "G", "T": base codes 0 to 3.
    static const std::vector<std::string> BASES;

    // One cell of a counts table: the counters of one substitution in one context and what
    // computeRates derives from them.
    struct ContextCounts {
        int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;          // pre-adapter
        double errorRate = 0, qscore = 0;                                // pre-adapter
        int64_t fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;          // bait-bias
        double fwdErrorRate = 0, revErrorRate = 0, baitErrorRate = 0, baitQscore = 0;
        double floor = 1e-10;

        // Adds the eight counters of o; derived values untouched.
        void add(const ContextCounts& o) {
            proRef += o.proRef;
            proAlt += o.proAlt;
            conRef += o.conRef;
            conAlt += o.conAlt;
            fwdRef += o.fwdRef;
            fwdAlt += o.fwdAlt;
            revRef += o.revRef;
            revAlt += o.revAlt;
        }
        // Counters and derived values to 0; the floor stays.
        void reset() { *this = ContextCounts(); }
        void computeRates();
    };

    struct Options {
        std::string dbsnp;
        int32_t min_base_qual = 20;
        int32_t min_map_qual = 30;
        int32_t min_insert_size = 60;
        int32_t max_insert_size = 600;
        bool include_unpaired = false;
        bool include_duplicates = false;
        bool include_non_pf_reads = false;
        bool tandem_reads = false;
        int32_t context_size = 1;
    };

    // Per substitution: the Q-score of all contexts together, the worst context, the worst
    // pre- and post-context and the artifact name, in each of the two views.
    struct ArtifactSummary {
        std::string ref, alt;
        struct Half {
            double totalQ = 0;
            std::string worstCxt;
            double worstCxtQ = 0;
            std::string worstPreCxt;
            double worstPreCxtQ = 0;
            std::string worstPostCxt;
            double worstPostCxtQ = 0;
            std::string artifactName;
        } preAdapter, baitBias;
    };

    struct SubstitutionCount {
        std::string ref, alt, text;
        int64_t refCount = 0, altCount = 0;
        double rate = 0;
        // text = ref ">" alt; rate = alt / (ref + alt) when there is any base.
        void finalize();
    };

    // The G>T pre-adapter and the C>A bait-bias figures of one C-centred context side by side.
    struct OxoGMetrics {
        int32_t totalSites = 0;  // never set: no per-site counting here
        int64_t totalBases = 0, refNonOxoBases = 0, refOxoBases = 0, refTotalBases = 0, altNonOxoBases = 0,
                altOxoBases = 0, cRefRefBases = 0, gRefRefBases = 0, cRefAltBases = 0, gRefAltBases = 0;
        double oxidationErrorRate = 0, oxidationQ = 0, cRefOxoErrorRate = 0, cRefOxoQ = 0, gRefOxoErrorRate = 0,
               gRefOxoQ = 0;
    };

    struct LibraryData {
        std::vector<ContextCounts> counts;  // 12*N cells
        std::vector<ArtifactSummary> summaries;
        std::vector<SubstitutionCount> substitutions;
        // Keyed by the C-centred context; iterated in context order (pre-context major).
        std::map<std::string, OxoGMetrics> oxog;
        std::vector<std::string> contexts;  // parallel to counts
        int32_t contextSize = 1;

        LibraryData(int32_t cs);
        void finalize();
    };

    // Base code of a byte: A 0, C 1, G 2, T 3, anything else -1.
    static int8_t baseCode(char c) {
        const int code = upperBaseCode(c);
        return code < 4 ? (int8_t)code : (int8_t)-1;
    }
    // (index of the worst element, its Q-score) by pre-adapter ("pre_adapt") or bait-bias
    // ("bait_bias") Q-score; the first of equal minima wins.
    static std::pair<size_t, double> worstContext(const std::vector<ContextCounts>& v, const std::string& kind);
    static std::string artifactName(const std::string& ref, const std::string& alt, const std::string& kind);
    // Reverse complement; letters other than A, C, G, T are dropped.
    static std::string reverseComplement(const std::string& s);
    // Appends prefix + every string of `length` letters over ACGT in lexicographic order.
    static void enumerateContexts(int length, const std::string& prefix, std::vector<std::string>& out);
    // Reference and alternate base of cell index i of a table with n cells per substitution.
    static std::pair<std::string, std::string> substitutionBases(size_t i, size_t n);

    // Counts one read base into a table of 12*4^(2*cs) cells. context holds the 2*cs+1 reference
    // bytes around the position; pro is 1 when the forward strand is the strand read 1 covers.
    // False (nothing counted) when the context holds a byte other than A, C, G, T or the read base
    // is not one of A, C, G, T.
    static bool countBase(std::vector<ContextCounts>& table, int cs, const char* context, char readBase, int pro);

    // The table values as they are printed: a rate rounded to six decimals as a float, an integer
    // Q-score, a summary Q-score.
    static std::string formatRate(double v);
    static std::string formatQ(double q);
    static std::string formatSummaryQ(double q);

    // The six tables of one run (after finalize), in file order, each as its header line and rows
    // (every row's columns each followed by a tab).
    static void tableLines(const std::vector<LibraryData>& libraries, const std::vector<std::string>& libraryNames,
                           const std::string& sampleAlias, std::vector<std::vector<std::string>>& tables);

    Damagescan(AlgoContext* ctx, int argc, char** argv);
    ~Damagescan() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    std::string prefix;
    StagedFile files[6];
    std::unique_ptr<Options> options;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<LibraryData> libraries;
    std::string sampleAlias;
    std::map<std::string, int32_t> libraryIndex;
    std::vector<std::string> libraryNames;
    std::vector<int32_t> readGroupLibrary;  // library number by read-group index
};

// The six file suffixes, in table order.
extern const char* const kDamagescanSuffixes[6];
