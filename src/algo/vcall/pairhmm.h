// Pair hidden Markov model: log10 P(read | haplotype) for every read and candidate haplotype.
//
// A caller holds one PairHMM (with its read model) and shares it read-only with every thread that
// scores reads; each thread keeps its own pair of engines (single precision, and a double-precision
// twin for results too small for single precision).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_record.h"
#include "algo/vcall/pairhmm_read.h"

class PairHMM {
public:
    // Computes one read against one haplotype. Per read: setPrior for every read position, then
    // compute for each haplotype; consecutive haplotypes with a shared prefix or suffix reuse the
    // columns computed for the previous one.
    class Engine {
    public:
        virtual ~Engine() = default;
        // Sizes the engine for reads up to maxReadLen and haplotypes up to maxHapLen bases and the
        // read model's scratch buffer. Throws std::runtime_error when the batch cannot be held.
        virtual void resize(int maxReadLen, int maxHapLen, int readDataBytes);
        // Qualities are Phred values 0-127; pos 0 forgets the previous haplotype.
        virtual void setPrior(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                              uint8_t gapContQual) = 0;
        // setPrior at every position 0..readLen-1 at once, from each position's qualities.
        virtual void setPriors(int readLen, const uint8_t* baseQual, const uint8_t* insQual, const uint8_t* delQual,
                               uint8_t gapContQual);
        // readLen <= maxReadLen, 1 <= hapLen <= maxHapLen. hapBases must stay unchanged until the
        // next compute or setPrior at position 0.
        virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                               bool debug) = 0;

        // Split passes, for engines that return true from splitPasses. beginBatch takes a set of
        // haplotypes of at least one base each and two orders of it, one sharing prefixes for the
        // forward passes and one sharing suffixes for the backward passes, and prepares once what
        // depends only on them (the engine keeps its own copies: the haplotypes may change after
        // the call). Then per read, after setPrior, splitRead writes into row[h] what compute would
        // give for every haplotype h: the forward passes in the first order, then the backward
        // passes with the crossing sums in the second, each direction reusing the columns of its
        // own previous haplotype. readLen >= 1, the batch's haplotypes within maxHapLen. No debug
        // lines.
        virtual bool splitPasses() const { return false; }
        virtual void beginBatch(const Allele* /*haps*/, int /*nHaps*/, const int* /*forwardOrder*/,
                                const int* /*backwardOrder*/) {}
        virtual void splitRead(int /*readLen*/, const char* /*readBases*/, double* /*row*/) {}
        // A batch for several engines at once (the engines of threads that score different reads
        // against the same haplotypes): prepareBatch builds what beginBatch would prepare without
        // touching the engine, and useBatch takes it in place of beginBatch. The batch never
        // changes afterwards, so any number of engines may use it at the same time.
        class Batch {
        public:
            virtual ~Batch() = default;
        };
        // Null for an engine without split passes. Throws like beginBatch.
        virtual std::shared_ptr<const Batch> prepareBatch(const Allele* /*haps*/, int /*nHaps*/,
                                                          const int* /*forwardOrder*/,
                                                          const int* /*backwardOrder*/) const {
            return nullptr;
        }
        // False, with nothing changed, for a null batch or one prepared by an engine of another
        // kernel or precision: the caller then calls beginBatch.
        virtual bool useBatch(const std::shared_ptr<const Batch>& /*batch*/) { return false; }
        // Split passes over several reads at once, for engines whose groupLanes is above one (the
        // reads a group holds). After beginBatch, per read of a group: setPrior, then stageRead
        // into slot 0, 1, ... (readLen >= 1, within maxReadLen; throws std::invalid_argument
        // otherwise); then splitGroup writes into rows[k][h] what splitRead would give for the
        // read of slot k, 0 <= k < count <= groupLanes. Reads of different lengths may share a
        // group; reads of one length fill its lanes best.
        virtual int groupLanes() const { return 0; }
        virtual void stageRead(int /*slot*/, int /*readLen*/, const char* /*readBases*/) {}
        virtual void splitGroup(int /*count*/, double* const* /*rows*/) {}

        std::vector<uint8_t> block;     // every matrix and per-position array, one allocation
        std::vector<uint8_t> readData;  // scratch lent to the read model
        int maxReadLen = 0;
        int maxHapLen = 0;
    };

    class Model {
    public:
        virtual bool configure(const std::map<std::string, double>& params) = 0;
        virtual ~Model() = default;
        virtual int priorLength(int maxReadLen) const { return maxReadLen; }
        virtual void setRead(const PairHMMRead& clip, Engine* engine, bool debug) const = 0;
        virtual void finishRead(const PairHMMRead& clip, double* row, int nHaps, int refIndex) const = 0;
    };

    struct TumorNormal {};
    PairHMM(int indelGOP, int indelGCP);                     // IndelModel
    explicit PairHMM(int pcrModel);                          // HaploModel
    PairHMM(int pcrModel, int normalSample, TumorNormal);    // TumorNormalModel
    virtual ~PairHMM();

    bool setParams(const std::map<std::string, double>& params) { return model->configure(params); }
    const Model& getModel() const { return *model; }

    // A new engine for one of the twelve names ("drh", "frh", "dhr", "fhr", each optionally followed
    // by "sse" or "avx"); null for any other name. Vector engines throw std::runtime_error when the
    // processor lacks their instruction set.
    static std::unique_ptr<Engine> createEngine(const char* name);
    // Sets the calling thread's engine pair once: from the "phmm" environment variable, or from
    // the processor's features. An unknown "phmm" value throws std::runtime_error.
    static void initEngines();
    // The calling thread's engines (null before initEngines).
    static Engine* threadEngine();
    static Engine* threadTwin();

    // Fills out[r * H + h] = log10 P(read r | haplotype h) for first <= r < last, H = haps.size().
    // A row whose first cell is NaN is skipped. debugIndex: 0 none, < 0 everything, else
    // 1 + r * H + h for one read (and the haplotype line of one haplotype).
    static void computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                   const std::vector<Allele>& haps, double* out, unsigned first,
                                   unsigned last, int debugIndex);
    // The same on prepared read views (tests and benchmarks work on plain sequences).
    static void computeLikelihoods(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                                   const std::vector<Allele>& haps, double* out, unsigned first,
                                   unsigned last, int debugIndex);
    // The same for the reads rows[0..n-1] only, in any order (each read once). A caller that splits
    // a batch between threads can hand each part reads of similar lengths, which fill the engine's
    // read groups.
    //
    // What depends only on the haplotypes is prepared per call, or once by prepare for all the
    // calls that score parts of one set of reads against the same haps (prepared then null or
    // from prepare(haps) on these very haplotypes). Shared across threads it is only read; a
    // thread whose engines run another kernel than the preparing thread's prepares its own.
    struct Prepared;
    static void computeLikelihoodsOf(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                     const std::vector<Allele>& haps, double* out, const unsigned* rows, size_t n,
                                     int debugIndex, const Prepared* prepared = nullptr);
    static void computeLikelihoodsOf(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                                     const std::vector<Allele>& haps, double* out, const unsigned* rows, size_t n,
                                     int debugIndex, const Prepared* prepared = nullptr);

    // The haplotypes' orders (prefixes shared in order, suffixes in suffixOrder), their longest
    // length, the reference's index, and the calling thread's engine batch of them.
    struct Prepared {
        std::vector<int> order, suffixOrder;
        int maxLen = 1;
        int refIndex = -1;
        bool allNonEmpty = true;
        std::shared_ptr<const Engine::Batch> batch;  // null without split passes or empty haplotypes
    };
    // Sets the calling thread's engines (initEngines) and prepares haps for them.
    static std::shared_ptr<const Prepared> prepare(const std::vector<Allele>& haps);

    // Results below this are recomputed by the double-precision twin.
    static constexpr double kFloatFloor = -64.12;

private:
    // Groups of fewer reads go through the one-read path.
    static constexpr int kMinGroup = 4;
    // The reads of rowsOf[0..n-1] (views[i] of row rowsOf[i]) that go through the engine's read
    // groups, sorted by length: their rows finished (by the model too); returns which reads they
    // were, by position in rowsOf.
    static std::vector<char> computeGroups(const Model& model, Engine* primary, Engine* twin,
                                           const std::vector<PairHMMRead>& views, const std::vector<Allele>& haps,
                                           double* out, const unsigned* rowsOf, size_t n, int Lm, int Hm,
                                           int refIndex);
    template <class ReadAt>
    static void computeRows(const PairHMM* hmm, const ReadAt& readAt, const std::vector<Allele>& haps, double* out,
                            const unsigned* rowsOf, size_t n, int debugIndex, const Prepared* prepared);
    // prepare without the engine batch.
    static void prepareOrders(const std::vector<Allele>& haps, Prepared& p);

    std::unique_ptr<Model> model;
};

// Processor features that choose the default engine.
struct PairHMMCpu {
    unsigned maxLeaf = 0;   // highest basic CPUID leaf
    unsigned leaf1Ecx = 0;  // CPUID leaf 1 ECX
    uint64_t xcr0 = 0;      // XGETBV(0), read only when OSXSAVE is reported
    unsigned leaf7Ebx = 0;  // CPUID leaf 7 subleaf 0 EBX

    static PairHMMCpu detect();
    bool hasSSE41() const { return maxLeaf >= 1 && (leaf1Ecx >> 19 & 1); }
    bool hasAVX() const {
        return maxLeaf >= 1 && (leaf1Ecx >> 27 & 1) && (xcr0 & 6) == 6 && (leaf1Ecx >> 28 & 1);
    }
    // AVX-512F and BW, with the OS saving the mask registers and both upper register parts
    // (XCR0 bits 5-7) beside the AVX state: the AVX engines then run their 512-bit kernel.
    bool hasAVX512() const {
        return hasAVX() && maxLeaf >= 7 && (xcr0 & 0xe0) == 0xe0 && (leaf7Ebx >> 16 & 1) && (leaf7Ebx >> 30 & 1);
    }
    // "fhravx", "frhsse" or "frh".
    const char* defaultEngine() const;
};

// Sets flush-to-zero in the calling thread's MXCSR for the lifetime of the object and restores the
// previous mode afterwards, so code outside the kernels keeps IEEE denormals.
class ScopedFlushToZero {
public:
    ScopedFlushToZero();
    ~ScopedFlushToZero();
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    unsigned saved;
};
