// The steps of site calling that the tumour/normal callers share (Duoweft's DuoweftCaller and
// Vantor's VantorCaller): which samples and readers a caller works with, the known-site tests
// (germline risk, panel of normals, dbSNP identity), the REF and ALT a record of one site allele
// gets, the reads its annotators count and the annotators' view of the record.
//
// Everything here runs on the calling engine's walker thread over that engine's own readers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_site_alleles.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_record.h"

class Annotator;
class BuggyPhaser;
class AnnotationContextRUzozo;
struct AlgoContext;
class VCFCache;

// The samples a caller writes: their read-group indexes, names and the algo's output columns.
struct TnCallSamples {
    int tumorIndex = -1;
    int normalIndex = -1;  // -1: tumour only
    std::string tumorName, normalName;
    // The algo's output column tables, for the annotators.
    const std::vector<std::string>* names = nullptr;
    const std::vector<int>* index = nullptr;
    const std::vector<int>* column = nullptr;
};

// The engine's readers and annotators (each may be absent); they must outlive the caller.
struct TnCallResources {
    VCFCache* dbsnp = nullptr;
    std::vector<VCFCache*> cosmics;
    std::vector<VCFCache*> pons;
    const std::vector<std::unique_ptr<Annotator>>* annotators = nullptr;
    AlgoContext* context = nullptr;  // the engine's, for the annotators (contig name)
};

// A dbSNP record starts at pos and no COSMIC record does (any COSMIC reader may be absent).
bool germlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmics, Locus pos, int debug);
// Some panel-of-normals record starts at pos (its alleles are not compared).
bool inPanelOfNormals(const std::vector<VCFCache*>& pons, Locus pos);
// ID and DB from the first dbSNP record at pos whose REF is ref and one of whose ALTs is alt; ref
// and alt in the site's common representation (the longest REF, the ALT extended to it).
void annotateDbsnp(VCFCache* dbsnp, Locus pos, VCFRecord& rec, const Allele& ref, const Allele& alt);

// REF, ALT and end of a record of site allele k at pos: the reference bases appended to pad the
// allele to the site's longest REF come off both again. The alleles view ref and the site's texts.
void setSiteRecordAlleles(const TnSiteData& site, size_t k, const Haplotype& ref, Locus pos, VCFRecord& rec);
// READ_CALLED on exactly the reads the annotators of a record over [pos, end) count: those that
// reach the site, are not badly modelled (scored but past the error allowance) and whose
// alignment overlaps [pos, end).
void markAnnotationReads(const std::vector<ReadClip>& clips, Locus pos, Locus end, std::vector<int>& status);
// The annotators' view of record eventIndex of a site: its REF (ref), the site's ALTs (alts, only
// that record's non-empty), the reads with READ_CALLED over the likelihood rows (a NaN first value
// hides a read), the region's reference window and the output columns. variantType is the
// record's own allele class.
void setUpSiteAnnotation(AnnotationContextRUzozo& ctx, const TnRegionCall& call, const TnCallSamples& samples,
                         AlgoContext* context, Locus pos, const Allele* ref, const std::vector<Allele>* alts,
                         int variantType, int eventIndex, const double* likelihoods, const std::vector<int>& status);
// The phaser of a region's records: one phase per assembled haplotype, the reference haplotype
// (the first marked as such, or none) as the unphased one.
std::unique_ptr<BuggyPhaser> makeRegionPhaser(const TnRegionCall& call, std::vector<VCFRecord>* records);
