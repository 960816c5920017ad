// The feature-graph assembler: candidate haplotypes of one active region built from the read
// features (read_features.h) instead of a k-mer graph.
//
// Each read is reduced to a coloring: for every feature, the index of the allele the read shows
// there, or -1. Identical colorings are counted as scaffolds; the scaffolds are merged greedily,
// from the leftmost feature to the rightmost, into colors (consistent allele choices with the
// read support they absorbed as weight). The heaviest colors, completed with a default allele
// where they say nothing, become haplotypes, together with every single feature (a position where
// all kept reads agree on one non-reference allele).
//
// One assembler per assembly task, on the task's thread: construct, call assemble once, destroy.
// Every ordering here is by value (positions, allele indices, weights, bases), never by pointer
// or hash order, so results do not depend on the run.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/assembler/read_features.h"

// Entry k: the index of an allele of feature k, or -1.
using Coloring = std::vector<int>;

// Entry by entry; at the first difference the one holding -1 is the greater, otherwise the
// smaller index is the lesser.
struct ColoringLess {
    bool operator()(const Coloring& a, const Coloring& b) const;
};

using ScaffoldTable = std::map<Coloring, int, ColoringLess>;

struct ScaffoldRecord {
    Coloring coloring;
    int support = 0;
    int first = 0;  // lowest feature index with an allele
    int end = 0;    // one past the highest
};

struct Color {
    Coloring coloring;
    double weight = 0;
};

// Sets entry k of coloring to the index of allele in feature k when feature k kept that allele.
void setColor(const std::vector<FeatureSite>& features, Coloring& coloring, int pos, const std::string& allele,
              int k);

// One coloring per read (consecutive clips of one read build one coloring) counted into table;
// scaffolds with support below minScaffoldSupport are erased.
void buildScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQual,
                    const std::vector<FeatureSite>& features, const std::vector<SoftClipExtensionSite>& extensions,
                    ScaffoldTable& table, int minScaffoldSupport, bool extendSoftclip, int minClipLength,
                    int minMapQual);

std::vector<ScaffoldRecord> scaffoldRecords(const ScaffoldTable& table);

// The greedy merge of the records into colors, heaviest first, at most maxHaplotype of them
// (compared unsigned: a negative value never truncates), every -1 completed with the feature's
// default allele. With coverageOut, the per-allele support the kept colors absorbed is written
// there before the completion (contig names the region).
std::vector<Color> colorScaffolds(const std::vector<ScaffoldRecord>& records,
                                  const std::vector<FeatureSite>& features, int maxHaplotype,
                                  FILE* coverageOut = nullptr, const char* contig = "");

// "k:pos_allele+" per defined entry ("-" for the empty allele).
std::string scaffoldToString(const Coloring& coloring, const std::vector<FeatureSite>& features);

// The haplotype of one coloring: the chosen feature alleles and every single feature over the
// reference of [start, end). Its location is left for the caller to set.
std::unique_ptr<Haplotype> buildHaplotype(const std::vector<FeatureSite>& features, const Coloring& coloring,
                                          const std::vector<FeatureSite>& singleFeatures, const char* contig,
                                          Locus start, Locus end, const char* ref, bool realignHaplotype);

// The order haplotypes leave the assembler in: ref first, then by score to a millionth
// (truncated) descending, length ascending, bases; stable for what still ties.
void orderFeatureHaplotypes(std::vector<const Haplotype*>& haps, const Haplotype* ref);

class FeatureGraphAssembler {
public:
    FeatureGraphAssembler(const FeatureGraphParam* param, int debugFlags) : param(param), debugFlags(debugFlags) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the reference and the feature haplotypes of ref's region to out: the reference first,
    // then by score (to a millionth) descending, length ascending and bases.
    void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out);

    const FeatureGraphParam* param;  // owned by the caller
    int debugFlags = 0;              // ASSEMBLER_DEBUG_TRACE: traces on standard error; non-zero: coverage dump
};
