#pragma once
// Callaudit: evaluation of call sets ("eval" tracks) against comparison call sets ("comp" tracks,
// dbSNP among them), counted by stratum and written as GATKReport v1.1 tables.
//
//   construction (main thread): options and track names, the contig checks, one VCFCache per track
//                (the masters that engines copy), the staged report file.
//   open (init phase): the four stratifiers, the eight evaluators, the strata names, the slots.
//   per shard (a walker's Engine): every window's records of every track that start in it are
//                paired by position (eval against comp, track by track) and each pair is handed to
//                the stratifiers, then to the evaluators of every strata combination it falls in.
//                Counters live in "slots", one per (strata combination, evaluator), made lazily.
//   accumulate (merge thread only): the shard's slots are merged into the algo's.
//   close (done phase): the report, published only when completely written.
//
// Stratifiers and evaluators hold no counts: several engines use the same objects at once.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/temp_files.h"
#include "readdata/vcf/vcf_cache.h"

// A view of one record of one track; the text stays in the VCFCache that holds the record.
struct TrackVariant {
    enum : int { SNP = 1, INDEL = 2, MNP = 4, SYMBOLIC = 8 };

    const VCFCache::Event* record = nullptr;  // null: no record
    int track = -1;                           // -1: no track
    int type = 0;                             // OR of the type bits of the ALT entries
    int altCount = 0;                         // ALT entries other than "."
    // REF and the first ALT entry; a symbolic allele is its one-byte code.
    const char* ref = nullptr;
    int refLen = 0;
    const char* alt = nullptr;
    int altLen = 0;

    // The view of one record; a null event gives an empty part of the given track.
    static TrackVariant classify(const VCFCache::Event* event, int track);
};

struct VariantPair {
    TrackVariant eval, comp;
};

// Record helpers the evaluators share.
namespace callaudit {
struct AlleleView {
    const char* text;
    int len;
    bool operator==(const AlleleView& o) const;
};
enum : int { GT_NONE = -1, GT_NO_CALL = 0, GT_HOM_REF = 1, GT_HOM_VAR = 2, GT_HET = 3 };
// FILTER empty, "." or "PASS".
bool isUnfiltered(const TrackVariant& v);
// A<->G and C<->T, upper case only.
bool isTransition(char ref, char alt);
// One code per sample column; a record without sample columns gives one GT_NONE.
std::vector<int> parseGenotypes(const TrackVariant& v);
// The stored REF, then every ALT entry ("." included), symbolic alleles as their codes.
std::vector<AlleleView> alleleList(const TrackVariant& v);
bool allelesConcordant(const TrackVariant& eval, const TrackVariant& comp);
}  // namespace callaudit

class Callaudit : public Algo {
public:
    class Engine;
    class Result;
    class Evaluation;
    class Stratifier;
    class Evaluator;
    using Slots = std::vector<std::unique_ptr<Evaluation>>;
    // A column of an evaluator's table: its title and the format the table header gives for it.
    struct ColumnSpec {
        const char* name;
        const char* format;
    };

    Callaudit(AlgoContext* ctx, int argc, char** argv);
    ~Callaudit() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The report text layout, written to out; false when a write failed.
    bool writeReport(FILE* out) const;

    std::vector<std::string> evalFiles, evalNames, compFiles, compNames;
    std::set<int> knownComps;
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> strataNames;
    size_t slotCount = 0;
    uint64_t processedLoci = 0;
    Slots slots;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;

private:
    StagedFile report;
};

// Base of the counters of one slot.
class Callaudit::Evaluation {
public:
    virtual ~Evaluation() = default;
};

class Callaudit::Stratifier {
public:
    virtual ~Stratifier() = default;
    virtual const char* name() const = 0;
    virtual const std::vector<std::string>& strata() const = 0;
    // Sizes bits to the strata and sets those of the strata the pair falls in.
    virtual void stratify(const VariantPair& pair, std::vector<uint8_t>& bits) const = 0;
};

class Callaudit::Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    // Counts the pair into the slot, creating its counters on first use.
    virtual void update(std::unique_ptr<Evaluation>& slot, const VariantPair& pair) const = 0;
    // Adds the counts of from into into (both non-null, of this evaluator).
    virtual void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const = 0;
    virtual const std::vector<ColumnSpec>& columns() const = 0;
    virtual unsigned rows() const { return 1; }
    // The values of one row, each after a tab, without the line end.
    virtual void printRow(FILE* out, const Evaluation& counters, unsigned row) const = 0;
};

// The stratifiers (CompRod, EvalRod, JexlExpression, Novelty) and evaluators (CompOverlap,
// CountVariants, IndelLengthHistogram, IndelSummary, MultiallelicSummary, TiTvCallaudit,
// ValidationReport, VariantSummary) of an algo, in report order.
std::vector<std::unique_ptr<Callaudit::Stratifier>> makeCallauditStratifiers(const Callaudit& algo);
std::vector<std::unique_ptr<Callaudit::Evaluator>> makeCallauditEvaluators(const Callaudit& algo);

class Callaudit::Result : public Algo::Result {
public:
    uint64_t processedLoci = 0;
    Slots slots;
    long size() const override { return 1024 + (long)slots.size() * 64; }
};

class Callaudit::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Callaudit* algo);

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    // Pairs the records of one position (eval pairs first, by eval track, then comp pairs, by comp
    // track) and evaluates every pair.
    void evaluatePosition(std::vector<VariantPair>& list);

private:
    void evaluate(const VariantPair& pair);

    Callaudit* owner;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
    Slots slots;
    uint64_t processedLoci = 0;
    std::vector<const VCFCache::Event*> events;
    std::vector<std::vector<uint8_t>> bits;
    std::vector<std::vector<int>> chosen;
};
