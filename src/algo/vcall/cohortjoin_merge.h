// The allele and genotype arithmetic of joint genotyping: how the records of several gVCF inputs
// at one position are put on one merged allele list.
//
// At a site every input record is an Event whose ALT alleles carry their merged index in the
// Allele's third field: 0 for <NON_REF> (it stands for every merged allele the input lacks), -1
// for "*" and for the ALTs of a record that started before the site (a spanning deletion keeps
// its length and stands for the site's "*"; the others have length 0), k >= 1 for merged ALT k.
// mergeGenotypes maps one input onto the merged list (PL, AD, SAC, DP and the other FORMAT
// values of its samples); sumLikelihoods and selectAlleles implement the limit on the number of
// ALTs; mergeBndHaps groups the single-breakend ALTs ("X." / ".X") of the inputs by their
// haplotype texts (INFO BNDHAP, "sequence|CIGAR").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/allele_count.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_record.h"

struct CohortjoinParam {
    int maxAltAlleles = 100;  // 0: no limit
    int minBreakendOverlap = 20;
    bool uniquifySamples = false;
};

// One output sample's FORMAT values at a site, over the merged alleles.
struct GenotypeAttr {
    std::vector<int> AD;   // one per merged allele
    std::vector<int> SAC;  // two per merged allele
    int DP = 0;
    std::vector<std::pair<std::string, std::string>> others;  // copied verbatim (key, value)
};

namespace cohortjoin {

// The most genotypes a sample's likelihood list may have (input or merged); larger ones give the
// sample no values at the site.
inline constexpr long kMaxGenotypes = 1L << 20;

// One input's record at a site.
struct Event {
    const VCFCache::Event* source = nullptr;  // null: nothing at this position
    const char* ref = nullptr;
    int refLength = 0;
    std::vector<Allele> alts;  // isRef holds the merged index

    // Cuts the ALT column ("." gives no alleles; "<...>" becomes its symbolic code).
    void assign(const VCFCache::Event* e);
    void clear();
};

bool isBreakend(const Allele& a);
bool isSymbolic(const Allele& a);
bool isNonRef(const Allele& a);
bool isStar(const Allele& a);

// Fills the likelihoods and attributes of the input's samples (their entries must have been
// reset), building the allele map (sized by the caller to the merged allele count). Returns the
// number of samples whose PL, AD or SAC list did not fit the record's ALT count and ploidy, or
// whose genotype count is out of bounds: those get no values at the site.
int mergeGenotypes(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                   std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs);

// Adds the input's best non-reference PL margin to the sums of the merged alleles it stands for
// (sums sized to the merged allele count; entry 0 stays 0).
void sumLikelihoods(const Event& event, const std::vector<int>& sampleMap, std::vector<int>& sums,
                    std::vector<int>& scratch);

// The new 1-based index of every merged ALT (0: dropped) when at most n ALTs may stay: the
// smallest sums (entries 1 up of sums), ties at the threshold going to the earlier ALTs.
std::vector<int> selectAlleles(const std::vector<int>& sums, int n);

// Applies the limit: renumbers the inputs' ALTs, drops the others (and the spanning alleles when
// the last merged ALT, "*", goes) and compacts mergedAlts. Returns the new index of every old
// merged ALT (entry 0 unused; 0: dropped), empty when nothing had to go.
std::vector<int> limitAlleles(std::vector<Event>& events, const std::vector<std::vector<int>>& sampleMaps,
                  std::vector<Allele>& mergedAlts, int maxAlt, std::vector<int>& scratch);

// Groups the breakend ALTs of the records starting at pos: mergedAlts and texts become the merged
// breakend alleles and their haplotype texts; every input breakend ALT gets its 0-based merged
// index (and the kept allele's bases when it joined one). A breakend ALT without a haplotype text
// is dropped: length 0, index -1.
void mergeBndHaps(std::vector<Event>& events, int pos, std::vector<Allele>& mergedAlts, std::vector<std::string>& texts,
                  const CohortjoinParam& param);
// Whether candidate a (a.len <= b.len) joins kept allele b; on success a reads as b and aText is
// emptied, bText may be narrowed to the shared part.
bool mergeBndHap(Allele& a, Allele& b, std::string& aText, std::string& bText, const CohortjoinParam& param);
// The CIGAR restricted to the query interval [from, to).
std::vector<uint32_t> cigarSubrange(const std::vector<uint32_t>& cigar, uint32_t from, uint32_t to);

}  // namespace cohortjoin
