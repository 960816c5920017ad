/*
 * Builds the detector's VCF header in three steps: fixed definitions, a choice of annotations,
 * then the detector's own fields. The first and last steps write definitions straight into the
 * VCFHeader, while the middle one only changes the algo's selection by ID. No state is kept here,
 * so the first two steps agree only if the caller passes both the same choices.
 */
#include "algo/zadu/RUzozo/vantor_header.h"

#include "algo/vcalgo.h"
#include "algo/zadu/tn_header_lines.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Members are filled by position and passed on in this order as the arguments of addFormatDef and
// addInfoDef, so reordering them would silently swap header columns. A description carries its own
// double quotes.
struct SmallVariantLine {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

}  // namespace

void addSmallVariantBaseLines(VCFHeader& h, const SmallVariantHeaderChoices& c) {
    addTnFilterLines(h);
    h.addFormatDef("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    for (const char* id : {"GQ", "GT", "PL"}) h.addStandardFormatDef(id);
    addTnLodInfoLines(h);
    // The same flag selects the four offset annotations in selectSmallVariantAnnotations; the two
    // tests must stay in step.
    if (c.clusteredReadPosition) addTnClusteredPositionFilter(h);
    if (c.strandBias) addTnStrandBiasLines(h);
    if (c.annEntropy) h.addFormatDef("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

void selectSmallVariantAnnotations(VariantCallAlgo& algo, const SmallVariantHeaderChoices& c) {
    for (const char* id : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        algo.addFormatAnnotation(id);
    for (const char* id : {"RPA", "RU", "STR"}) algo.addInfoAnnotation(id);
    if (c.rankSumPerSample)
        for (const char* id :
             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
            algo.addFormatAnnotation(id);
    // Without phasing the IDs are removed rather than just not added, so a selection made earlier
    // on the algo does not survive.
    for (const char* id : {"PID", "PGT"}) {
        if (c.phasing) algo.addFormatAnnotation(id);
        else algo.removeFormatAnnotation(id);
    }
    if (c.clusteredReadPosition)
        for (const char* id : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            algo.addInfoAnnotation(id);
    for (const char* id : {"FS", "SOR"}) algo.addInfoAnnotation(id);
}

void addSmallVariantDetectorLines(VCFHeader& h, int synLevel) {
    static const SmallVariantLine kFormat[] = {
        {"AFDP", "1", "Integer", "\"Read depth to calculate AF\""},
        {"DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\""},
        {"ALTHC", "1", "Integer", "\"Depth of high confidence alt\""},
        {"AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\""},
        {"AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\""},
        {"DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\""},
        {"ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\""},
    };
    // Table order is header order, so a new row's place shows in the output.
    for (const SmallVariantLine& l : kFormat) h.addFormatDef(l.id, l.number, l.type, l.description);
    h.addInfoDef("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    h.addInfoDef("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    h.addInfoDef("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // Levels 0 to 2 end with seven FORMAT and three INFO definitions; level 3 goes on to add five
    // more INFO ones. The low-MAPQ FORMAT fields above are declared at every level.
    if (synLevel <= 2) return;
    static const SmallVariantLine kLowMq[] = {
        {"NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\""},
        {"NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\""},
        {"TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\""},
        {"PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\""},
        {"PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\""},
    };
    for (const SmallVariantLine& l : kLowMq) h.addInfoDef(l.id, l.number, l.type, l.description);
}
