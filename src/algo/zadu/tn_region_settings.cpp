/*
 * Builds the region settings of the two callers, lists the command-line options that write into
 * them, and checks the samples of the input against the names asked for. A caller takes one of the
 * two settings objects, and each option row then holds a setter that stores a parsed value in it.
 * Values that need more than a range check go through parsers that throw OptionRefused. The sample
 * check works apart from the settings: it turns sample names into the indices that tell tumour
 * reads from normal ones.
 */
#include "algo/zadu/tn_region_settings.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "algo/algo.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_cache.h"

// This caller runs on the member defaults of TnRegionSettings. Changing a default therefore
// changes it, and also duoweftRegionSettings wherever that function does not set the field.
TnRegionSettings duoweft2RegionSettings() { return TnRegionSettings(); }

// Starts from the same defaults and overrides only the fields where this caller differs, so a new
// field takes its default here unless it is set below.
TnRegionSettings duoweftRegionSettings() {
    TnRegionSettings s;
    s.scan = TnScanKind::THREE_PASS;
    s.dropLowQualityReads = false;
    s.minInitTumorLod = 4.0f;
    s.pairMateClips = false;
    s.minDanglingLength = 0;
    s.trimmer.snpPadding = 50;
    s.pairHmmMinSpan = 30;
    s.pairHmmTumorChecks = true;
    s.bestHapFromNone = true;
    s.alwaysLeftAlign = true;
    s.leftAlignCheckInsertion = false;
    s.downsampleTolerance = 1e-6;
    s.overlapTolerance = 2e-6;
    s.overlapNormalKeepsAlt = true;
    s.duoweftListings = true;
    s.likelihoodFormat = "\t%f";
    return s;
}

namespace {

using V = const OptionValue&;
using S = TnRegionSettings;

using R = OptionRows<S>;

// A row the detector reads in the row's own range.
TnRegionOption shared(OptionRow<S> row) { return TnRegionOption{row, {}}; }
// A row the detector reads in [min, max] (an INT row) or [realMin, realMax] (a REAL row).
TnRegionOption detectorInt(OptionRow<S> row, long long min, long long max) {
    // Only the integer bounds are filled in; the real ones keep their defaults. The row's own
    // range stays as it was: assemble_mode accepts 0 to 12 by its row but 0 to INT_MAX for the
    // detector.
    return TnRegionOption{row, TnDetectorRange{.set = true, .min = min, .max = max}};
}
TnRegionOption detectorReal(OptionRow<S> row, double min, double max) {
    return TnRegionOption{row, TnDetectorRange{.set = true, .realMin = min, .realMax = max}};
}

}  // namespace

const std::vector<TnRegionOption>& tnRegionOptions() {
    // Built once, at the first call, and kept for the rest of the program, so references to rows
    // stay valid. The setters capture nothing and write only to the settings passed to them.
    // trim_soft_clip sets the lowest bit of trimMode and keeps the others, while kmer_sizes may
    // throw from its setter.
    static const std::vector<TnRegionOption> rows = {
        detectorInt(R::integer("phmm_chunk_size", nullptr, [](S& s, V v) { s.phmmChunkSize = (int)v.integer; }), 0,
                    INT_MAX),
        shared(R::integer("prune_factor", "Pruning factor in the kmer graph (default: 2)",
                          [](S& s, V v) { s.pruneFactor = (int)v.integer; }, 0)),
        detectorInt(R::integer("assemble_mode", nullptr, [](S& s, V v) { s.assembleMode = (int)v.integer; }, 0, 12), 0,
                    INT_MAX),
        detectorInt(R::integer("resample_depth", nullptr, [](S& s, V v) { s.resampleDepth = (int)v.integer; }), 0,
                    INT_MAX),
        // The width of the depth window: 0 would divide by zero.
        detectorInt(R::integer("resample_read_len", nullptr, [](S& s, V v) { s.resampleReadLen = (int)v.integer; }, 1),
                    0, INT_MAX),
        shared(R::integer("fg_min_base_qual", nullptr, [](S& s, V v) { s.featureGraph.minBaseQual = (int)v.integer; },
                          0, 255)),
        detectorInt(R::integer("fg_min_depth", nullptr, [](S& s, V v) { s.featureGraph.minDepth = (int)v.integer; }), 0,
                    INT_MAX),
        detectorInt(R::integer("fg_min_indel_support", nullptr,
                               [](S& s, V v) { s.featureGraph.minIndelSupport = (int)v.integer; }),
                    0, INT_MAX),
        detectorReal(R::real("fg_min_indel_ratio", nullptr, [](S& s, V v) { s.featureGraph.minIndelRatio = v.real; }), 0,
                     1),
        detectorInt(R::integer("fg_min_snp_support", nullptr,
                               [](S& s, V v) { s.featureGraph.minSnpSupport = (int)v.integer; }),
                    0, INT_MAX),
        detectorReal(R::real("fg_min_snp_ratio", nullptr, [](S& s, V v) { s.featureGraph.minSnpRatio = v.real; }), 0, 1),
        detectorInt(R::integer("fg_min_scaffold_support", nullptr,
                               [](S& s, V v) { s.featureGraph.minScaffoldSupport = (int)v.integer; }),
                    0, INT_MAX),
        detectorInt(R::integer("fg_max_haplotype", nullptr,
                               [](S& s, V v) { s.featureGraph.maxHaplotype = (int)v.integer; }),
                    0, INT_MAX),
        detectorInt(R::integer("fg_extend_softclip", nullptr,
                               [](S& s, V v) { s.featureGraph.extendSoftclip = v.integer == 1; }),
                    0, 1),
        detectorInt(R::integer("fg_extend_softclip_thresh", nullptr,
                               [](S& s, V v) { s.featureGraph.extendSoftclipThresh = (int)v.integer; }),
                    0, INT_MAX),
        shared(R::real("tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)",
                       [](S& s, V v) { s.tumorContaminationFrac = v.real; }, 0, 1)),
        shared(R::real("normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)",
                       [](S& s, V v) { s.normalContaminationFrac = v.real; }, 0, 1)),
        detectorInt(R::integer("contamination_downsample_mode", nullptr,
                               [](S& s, V v) { s.contaminationDownsampleMode = (int)v.integer; }),
                    0, INT_MAX),
        shared(R::text("kmer_sizes", nullptr, [](S& s, V v) { parseTnKmerSizes(v.text, s.kmerSizes); })),
        detectorReal(R::real("max_error_per_read", nullptr, [](S& s, V v) { s.maxErrorPerRead = v.real; }), 0, DBL_MAX),
        detectorInt(R::integer("clip_by_minbq", nullptr, [](S& s, V v) { s.clipByMinbq = v.integer != 0; }), 0, 1),
        shared(R::flag("trim_soft_clip", "Trim off soft-clipped bases", [](S& s, V) { s.trimMode |= 1; })),
    };
    return rows;
}

const TnRegionOption& tnRegionOption(const std::string& name) {
    for (const TnRegionOption& row : tnRegionOptions())
        if (name == row.name) return row;
    // The name comes from code rather than from the user, so a miss is reported as a logic_error
    // and not as a refused option.
    throw std::logic_error("no shared region option " + name);
}

// The position in the table is the returned value, so the order of the names must not change. Case
// is ignored: "aggressive" gives 2.
int parseTnPcrIndelModel(const char* text) {
    static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(text, kModels[i]) == 0) return i;
    throw OptionRefused(std::string("invalid PCR indel model ") + text);
}

// A leading plus appends to the sizes already present, otherwise the list replaces them: with {10,
// 25} present, "+35" gives {10, 25, 35} and "35" gives {35}.
void parseTnKmerSizes(const char* text, std::vector<int>& sizes) {
    const char* p = text;
    if (*p == '+') {
        ++p;
    } else {
        sizes.clear();
    }
    // Copied before p moves on, so a refusal quotes the whole list, without its plus, and not just
    // the rest.
    const std::string whole = p;
    auto refuse = [&] { throw OptionRefused("kmer size list " + whole); };
    while (*p) {
        char* end = nullptr;
        // strtol sets errno on overflow but never clears it, so an older ERANGE would otherwise
        // refuse a good number.
        errno = 0;
        // Base 0 also reads prefixed numbers: "0x19" is 25 and "010" is 8.
        const long v = std::strtol(p, &end, 0);
        // A size of 0 (an empty item) or below would leave the assembler without a graph.
        if (end == p || (*end != ',' && *end != '\0') || errno == ERANGE || v < 1 || v > INT_MAX) refuse();
        sizes.push_back((int)v);
        // Stepping past the comma lets one trailing comma through: "10,25," ends the loop after
        // 25, while "10,,25" is refused because strtol finds no digits at the second comma.
        p = *end == ',' ? end + 1 : end;
    }
    // Catches an empty text, and a lone plus when there were no sizes to add to; a lone plus on a
    // filled list leaves it as it is.
    if (sizes.empty()) refuse();
}

// Every read group must belong to the tumour or the normal: reads of a third sample would be taken
// for the normal's and change every normal score.
void checkTnSamples(const AlgoContext* ctx, const std::string& name, bool detectPon, std::string& tumorName,
                    const std::string& normalName, int& tumorIndex, int& normalIndex) {
    // Both indices are read as well as written: a negative value means not found yet, so the
    // caller must initialise them. Without a header they stay as passed and the checks after the
    // loop decide.
    const MergedBAMHeader* h = ctx->reads->getHeader();
    bool unused = false;
    if (h) {
        for (const ReadGroupInfo& rg : h->readGroups) {
            // Further read groups of an already matched sample pass here, so several per sample
            // are fine. The test for a non-negative index keeps a group without a sample index
            // from matching an index that is still unset.
            if (rg.sampleIndex >= 0 && (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex)) continue;
            const std::string sm = rg.sample ? rg.sample : "";
            if (detectPon) {
                // In this mode the tumour name is taken from the input instead of being compared,
                // so a second sample index that is not the normal's is an error.
                if (tumorIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
                tumorIndex = rg.sampleIndex;
                tumorName = sm;
            } else if (sm == tumorName) {
                // Reached only by a group whose index differs from the one stored, so the same SM
                // tag under two sample indices is refused.
                if (tumorIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
                tumorIndex = rg.sampleIndex;
            } else if (sm == normalName) {
                if (normalIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
                normalIndex = rg.sampleIndex;
            } else {
                // Only noted here and thrown last, so a mistyped tumour name is reported as
                // missing rather than as an unused tag.
                unused = true;
            }
        }
    }
    if (tumorIndex < 0)
        throw std::invalid_argument(name + ": tumor sample SM tag \"" + tumorName + "\" is not present in the bam file");
    // An empty normal name means a run without a normal, for which a negative normal index is
    // accepted.
    if (!normalName.empty() && normalIndex < 0)
        throw std::invalid_argument(name + ": normal sample SM tag \"" + normalName +
                                    "\" is not present in the bam file");
    if (unused) throw std::invalid_argument(name + ": the input bam file has SM tags that are not being used");
}

