// The annotation plug-in framework of the variant callers.
//
// An annotation is known by its ID ("DP", "QD", ...). Each ID is served by one or more
// AnnotatorBuilders registered by static initialisers in one of two registries (INFO IDs, FORMAT
// IDs). When a caller opens it picks, per selected ID, the builder that scores best for it, makes
// one Annotator per chosen builder, enables the selected IDs in it and lets it add its header
// lines; the annotators then run in builder rank order on every output record. One set of
// annotators serves every engine thread: annotate() must not modify the annotator and keeps its
// working state in locals. Everything a site offers them is in the AnnotationContext, which
// also writes the site columns and genotype fields of the record (setSite, setGenotypes).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/genotype_likelihoods.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_record.h"

class Algo;
struct AlgoContext;
class Read;
struct ReadClip;
class VCFHeader;

// One row of an annotator's header table; tables end with a row whose ID is null.
struct AnnotationHeaderRecord {
    int kind;  // 1 INFO, anything else FORMAT
    const char* ID;
    const char* Number;
    const char* Type;
    const char* Description;  // with its enclosing double quotes
};

// The facts of one called site, as every annotator reads them.
class AnnotationContext {
public:
    virtual ~AnnotationContext() = default;

    // CHROM, POS, REF, the kept ALTs, QUAL and (for a breakend) SVTYPE.
    void setSite(VCFRecord& rec) const;
    // Per sample GT, PL, GQ, AD and DP; fills calledGenotypes, gqMean and gqStdDev. May empty the
    // likelihood list of a sample without information (genotypes is the caller's data).
    void setGenotypes(VCFRecord& rec);

    Locus pos = 0;
    const Allele* ref = nullptr;
    const std::vector<Allele>* alts = nullptr;
    double qual = 0;
    std::vector<GenotypeLikelihoods>* genotypes = nullptr;
    const std::list<Read*>* pileup = nullptr;
    const std::vector<ReadClip>* reads = nullptr;
    // One row per entry of reads, one column per allele (REF, then every ALT entry). A NaN in a
    // row's first column with the sign bit set: a read the caller excluded; with the sign bit
    // clear: a read that does not cover the site.
    const double* readLikelihoods = nullptr;
    const AlleleCountResult* alleleCountResult = nullptr;
    int refStart = 0;
    int refEnd = 0;
    const char* refWindow = nullptr;     // bases of [refStart, refEnd)
    const char* refWindowEnd = nullptr;
    const std::vector<std::string>* sampleNames = nullptr;
    const std::vector<int>* sampleIndex = nullptr;
    const std::vector<int>* sampleColumn = nullptr;
    int variantType = 0;
    std::vector<std::vector<int>> calledGenotypes;
    double gqMean = NAN;
    double gqStdDev = NAN;
    VCFHeader* header = nullptr;
    AlgoContext* contig = nullptr;
    // The shard's contig name (CHROM).
    const char* contigName() const;
    // The VCF column of a read's sample, -1 when none.
    int readColumn(const Read* r) const;
};

class Annotator {
public:
    // Combines the raw values of one annotation ID over several records (annotator/raw_data.h).
    class RawData;

    Annotator(const AnnotationHeaderRecord* table, bool gvcfMode) : table(table), gvcfMode(gvcfMode) {}
    virtual ~Annotator() = default;
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    virtual void annotate(VCFRecord& rec, const AnnotationContext& ctx) const = 0;
    // Removes every table ID's definition from the header and adds those of the enabled IDs.
    virtual void addHeaderLines(VCFHeader* header);

    bool hasInfo(const char* id) const { return info.count(id) != 0; }
    bool hasFormat(const char* id) const { return format.count(id) != 0; }
    void addInfo(VCFRecord& rec, const char* id, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
    void addInfoInt(VCFRecord& rec, const char* id, const int* value) const;
    void addInfoDouble(VCFRecord& rec, const char* id, const double* value) const;
    void addFormat(VCFRecord& rec, const char* sample, const char* id, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));

    const AnnotationHeaderRecord* table;
    bool gvcfMode;
    std::set<std::string> info;    // enabled INFO IDs
    std::set<std::string> format;  // enabled FORMAT IDs
};

class AnnotatorBuilder {
public:
    explicit AnnotatorBuilder(int rank) : rank(rank) {}
    virtual ~AnnotatorBuilder() = default;
    virtual Annotator* create(bool gvcfMode) = 0;
    // Null when values of id are not carried over when records are combined.
    virtual Annotator::RawData* createRawData(const char* id) { (void)id; return nullptr; }
    // 0: does not serve this algo; the highest score wins.
    virtual int score(const Algo* algo) const { (void)algo; return 1; }
    // Annotators run and add their header lines in ascending rank.
    const int rank;
};

// The annotation registries, keyed by ID; equal keys keep their registration order. Built on
// first use so that registering initialisers of any translation unit find them.
std::multimap<std::string, AnnotatorBuilder*>& infoBuilders();
std::multimap<std::string, AnnotatorBuilder*>& formatBuilders();
// Inserts (ID, builder) for every row of table into the registry of the row's kind.
void registerAnnotator(AnnotatorBuilder* builder, const AnnotationHeaderRecord* table);
// The builder with the highest positive score for algo among those registered under id (the
// first one met on a tie); null when none scores above 0.
AnnotatorBuilder* chooseBuilder(const std::multimap<std::string, AnnotatorBuilder*>& registry, const std::string& id,
                                const Algo* algo);

// Ranks of the standard builders.
enum AnnotatorRank : int {
    RANK_MEDIAN_METRICS = 100,
    RANK_GC_CONTENT = 200,
    RANK_TANDEM_REPEAT = 300,
    RANK_STRAND_BIAS = 400,
    RANK_RANK_SUM = 500,
    RANK_MQ_ZERO = 600,
    RANK_INBREEDING = 700,
    RANK_GQ_STAT = 800,
    RANK_COVERAGE = 900,
    RANK_ALLELE_COUNT = 1000,
    RANK_PHASER = 1100,
    RANK_ENTROPY = 1200,
    RANK_ALGO_SPECIFIC = 10000,
};

template <class T>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    TemplateAnnotatorBuilder(const AnnotationHeaderRecord* table, int rank) : AnnotatorBuilder(rank), table(table) {
        registerAnnotator(this, table);
    }
    Annotator* create(bool gvcfMode) override { return new T(table, gvcfMode); }
    const AnnotationHeaderRecord* table;
};

// Narrows [lo, hi) to the read and, for short fragments of a proper opposite-strand pair, to the
// part inside the sequenced fragment.
void fragmentWindow(const Read& read, Locus& lo, Locus& hi);
// The allele with the highest likelihood in one row (REF and every ALT entry); -1 for a NaN row
// or when the winner is a dropped ALT. margin: best minus second best.
int bestAllele(const std::vector<Allele>& alts, const double* row, double* margin);
// The best and second-best of the n columns of a row (column 0 the reference); a column beats
// another only by more than tolerance, so ties keep the lower column. With alts, the columns of
// dropped ALT entries (length 0) take no part. -1 where there is no such column.
void bestTwoAlleles(const double* row, int n, double tolerance, int& best, int& second,
                    const std::vector<Allele>* alts = nullptr);
// As bestAllele, but dropped ALT entries take no part.
int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin);
// True for a NaN with the sign bit clear: a read that does not cover the site.
bool isUncoveredRow(const double* row);
