/*
 * Sets up a tumour-normal small-variant detector: it parses and checks option values, maps them to
 * settings for the region engine and the pair-HMM, and prepares inputs, outputs and the VCF
 * header. The syn level is written into Param first, because the settings builders and the
 * constructor read the fields it changes. The constructor checks the samples and declares the
 * readers; open() then opens them together with the outputs. The derived class adds the given
 * alleles and further header lines.
 */
#include "algo/zadu/RUzozo/duoweft_novo.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/caller_debug.h"
#include "algo/zadu/duoweft2.h"
#include "algo/zadu/RUzozo/vantor_header.h"
#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

const char* const DuoweftNovoBase::kSynClassPrefix[kSynClasses] = {"snv:", "snv:chrx:", "indel:", "indel:chrx:"};

// The order is shared with the rows of kDefaults below: a name and its default values are matched
// by index alone, so an entry added or moved here needs the same change there.
const char* const DuoweftNovoBase::kSynEntryName[kSynEntries] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

DuoweftNovoBase::SynThresholds::SynThresholds() {
    // Columns: snv, snv on X, indel, indel on X.
    static const double kDefaults[kSynEntries][kSynClasses] = {
        {16.8, 12.3, 20.55, 20.3},   {0.055, 0.06, 0.045, 0},    {0.45, 4.2, 2.95, 4.2},
        {6.95, 9.7, 11.95, 9.7},     {0.0075, 0.05, 0.01, 0.05}, {0.0075, 0.05, 0.0075, 0.05},
        {0, 40, 0, 40},              {0.01, 0.03, 0.02, 0.03},   {1.5, 1.5, 1.5, 1.5},
        {0.5, 0.5, 0.5, 0.5},        {12.5, 7.5, 17, 0},         {2.5, 2.5, 7.5, 4.5},
        {1.5, 1.5, 2.5, 1.5},        {0.5, 0.5, 3.5, 0.5},
    };
    // The table has one row per entry, while values_ is indexed by class first, so the copy swaps
    // the two. The 12.3 in the first row becomes values_[1][0], the default of
    // "snv:chrx:syn_min_tlod_lowmq".
    for (int c = 0; c < kSynClasses; ++c)
        for (int e = 0; e < kSynEntries; ++e) values_[c][e] = kDefaults[e][c];
}

std::string DuoweftNovoBase::SynThresholds::optionName(SynClass c, SynEntry e) {
    return std::string(kSynClassPrefix[c]) + kSynEntryName[e];
}

int DuoweftNovoBase::readInt(const std::string& algo, const char* opt, const char* text, int lo, int hi) {
    // The whole text is the number (decimal, 0x hex or 0 octal): "40x" or "1e999" is refused, not
    // read as 40 or 1.
    char* end = nullptr;
    // strtoll reports overflow through errno but leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || *end != '\0')
        throw std::runtime_error(err_fmt("%s: Invalid %s value %s\n", algo.c_str(), opt, text));
    // The range is tested on the long long, before the cast: 5000000000 parses well but is refused
    // here instead of being cut down to an int.
    if (errno != ERANGE && v >= lo && v <= hi) return (int)v;
    char desc[96];
    // INT_MAX and INT_MIN stand for an open end, so the message names just the bound that was
    // really set, such as "not an integer >= 0".
    if (hi == INT_MAX && lo != INT_MIN) std::snprintf(desc, sizeof desc, "not an integer >= %d", lo);
    else if (lo == INT_MIN && hi != INT_MAX) std::snprintf(desc, sizeof desc, "not an integer <= %d", hi);
    else std::snprintf(desc, sizeof desc, "out of range [%d, %d]", lo, hi);
    throw std::runtime_error(err_fmt("%s: %s val %s is %s\n", algo.c_str(), opt, text, desc));
}

double DuoweftNovoBase::readReal(const std::string& algo, const char* opt, const char* text, double lo, double hi) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0')
        throw std::runtime_error(err_fmt("%s: Invalid %s value %s\n", algo.c_str(), opt, text));
    // "nan" parses but fails both comparisons, and "inf" exceeds even DBL_MAX, so both are refused
    // as out of range.
    if (errno != ERANGE && v >= lo && v <= hi) return v;
    char desc[128];
    if (hi == DBL_MAX && lo != -DBL_MAX) std::snprintf(desc, sizeof desc, "not a double >= %f", lo);
    else if (lo == -DBL_MAX && hi != DBL_MAX) std::snprintf(desc, sizeof desc, "not a double <= %f", hi);
    else std::snprintf(desc, sizeof desc, "out of range [%f, %f]", lo, hi);
    throw std::runtime_error(err_fmt("%s: %s val %s is %s\n", algo.c_str(), opt, text, desc));
}

// The syndbgmode text, when present, overrides the option: "0" turns the mode off even if the
// option is set. Without it the option means the top level, 4.
int DuoweftNovoBase::synModeLevel(const std::string& algo, bool synModeOption, const char* syndbgmode) {
    if (!syndbgmode) return synModeOption ? 4 : 0;
    return readInt(algo, "syndbgmode", syndbgmode, 0, 4);
}

// Levels 1 to 4 make the same changes here and overwrite earlier values of these fields, so a
// value assigned afterwards wins. Level 0 sets synMode alone and does not undo a higher level
// applied before.
void DuoweftNovoBase::applySynLevel(Param& p, int level) {
    p.synMode = level;
    if (level == 0) return;
    p.filterFlags |= NO_MAPQ_CAP | IGNORE_NORMAL_LOD_LOC;
    p.pcrIndelModel = 0;
    p.minMapQual = 6;
    p.region.maxErrorPerRead = 3.0;
    p.region.assembleMode = 4;
}

// Starts from duoweftRegionSettings(), so a field not assigned here keeps the value from there.
TnRegionSettings DuoweftNovoBase::detectorRegionDefaults() {
    TnRegionSettings s = duoweftRegionSettings();
    s.trimMode = CLIP_DEFAULT;
    s.assembleMode = 1;
    s.resampleDepth = 10000;
    s.resampleReadLen = 100;
    s.pruneFactor = 2;
    s.kmerSizes = {10, 25};
    s.featureGraph = FeatureGraphParam{};  // its own defaults are the detector's
    s.clipByMinbq = false;
    s.maxErrorPerRead = 2.0;
    s.phmmChunkSize = 1000;
    s.tumorContaminationFrac = 0.0;
    s.normalContaminationFrac = 0.0;
    s.contaminationDownsampleMode = 1;
    return s;
}

// Values in Param win over the same fields of p.region. A single minMapQual feeds scanning,
// clipping, the pair-HMM and the feature graph: once applySynLevel has set it to 6, all four use
// 6.
TnRegionSettings DuoweftNovoBase::regionSettings(const Param& p, bool haveNormalName) {
    // The engine Duoweft runs, with this detector's shared options and thresholds.
    TnRegionSettings s = p.region;
    s.readMask = (int)p.readMask;
    s.scanMinBaseQual = s.regionMinBaseQual = p.minBaseQual;
    s.scanMinMapQual = s.clipMinMapQual = s.pairHmmMinMapQual = p.minMapQual;
    s.minTumorAlleleFrac = p.minTumorAlleleFrac;
    s.minInitTumorLod = p.minInitTumorLod;
    s.minNormalLodActive = p.minNormalLodActive;
    s.maxNormalAltActive = p.maxNormalAltActive;
    s.maxFisherPvActive = p.maxFisherPvActive;
    s.ignoreNormalLodLoci = (p.filterFlags & IGNORE_NORMAL_LOD_LOC) != 0;
    s.haveNormalName = haveNormalName;
    s.assemblerMinBaseQual = p.minBaseQualAsm;
    s.featureGraph.minMapQual = p.minMapQual;
    s.trimmer = TrimmerSettings{150, 20, 25, false, false};
    // From the syn_mode level on, reads other than the normal's are scored whatever their mapping
    // quality and mate: the low-MAPQ statistics need them.
    s.pairHmmTumorChecks = p.synMode == 0;
    s.bestHapFromNone = false;
    return s;
}

std::map<std::string, double> DuoweftNovoBase::pairHmmSettings(const Param& p) {
    std::map<std::string, double> m{{"filterPoorlyModeledRead", 0.0}};
    // The flag sets the tumour cap to 60; without it the key is left out and no cap is passed on.
    if (p.filterFlags & NO_MAPQ_CAP) m["tumor:mapQualCap"] = 60.0;
    return m;
}

// ---- the algo -------------------------------------------------------------------------------

namespace {

char* algoNameArg(const std::string& name) { return const_cast<char*>(name.c_str()); }

}  // namespace

// The order matters: the read mask is resolved before other set-up, and checkTnSamples fills
// normalIndex_, which the pair-HMM takes at construction. A refused pair-HMM setting or an empty
// output name throws, so no half-configured object comes into being.
DuoweftNovoBase::DuoweftNovoBase(AlgoContext* ctx, const std::string& name, const Param& param,
                                 const SynThresholds& thresholds, const Names& names)
    : TnCallerAlgo(ctx, 1, std::array<char*, 2>{algoNameArg(name), nullptr}.data()),
      param_(param),
      thresholds_(thresholds),
      names_(names) {
    if (!names_.commandLine.empty()) addCommandLineHeader(names_.commandLine);
    param_.readMask = (uint32_t)parseReadFlagMask((int)param_.readMask, param_.readFlagMaskText.c_str(),
                                                  (int)param_.secondReadMask);
    requireInputs(ctx);
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
    checkTnSamples(ctx, this->name, param_.detectPon, names_.tumorSample, names_.normalSample, tumorIndex_,
                           normalIndex_);
    if (!names_.areaInfo.empty()) setUpAreaInfo(names_.areaInfo);
    pairHmm_ = std::make_unique<PairHMM>(param_.pcrIndelModel, normalIndex_, PairHMM::TumorNormal{});
    if (!pairHmm_->setParams(pairHmmSettings(param_)))
        throw std::invalid_argument(this->name + ": the pair-HMM refused its settings");
    mutableSettings().emitMode = EMIT_VARIANT;
    removeUnwrittenInfoAnnotations();
    if (names_.output.empty()) throw std::invalid_argument(this->name + ": missing output file");
    setOutput(names_.output);
    declareReaders(names_.dbsnp, names_.cosmic, names_.pon);
    if (!names_.bamOutput.empty()) {
        // The program line takes the command line without the quotes of its VCF header form.
        std::string cl = names_.commandLine;
        // The size test keeps a lone quote from counting as both the opening and the closing one,
        // which would make size() - 2 wrap around.
        if (cl.size() >= 2 && cl.front() == '"' && cl.back() == '"') cl = cl.substr(1, cl.size() - 2);
        setUpHapBam(names_.bamOutput, cl);
    }
}

// Defined here, where PairHMM is a complete type, as the unique_ptr needs to delete it.
DuoweftNovoBase::~DuoweftNovoBase() = default;

void DuoweftNovoBase::open() {
    // Without a context, or in help and non-traversal modes, the base class opens alone: no
    // readers, tables or outputs are touched.
    if (!context || context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) {
        Algo::open();
        return;
    }
    addMode(MODE_SHARDED);
    Algo::open();
    growLog10Tables(5);
    openReaders(names_.dbsnp, names_.cosmic, names_.pon);
    openOutputs();
}

// The same choices drive both the header lines and the selected annotations, so the two agree. The
// column list likewise goes to selectSamples and to the header in one order; without a normal it
// holds the tumour alone.
void DuoweftNovoBase::addHeaderLines() {
    VCFHeader& h = header();
    SmallVariantHeaderChoices c;
    c.phasing = param_.phasing;
    c.rankSumPerSample = param_.rankSumPerSample;
    c.clusteredReadPosition = (param_.filterFlags & FILTER_CLUSTERED_POSITION) != 0;
    c.strandBias = (param_.filterFlags & FILTER_STRAND_BIAS) != 0;
    c.annEntropy = param_.annEntropy;
    addSmallVariantBaseLines(h, c);
    selectSmallVariantAnnotations(*this, c);
    // Columns: the tumour first, then the normal, whatever their names.
    std::vector<std::string> columns{names_.tumorSample};
    if (normalIndex_ >= 0) columns.push_back(names_.normalSample);
    selectSamples(columns);
    for (const std::string& c : columns) h.addSample(c.c_str());
}

DuoweftNovo::DuoweftNovo(AlgoContext* ctx, const std::string& name, const Param& param,
                         const SynThresholds& thresholds, const Names& names)
    : DuoweftNovoBase(ctx, name, param, thresholds, names) {
    // Runs in the constructor body, once the base has stored the names. The given alleles are thus
    // opened at construction, while the dbsnp, cosmic and pon readers wait for open().
    openGivenSites();
}

// The engines read their own copies of the given-alleles reader (VariantCallAlgo's slot).
void DuoweftNovo::openGivenSites() {
    if (names().given.empty()) return;
    declareVcfInput(names().given);
    openGiven(names().given);
}

// The shared lines come first; the added ones depend on the syn level, which must be final by the
// time the header is built.
void DuoweftNovo::addHeaderLines() {
    DuoweftNovoBase::addHeaderLines();
    addSmallVariantDetectorLines(header(), param().synMode);
}
