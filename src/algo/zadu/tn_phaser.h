// Physical phasing of the calls of one tumour/normal region through the haplotypes that carry them.
//
// Before the region's sites are walked, selectHaplotypes picks the haplotypes that the reads
// support (greedy set cover over the reads' best haplotypes). Each call is then described by a
// bit pattern over the selected haplotypes, taken relative to an anchor haplotype (the first
// selected one that is not haplotype 0): the haplotypes that carry the ALT when the anchor does
// not, else the selected haplotypes that do not carry it. Two calls with the same pattern lie on
// the same side of the anchor (cis) when their signs agree and on opposite sides (trans) when
// they differ. At the end of the region the calls are grouped by pattern; groups of calls at
// germline risk are joined with the nearest group of other calls whose pattern contains or is
// contained in theirs, so somatic calls phase against nearby germline variants. Every call of a
// group of at least two gets FORMAT PID (the group's first call as "POS_REF_ALT") and PGT.
//
// Who calls what: the region's site calling makes one BuggyTNPhaser per region (over the region's
// haplotypes, its growing record list and the selection flags), calls add right after each
// record is appended, flush once per sample column after the last site, and reads phaseSpan.
// Everything runs on the engine's walker thread; nothing is shared.
#pragma once

#include <map>
#include <vector>

#include "readdata/vcf/vcf_record.h"

// selected[g] = 1 for each haplotype g chosen to explain the reads, 0 otherwise. likelihoods holds
// clipCount rows of hapCount log10 values; a row whose first value is NaN takes no part. A
// haplotype is chosen when at least minSupport reads favour it alone; then, while some haplotype
// is favoured (alone or tied within 1e-6) by at least minSupport reads not yet explained by a
// chosen one, the best supported of them (the lowest index on ties).
void selectHaplotypes(int clipCount, int hapCount, const std::vector<double>& likelihoods, std::vector<int>& selected,
                      int minSupport);

// The phaser interface of the somatic callers.
class TNPhaser {
public:
    virtual ~TNPhaser() = default;
    // One call, right after its record was appended: the site's ALT list (only the call's ALT
    // non-empty), the haplotype lists per allele (list 0 the REF, list a + 1 ALT a) and whether
    // the call carries germline risk.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                     bool germlineRisk) = 0;
    // Groups the recorded calls and writes PID and PGT into the sample's column.
    virtual void flush(const char* sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
public:
    using Pattern = std::vector<bool>;

    // The objects must outlive the phaser; haplotypes gives only their number.
    BuggyTNPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* records,
                  const std::vector<int>* selected);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
             bool germlineRisk) override;
    // May run once per sample: the grouping is the same each time and the span is added again.
    void flush(const char* sample) override;

    // The first selected haplotype other than 0; the number of haplotypes when there is none.
    int anchorHaplotype() const;
    // Summed span (last minus first position) of every group written, over all flushes.
    int phaseSpan() const { return span; }

    // What add recorded, per call (for the tests).
    const std::vector<Pattern>& patterns() const { return recordedPatterns; }
    const std::vector<int>& callNumbers() const { return recordedCalls; }

private:
    using Groups = std::map<Pattern, std::vector<int>>;
    // The groups to write: the germline groups with their joined partners, then the other groups
    // that joined none.
    Groups finalGroups() const;
    void writeGroup(const std::vector<int>& calls, const char* sample);

    int hapCount;
    std::vector<VCFRecord>* records;
    const std::vector<int>* selected;
    int span = 0;
    static constexpr int kNeverAnchor = 0;
    Pattern work;
    std::vector<Pattern> recordedPatterns;
    std::vector<int> recordedCalls;  // +N / -N: the record's 1-based index, + when the anchor carries the ALT
    std::vector<bool> recordedGermline;
};
