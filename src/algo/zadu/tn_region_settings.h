// Settings of the tumour/normal region pipeline. Duoweft2, Duoweft and the integrated caller run
// one pipeline; what differs between them is held here as values, so each caller is a settings
// block (duoweft2RegionSettings, duoweftRegionSettings) with its options applied on top.
#pragma once

#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/read_features.h"
#include "algo/assembler/trimmer.h"
#include "base/options.h"
#include "readdata/reads/read.h"

struct AlgoContext;

enum class TnScanKind {
    WEIGHTED,    // one pass of weighted mismatch counts, an allele-fraction-free tumour LOD
    THREE_PASS,  // tumour counts, tumour LOD at the observed fraction, then the normal
};

struct TnRegionSettings {
    TnScanKind scan = TnScanKind::WEIGHTED;

    // Reads.
    int readMask = (int)kCallerReadFlagMask;
    bool dropLowQualityReads = true;  // MAPQ < 20 or length < 30 leave the scan and the pieces

    // Weighted scan.
    float minInitTumorLod = 2.0f;
    double maxGermlineAf = 0.01;
    bool callPonSites = false;

    // Three-pass scan.
    int scanMinBaseQual = 10;
    int scanMinMapQual = 20;
    float minTumorAlleleFrac = 1e-5f;
    double minNormalLodActive = 1.0;
    int maxNormalAltActive = 4;
    // With 0 < maxFisherPvActive < 1 the normal's ALT count rejects a locus only when the Fisher
    // test of the tumour and normal counts gives at least this p-value; 0 makes it a count rule
    // and 1 or more turns it off.
    double maxFisherPvActive = 0.0;
    bool ignoreNormalLodLoci = false;
    bool haveNormalName = true;

    // Region pieces.
    int regionMinBaseQual = 10;  // the clips' quality trim
    int trimMode = 2;
    bool pairMateClips = true;   // link overlapping mates (else keep clips with MAPQ >= clipMinMapQual)
    int clipMinMapQual = 20;

    // Assembly.
    int assembleMode = 1;
    int resampleDepth = 10000;
    int resampleReadLen = 100;
    int pruneFactor = 2;
    int assemblerMinBaseQual = 10;
    int minDanglingLength = 4;
    std::vector<int> kmerSizes{10, 25};
    FeatureGraphParam featureGraph;
    TrimmerSettings trimmer{150, 20, 25, false, false};

    // Region calculation.
    bool clipByMinbq = false;
    double maxErrorPerRead = 2.0;
    int phmmChunkSize = 1000;
    // markReadsForPairHmm: the shortest clip scored, and whether reads other than the normal's also
    // need MAPQ >= pairHmmMinMapQual and a mate on the same contig.
    int pairHmmMinSpan = 1;
    bool pairHmmTumorChecks = false;
    int pairHmmMinMapQual = 20;

    // Realignment: best haplotype from index 0 (replace when more than 1e-4 better) or from none
    // (replace when value - 1e-4 beats the best so far); left alignment only for a cigar with
    // exactly one indel, or always; the insertion check of the left alignment.
    bool bestHapFromNone = false;
    bool alwaysLeftAlign = false;
    bool leftAlignCheckInsertion = true;

    // Read evidence clean-up.
    double tumorContaminationFrac = 0.0;
    double normalContaminationFrac = 0.0;
    int contaminationDownsampleMode = 1;
    double downsampleTolerance = 1e-4;
    double overlapTolerance = 1e-6;
    bool overlapNormalKeepsAlt = false;  // mates of the normal that disagree: keep the ALT one

    // Debug listings: Duoweft2's ("c " headers, mate-adjusted qualities, the reads again before
    // trimming) or Duoweft's (plain headers, the reads' own qualities, the piece's clips after its
    // reads); the format of a likelihood.
    bool duoweftListings = false;
    const char* likelihoodFormat = "\t%.2f";
};

TnRegionSettings duoweft2RegionSettings();
TnRegionSettings duoweftRegionSettings();

// The range the integrated caller's detector (Vantor) takes for a shared option where it is not
// the row's own: it refuses negative numbers where the others take them (also the default -10 of
// fg_extend_softclip_thresh), takes any assemble_mode and a resample_read_len of 0, and holds the
// feature-graph ratios to [0, 1].
struct TnDetectorRange {
    bool set = false;
    long long min = 0, max = INT_MAX;       // INT rows
    double realMin = 0, realMax = DBL_MAX;  // REAL rows
};

// One shared option: its row (name, type, range, help, handler), as Duoweft, Duoweft2 and
// _TnRegions read it through their OptionSet, and what the integrated caller's detector reads
// differently. The detector reads every row's number with its own checked parsers
// (DuoweftNovoBase::readInt and readReal: C's base rules for integers, its own messages) in the
// detector range, then applies the row's handler.
struct TnRegionOption : OptionRow<TnRegionSettings> {
    TnDetectorRange detector;

    long long detectorMin() const { return detector.set ? detector.min : min; }
    long long detectorMax() const { return detector.set ? detector.max : max; }
    double detectorRealMin() const { return detector.set ? detector.realMin : realMin; }
    double detectorRealMax() const { return detector.set ? detector.realMax : realMax; }
};

// The options of the region pipeline that the tumour/normal callers share, each declared once with
// its range and help, bound to the caller's TnRegionSettings. The contamination fractions are
// fractions: outside [0, 1] they are refused.
const std::vector<TnRegionOption>& tnRegionOptions();
// The row of that name; std::logic_error for a name the collection does not have.
const TnRegionOption& tnRegionOption(const std::string& name);

// A --kmer_sizes value into sizes: "+" first appends to the sizes held, else replaces them;
// items are integers (decimal, 0x hex, 0 octal) separated by ','; a trailing ',' ends the list.
// OptionRefused ("kmer size list <text>") for an item that is not a whole number or below 1,
// and for a list left empty.
void parseTnKmerSizes(const char* text, std::vector<int>& sizes);
// A --pcr_indel_model word (none, hostile, aggressive, conservative; any case) as 0..3;
// OptionRefused ("invalid PCR indel model <text>") otherwise.
int parseTnPcrIndelModel(const char* text);
// The sample check of the tumour/normal callers: every read group must belong to the tumour
// (with detectPon, the one sample there is, whose name it takes) or the normal, and each to
// one sample; std::invalid_argument starting with algo otherwise.
void checkTnSamples(const AlgoContext* ctx, const std::string& algo, bool detectPon, std::string& tumorName,
                    const std::string& normalName, int& tumorIndex, int& normalIndex);
