/*
 * Fills in the small-variant part of a VCF header and selects the annotations reported with it.
 * Two of the functions append definitions to a VCFHeader, and the third switches annotation ids on
 * a VariantCallAlgo. The header lines and the annotations are separate lists tied together only by
 * the choices passed in: clusteredReadPosition declares a filter in one function and adds the
 * offset annotations in another, so both calls need the same choices. No state is kept between
 * calls beyond constant tables.
 */
#include "algo/zadu/vantor_header.h"

#include "algo/vcalgo.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// One FORMAT or INFO definition. The description holds its own double quotes as part of the
// string, so a new row must include them too.
struct SmallVariantLine {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

// The tag and value pairs end with a null pointer typed as const char*; a further pair has to go
// before it.
void addSmallVariantFilter(VCFHeader& h, const char* id, const char* description) {
    h.addDef("FILTER", id, "Description", description, (const char*)nullptr);
}

}  // namespace

// Lines are added in a fixed order, the unconditional ones first. With every choice off that gives
// 11 filters, 4 formats and 8 infos, 23 in all; strandBias adds 5 more, clusteredReadPosition 1
// and annEntropy 1, for at most 30. The rankSumPerSample and phasing choices have no effect here
// and matter only to selectSmallVariantAnnotations.
void addSmallVariantBaseLines(VCFHeader& h, const SmallVariantHeaderChoices& c) {
    static const char* const kFilters[][2] = {
        {"PASS", "\"Accept as a confident somatic mutation\""},
        {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
        {"clustered_events", "\"Clustered events observed in the tumor\""},
        {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
        {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
        {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
        {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
        {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
        {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
        {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
        {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
    };
    for (const auto& f : kFilters) addSmallVariantFilter(h, f[0], f[1]);
    h.addFormatDef("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    // These three pass an id alone, so their number, type and description come from VCFHeader,
    // unlike AF, which is spelled out above.
    for (const char* id : {"GQ", "GT", "PL"}) h.addStandardFormatDef(id);
    static const SmallVariantLine kInfo[] = {
        {"DB", "0", "Flag", "\"dbSNP Membership\""},
        {"ECNT", "1", "Integer", "\"Number of events in this haplotype\""},
        {"HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\""},
        {"MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\""},
        {"MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\""},
        {"NLOD", "1", "Float", "\"Normal LOD score\""},
        {"PON", "1", "Integer", "\"Count from Panel of Normals\""},
        {"TLOD", "1", "Float", "\"Tumor LOD score\""},
    };
    for (const SmallVariantLine& l : kInfo) h.addInfoDef(l.id, l.number, l.type, l.description);
    if (c.clusteredReadPosition)
        addSmallVariantFilter(h, "clustered_read_position", "\"Evidence for somatic variant clusters near the ends of reads\"");
    // The filter and the four values are declared together, so a header has either all five lines
    // or none of them.
    if (c.strandBias) {
        addSmallVariantFilter(h, "strand_artifact", "\"Evidence for alt allele comes from one read direction only\"");
        h.addInfoDef("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        h.addInfoDef("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        h.addInfoDef("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        h.addInfoDef("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
    if (c.annEntropy) h.addFormatDef("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// Works by id on the algo's annotation sets, apart from the header lines. AD, the read-orientation
// counts, RPA, RU, STR, FS and SOR are requested whatever the choices are; in particular FS and
// SOR do not depend on strandBias.
void selectSmallVariantAnnotations(VariantCallAlgo& algo, const SmallVariantHeaderChoices& c) {
    for (const char* id : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        algo.addFormatAnnotation(id);
    for (const char* id : {"RPA", "RU", "STR"}) algo.addInfoAnnotation(id);
    if (c.rankSumPerSample)
        for (const char* id :
             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
            algo.addFormatAnnotation(id);
    // Phasing is the one choice that also acts when it is off: PID and PGT are then removed, so a
    // selection made before this call does not survive. The other choices, when off, leave the
    // algo's existing selection as it was.
    for (const char* id : {"PID", "PGT"}) {
        if (c.phasing) algo.addFormatAnnotation(id);
        else algo.removeFormatAnnotation(id);
    }
    if (c.clusteredReadPosition)
        for (const char* id : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            algo.addInfoAnnotation(id);
    for (const char* id : {"FS", "SOR"}) algo.addInfoAnnotation(id);
}

// Declares the values added on top of the base lines. Level 2 or lower gets 7 formats and 3 infos,
// 10 lines; level 3 or higher gets 5 more infos, 15 lines.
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
    for (const SmallVariantLine& l : kFormat) h.addFormatDef(l.id, l.number, l.type, l.description);
    h.addInfoDef("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    h.addInfoDef("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    h.addInfoDef("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // Only the low-mapq INFO lines depend on the level. The low-mapq FORMAT lines above are
    // declared at every level, so a new line's place relative to this return decides when it
    // appears.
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
