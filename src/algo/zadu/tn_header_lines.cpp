/*
 * Adds fixed FILTER and INFO definitions to a VCF header. The functions share no state and each
 * can be called alone, so a caller can leave out the clustered-position or strand-bias lines.
 * Within a table, row order is the order in which the definitions are added.
 */
#include "algo/zadu/tn_header_lines.h"

#include "readdata/vcf/vcf_header.h"

namespace {
// The description must arrive with its own double quotes, which VCF requires around that field;
// this helper does not add them.
void addFilter(VCFHeader& h, const char* id, const char* description) {
    h.addDef("FILTER", id, "Description", description, (const char*)nullptr);
}
}  // namespace

void addTnFilterLines(VCFHeader& h) {
    // Each row is an ID and its quoted description. VCF expects the reasons used in a record's
    // FILTER column to be declared in the header, so a new reason needs a row here or an addFilter
    // call of its own.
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
    for (const auto& f : kFilters) addFilter(h, f[0], f[1]);
}

void addTnLodInfoLines(VCFHeader& h) {
    // The columns are ID, Number, Type and Description, in the order addInfoDef takes them. DB has
    // Number 0 because a VCF flag carries no value; the other rows hold exactly one value per
    // record.
    static const char* const kInfo[][4] = {
        {"DB", "0", "Flag", "\"dbSNP Membership\""},
        {"ECNT", "1", "Integer", "\"Number of events in this haplotype\""},
        {"HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\""},
        {"MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\""},
        {"MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\""},
        {"NLOD", "1", "Float", "\"Normal LOD score\""},
        {"PON", "1", "Integer", "\"Count from Panel of Normals\""},
        {"TLOD", "1", "Float", "\"Tumor LOD score\""},
    };
    for (const auto& l : kInfo) h.addInfoDef(l[0], l[1], l[2], l[3]);
}

void addTnClusteredPositionFilter(VCFHeader& h) {
    addFilter(h, "clustered_read_position", "\"Evidence for somatic variant clusters near the ends of reads\"");
}

// Adds the filter together with the per-strand values, so a header that declares strand_artifact
// through this function also defines the forward and reverse scores and powers.
void addTnStrandBiasLines(VCFHeader& h) {
    addFilter(h, "strand_artifact", "\"Evidence for alt allele comes from one read direction only\"");
    h.addInfoDef("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
    h.addInfoDef("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
    h.addInfoDef("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
    h.addInfoDef("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
}
