// Genotype phasing of the sites of one active region. The caller holds the region's records back,
// hands every called site to the phaser with the candidate haplotypes that carry each of its
// alleles, and at the end of the region the phaser groups sites whose ALT lies on the same
// haplotypes (same phase) or on complementary ones (opposite phase) and writes FORMAT PID (the
// group's first site as POS_REF_ALT) and PGT ("0|1" or "1|0") into their records.
#pragma once

#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

class Phaser {
public:
    virtual ~Phaser() = default;
    // One called site: its ALT list and, per allele (REF first), the haplotypes that carry it.
    // Called right after the site's record was appended to the record list.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) = 0;
    // Groups the sites and writes PID and PGT of the named sample.
    virtual void flush(const char* sample) = 0;
};

class BuggyPhaser : public Phaser {
public:
    BuggyPhaser(int hapCount, int refIndex, std::vector<VCFRecord>* records);
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps) override;
    void flush(const char* sample) override;

    int hapCount;
    int refIndex;  // -1 when no haplotype is the reference
    std::vector<VCFRecord>* records;
    int phaseSpan = 0;  // summed distance between the first and last site of every group written
    std::vector<bool> workMask;
    std::vector<std::vector<bool>> siteMasks;
    std::vector<int> siteRefs;  // +n or -n: the site's record (1-based) and its orientation
};

// The annotator of PGT and PID: their header lines; the values come from the phaser.
class PhaserAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, const AnnotationContext&) const override {}
};

// The annotator of INFO Entropy: how the reads covering the site spread over the haplotypes
// they were realigned to.
class EntropyAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
};
