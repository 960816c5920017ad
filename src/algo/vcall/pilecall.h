// Pilecall: the pileup genotyping caller. Every reference position of the run is genotyped from
// the pile of its reads, for one or more samples at once; SNPs from per-base likelihood rows
// summed over the reads (BaseLikelihoodTable), indels from pair-HMM scores of the reads against
// small haplotypes built around the candidate indels the reads show. One VCF is written through
// the VariantCallAlgo base.
//
// The algo's constructor parses the options and builds, once per run, the objects every engine
// shares read-only: the base-likelihood table and the pair model. A walker's Pilecall::Engine
// then handles one window at a time (step): it fetches the reference (padded by 200 bases when
// indels are called), the dbSNP records, the given alleles and the reads of the window, finds
// the candidate indels, piles up the bases, and visits every position of [start, end) in order,
// writing at most a SNP record and then an indel record at each. Everything an engine builds
// per window (pileup, maps, lists) is its own and rebuilt by the next window; all maps are
// ordered, so the output is the same at any thread count.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo.h"
#include "algo/allele_count.h"
#include "algo/vcall/base_likelihood_table.h"
#include "algo/vcall/pairhmm.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

class Read;

// The first allele of [first, last) with the same length and bytes as a, or last.
const Allele* findAllele(const Allele* first, const Allele* last, const Allele& a);

class Pilecall : public VariantCallAlgo {
public:
    class Engine;

    // The caller's settings; every engine keeps a copy.
    struct Param {
        int varType = 1;             // 1 SNPs, 2 indels, 3 both
        int minBaseQual = 17;        // least min(base quality, mapping quality) of a counted base
        int ploidy = 2;
        int readFlagMask = kPileupReadFlagMask;
        int readFlagFixed = kCallerFixedReadFlags;  // bits read_flag_mask cannot clear
    };

    Pilecall(AlgoContext* ctx, int argc, char** argv);
    ~Pilecall() override;

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The most bytes the per-run table may take; a ploidy beyond it is refused.
    static uint64_t tableByteLimit();

    Param param;
    std::unique_ptr<PairHMM> pairHmm;  // null in merge and help mode
    BaseLikelihoodTable table;         // not built in merge and help mode
};

// A candidate allele pair of one position: REF then ALT. Discovered indels (ALT integer
// kDiscovered) sit at the base before the event; given ones (ALT integer 0) start at it.
struct PileCandidate {
    Allele ref, alt;
};

class Pilecall::Engine : public VariantCallAlgo::Engine, public Pilecall::Param {
public:
    static constexpr int32_t kDiscovered = (int32_t)0x80000000u;

    Engine(AlgoContext* ctx, Pilecall* algo);
    ~Engine() override;

    void step(Locus start, Locus end) override;

    // Pileup (SNP half).
    void prepareBuffers(int n);
    void pileupReads(const std::list<Read*>& reads, Locus start, Locus end);
    void pileupPairs(const std::list<Read*>& reads, Locus start, Locus end);
    void callSnp(Locus pos, Locus start, const std::list<Read*>& reads);
    // Indel half.
    void findIndelCandidates(const std::list<Read*>& reads, Locus start, Locus end);
    void callIndel(Locus pos, Locus start, const std::list<Read*>& reads);
    // Given alleles of [start, end) into the three maps; narrows the window to the stored
    // positions. False when nothing was stored.
    bool loadGivenAlleles(Locus& start, Locus& end);

    // The read's window after fragment clipping: narrows [ws, we) to the read's own fragment.
    static void clipFragment(const Read& r, Locus& ws, Locus& we);

    struct Counter {
        int32_t a = 0, b = 0;  // {depth, deletions}; {insertions, deletions} during indel discovery
    };

    PairHMM* pairHmm;
    const BaseLikelihoodTable* table;
    GenotypeIndex genotypeIndex{3, 0};
    int capacity = 0;
    double* likelihoods = nullptr;
    Counter* counters = nullptr;
    const char* windowRef = nullptr;
    std::map<uint32_t, std::vector<PileCandidate>> indelCandidates, givenSnps, givenRefSites;
    std::vector<Allele> siteAlts;
    std::vector<GenotypeLikelihoods> samples;
    std::vector<char> haplotypes;
    std::vector<double> readLikelihoods;

    // Per-sample pileup row of window position i.
    double* row(size_t sample, size_t i) const {
        return likelihoods + ((uint64_t)sample * (uint64_t)capacity + i) * (uint64_t)table->stride;
    }
    // Output sample of a read, -1 when not called.
    int sampleOf(const Read* r) const;

private:
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    void outputNoCall(Locus pos, const Allele& ref, std::vector<Allele>& alts);
    bool hasGivenSnpIn(Locus start, Locus end) const;

    Pilecall* pc;
    std::unique_ptr<void, FreeDeleter> block;  // likelihoods then counters
    std::vector<char> refBuffer;
    Locus refBufStart = 0, refBufEnd = 0;
    bool givenMode = false;
    std::list<Read*> reads, singles, pairs;
    std::vector<ReadClip> clips;
    std::vector<Allele> haps;  // the haplotype windows handed to the pair model
    std::vector<Counter> scratch;
    std::vector<double> snpRefValue;
    std::vector<char> snpHasData;
    std::deque<std::string> givenText;  // upper-cased given alleles of the window
};
