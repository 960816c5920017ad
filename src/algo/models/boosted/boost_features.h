// The features of the boosted-tree variant models: one definition of every feature, used by the
// trainer (Boostfit) and the filter alike, so that a model sees at scoring exactly the values it
// was trained on.
//
// Per window a caller turns every VCF record into a FeatureRecord (extractFeatures), collects
// them in position order (with every record within 1000 bases of the ones it writes), stamps the
// list with DB_present (setDbPresent), adds the features that depend on the neighbours
// (addNeighbourhoodFeatures), and finally encodes each record it writes (FeatureRecord::encode,
// which builds the vector). A missing number is -999 (0 for AD values, empty for texts) and takes
// part in the derived formulas as it is.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/models/boosted/boost_encoders.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

// A value of the input that is neither a number nor missing; the text names the record's position
// and the key. The caller adds the file.
struct FeatureValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct FeatureRecord {
    int32_t dbPresent = 0;
    int32_t label = -1;
    int32_t isIndel = 0;
    std::string contig;
    uint32_t pos = 0;

    double QUAL = 0, MQRankSum = 0, FS = 0, MQ = 0, SOR = 0;
    int32_t DP = 0;
    double QD = 0, NBQ = 0;
    int32_t GQ = 0, sampleDP = 0, UDP = 0;
    bool db = false;
    double ReadPosEndDist = 0, Entropy = 0, GC = 0;
    std::string AC, MLEAF, REF, ALT, RU, REF_ALT, AC_MLEAF;
    int32_t AD[3] = {0, 0, 0};
    int32_t PL[6] = {0, 0, 0, 0, 0, 0};
    double PLratio[6] = {0, 0, 0, 0, 0, 0};  // PL[i] / PL[0] for i from 1
    double PLmiddle = 0;
    double PLdiffOverDP = 0, DPdiffratio = 0, AD_1_r = 0, AD_2_r = 0, AD_diff_DP = 0, PL_12_diff_r = 0,
           PL_12_diff_DP = 0, PL_23_diff_DP = 0, PL_13_diff_DP = 0;
    int32_t AD_12_diff = 0;
    double MQ_by_NBQ = 0, MQRS_by_DP = 0, UDP_r = 0, GQ_by_DP = 0, PL_34_diff_r = 0, PL_35_diff_r = 0;
    int32_t PL_01_diff = 0, PL_02_diff = 0, UDP_diff = 0;

    double mq_prev_diff_r = 0, mq_after_diff_r = 0, pos_dist_mean = 0, mq_diff_mean = 0, qual_prev_diff_r = 0,
           qual_after_diff_r = 0;
    int32_t NB[4] = {0, 0, 0, 0};  // windows of 20, 100, 200, 1000 bases
    // Window means over 100, 200 and 1000 bases.
    double meanQUAL[3] = {}, meanMQ[3] = {}, meanNBQ[3] = {}, meanGQ[3] = {}, meanReadPosEndDist[3] = {},
           meanAD_diff_DP[3] = {};

    int32_t ruLength = 0;
    double RU_r[4] = {0, 0, 0, 0};  // A, C, G, T
    int32_t codeAC = 0, codeDB = 0, codeREF = 0, codeALT = 0, codeAC_MLEAF = 0, codeREF_ALT = 0, codeRU = 0;

    // The built vector: the 69 common features, "GC", "DB_present", then the class's extras.
    std::vector<double> values;

    // The names of the built vector (73 for a SNP, 76 for an INDEL) and their positions.
    const std::vector<std::string>& names() const;
    const std::map<std::string, int>& featureIndex() const;

    // Codes the category texts with the set of the record's class (rewriting the INDEL texts in
    // place: call once, after the neighbourhood features) and builds the vector.
    void encode(const SnpEncoderSet& snp, const IndelEncoderSet& indel);
    void buildVector();
};

namespace BoostmodelData {

// Names of the built vectors of each class.
const std::vector<std::string>& snpVectorNames();
const std::vector<std::string>& indelVectorNames();

// Fills the raw and record-local derived fields of out from rec (a copyVcfRecordForModel copy);
// the sample read is the header's first (std::invalid_argument without one). "." and empty
// values are missing; another value that is not a number throws FeatureValueError.
void extractFeatures(const VCFRecord& rec, const VCFHeader& header, FeatureRecord& out);
void setDbPresent(std::vector<FeatureRecord>& list, int value);
// The list: one contig, positions non-decreasing.
void addNeighbourhoodFeatures(std::vector<FeatureRecord>& list);

// Sort order of labelled records from several sources: start, end (unsigned), then source.
bool eventLess(const std::pair<int, const VCFCache::Event*>& a, const std::pair<int, const VCFCache::Event*>& b);
// Whether value is a JSON object holding key.
bool hasKey(const std::string& key, const nlohmann::json& value);
// Value `index` of FORMAT `key` of `sample` as an integer, or fallback when any of them is
// missing ("." included).
int getFormatInt(const VCFRecord& rec, const std::string& sample, const std::string& key, size_t index, int fallback);

// One window-sum term: value x 1000 x 1000 truncated toward zero; a NaN, an infinity or a product
// beyond 64 bits enters as -999.
int64_t fixedPointMicros(double value);

}  // namespace BoostmodelData
