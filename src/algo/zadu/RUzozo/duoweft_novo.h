// The small-variant detector of the integrated caller (Vantor): its settings, the syn_mode
// threshold tables and the detector algo.
//
// The detector runs the shared tumour/normal region pipeline (tn_region.h) with the three-pass
// scan. Everything it reads is in DuoweftNovoBase::Param, filled once by its owner from the
// option segment and copied by every engine; the syn_mode level (0 to 4) switches on the
// low-mapping-quality statistics and the threshold filters, whose 56 thresholds live in a
// SynThresholds object owned by the algo that read them, so two segments in one run never see
// each other's values.
//
// The detector is an algo of its own, owned and driven by Vantor (vantor.h), which hands it its
// settings and file names and forwards the framework calls:
//   constructor  the read-flag mask, the reference and reads check, the sample check (SM of the
//                read groups against the tumour and normal names), the tumour/normal pair-HMM,
//                the default INFO annotations removed, the haplotype BAM writer;
//   open         the dbSNP, COSMIC and panel-of-normals readers, the header (vantor_header.h),
//                the annotators, the output and the haplotype BAM;
//   Engine       one per walker (vantor_engine.cpp): the region pipeline over the shard and its
//                margins; each trimmed region goes to the site calling (vantor_calling.h), whose
//                records reach the shard's VCF part;
//   accumulate   (TnCallerAlgo's) appends each shard's VCF, haplotype-BAM and area-info parts
//                in genome order;
//   close        (TnCallerAlgo's) finishes the VCF, the haplotype BAM and the area-info file
//                (each checked) and publishes them.
// With area_info the constructor creates the area-info file beside its final name at once (a bad
// path fails before any shard runs); each engine writes its regions' lines to a part of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_call_thresholds.h"
#include "algo/zadu/tn_caller_algo.h"
#include "algo/zadu/tn_region_settings.h"
#include "readdata/reads/read.h"

class DuoweftNovoBase : public TnCallerAlgo {
public:

    // Bits of Param::filterFlags.
    using FilterFlag = TnCallThresholds::FilterFlag;
    using enum TnCallThresholds::FilterFlag;
    // Bits of the region settings' trimMode.
    enum ClipSwitch : int {
        TRIM_SOFT_CLIP = 0x1,
        CLIP_DEFAULT = 0x2,
    };
    // The region settings the detector's options start from: Duoweft's, with the detector's
    // defaults for the shared options.
    static TnRegionSettings detectorRegionDefaults();

    // Every setting of the detector, named after the option that sets it. The initializers are
    // the integrated caller's defaults.
    struct Param : TnCallThresholds {
        int minMapQual = 20;  // min_map_qual: the scan, the feature graph and the pair-HMM alike
        // What the options shared with the other tumour/normal callers set (tnRegionOptions: the
        // assembly, the feature graph, contamination, the pair-HMM chunks, the error allowance,
        // the clips' trim); the rest of the region settings is made from the fields below.
        TnRegionSettings region = detectorRegionDefaults();
        bool detectPon = false;  // never set by the integrated caller
        // Candidates and calls (the thresholds: TnCallThresholds).
        float minTumorAlleleFrac = 0.03f;
        // Reads.
        uint32_t readMask = kCallerReadFlagMask;  // combined with readFlagMaskText by the detector
        uint32_t secondReadMask = kCallerFixedReadFlags;
        std::string readFlagMaskText;
        // The scan's normal tests.
        double minNormalLodActive = 1.0;
        int maxNormalAltActive = 4;
        double maxFisherPvActive = 0.0;
        uint8_t filterFlags = 0;
        int minBaseQual = 15;
        int minBaseQualAsm = 20;
        int pcrIndelModel = 3;  // conservative
        double filterTAltFrac = 0.015;
        bool rankSumPerSample = true;
        bool phasing = true;
        bool annEntropy = false;
        int synMode = 0;  // the syn_mode level, 0 to 4
    };

    // The files and sample names the owner hands to the detector.
    struct Names {
        std::string normalSample;
        std::string tumorSample;
        std::string dbsnp;
        std::string areaInfo;
        std::string output;  // the VCF written; empty when `preOutputName` is used
        std::string bamOutput;
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        std::string commandLine;  // the header's command-line text, in double quotes
        std::string given;
        std::string preOutputName;  // "<output>_pre.vcf.gz": a temporary VCF is made from it
    };

    // The classes of call a threshold applies to, and the option prefix of each.
    enum SynClass { SYN_SNV, SYN_SNV_CHRX, SYN_INDEL, SYN_INDEL_CHRX, kSynClasses };
    enum SynEntry {
        SYN_MIN_TLOD_LOWMQ,
        SYN_MIN_TAF_LOWMQ,
        SYN_MIN_NLODF_LOWMQ,
        SYN_MIN_NLOD_LOWMQ_DB,
        SYN_MAX_PV,
        SYN_MAX_PV2,
        SYN_ALT_IN_NORMAL_QSS,
        SYN_ALT_IN_NORMAL_NAFHC_LOWMQ,
        SYN_ALT_IN_NORMAL_NHC_LOWMQ,
        SYN_CLUSTER_ECNT,
        SYN_CLUSTER_MIN_ED,
        SYN_HOMOLOGUOUS_ECNT,
        SYN_MULTIEVENTS_ALT_IN_NORMAL_ECNT,
        SYN_MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ,
        kSynEntries
    };
    static const char* const kSynClassPrefix[kSynClasses];  // "snv:", "snv:chrx:", "indel:", "indel:chrx:"
    static const char* const kSynEntryName[kSynEntries];    // "syn_min_tlod_lowmq", ...

    // One region's area information: how well two haplotypes explain its reads.
    using AreaInfo = TnAreaInfo;

    // The 56 thresholds of the syn_mode filters, starting at their defaults.
    class SynThresholds {
    public:
        SynThresholds();
        double get(SynClass c, SynEntry e) const { return values_[c][e]; }
        void set(SynClass c, SynEntry e, double v) { values_[c][e] = v; }
        // The class of a call: an indel when REF and ALT differ in length, on chromosome X or not.
        static SynClass classOf(bool indel, bool chrX) {
            return indel ? (chrX ? SYN_INDEL_CHRX : SYN_INDEL) : (chrX ? SYN_SNV_CHRX : SYN_SNV);
        }
        // The option that sets an entry: class prefix + entry name ("snv:chrx:syn_max_pv").
        static std::string optionName(SynClass c, SynEntry e);

    private:
        std::array<std::array<double, kSynEntries>, kSynClasses> values_;
    };

    // The value parsers of the detector's options. An integer is decimal, "0x" hexadecimal or
    // "0" octal and a real as by strtod, text after the number ignored. No number:
    // std::runtime_error "<algo>: Invalid <opt> value <text>"; beyond 64 bits or outside [lo, hi]:
    // "<algo>: <opt> val <text> is <description>" with the bounds stated ("not an integer >= 0",
    // "out of range [0, 255]", "not a double >= 0.000000", ...).
    static int readInt(const std::string& algo, const char* opt, const char* text, int lo, int hi);
    static double readReal(const std::string& algo, const char* opt, const char* text, double lo, double hi);

    // The syn_mode level: 4 with the option, else 0; the environment's `syndbgmode`, when set,
    // replaces it (an integer 0 to 4; anything else is a std::runtime_error naming it). Read once
    // for the algo and its engines, so every copy of the settings agrees.
    static int synModeLevel(const std::string& algo, bool synModeOption, const char* syndbgmode);
    // What a level above 0 changes before the explicit options are read (which may override it).
    static void applySynLevel(Param& p, int level);

    // The region pipeline's settings for these parameters (three-pass scan, the clips, assembly,
    // pair-HMM and realignment rules of this detector); haveNormalName: the normal's name is set.
    static TnRegionSettings regionSettings(const Param& p, bool haveNormalName);
    // What the pair-HMM's model is configured with: the tumour's MAPQ cap with no_mapq_cap, and
    // no row dropped for being poorly modelled (the well-modelled test decides that).
    static std::map<std::string, double> pairHmmSettings(const Param& p);

    // ---- the algo ----
    // Throws std::invalid_argument (messages starting with `name`) for a missing reference or
    // reads and for sample names that do not match the read groups.
    DuoweftNovoBase(AlgoContext* ctx, const std::string& name, const Param& param, const SynThresholds& thresholds,
                    const Names& names);
    ~DuoweftNovoBase() override;

    void open() override;
    // The FILTER, FORMAT and INFO lines, the annotation selection and the sample columns.
    void addHeaderLines() override;

    const Param& param() const { return param_; }
    const SynThresholds& thresholds() const { return thresholds_; }
    const Names& names() const { return names_; }

protected:
    VCFHeader& header() { return mutableHeader(); }

private:
    Param param_;
    SynThresholds thresholds_;
    Names names_;
};

// The detector as Vantor runs it: the DuoweftNovoBase with its engine (vantor_engine.cpp) and the
// header lines of the depths, the low-MAPQ statistics and the Fisher p-values.
class DuoweftNovo : public DuoweftNovoBase {
public:
    class Engine;

    // Opens the given-alleles reader when names.given is set: std::invalid_argument "<name>:
    // contigs in vcf <path> are not compatible with the reference" when its contigs differ.
    DuoweftNovo(AlgoContext* ctx, const std::string& name, const Param& param, const SynThresholds& thresholds,
                const Names& names);
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void addHeaderLines() override;

private:
    void openGivenSites();
};
