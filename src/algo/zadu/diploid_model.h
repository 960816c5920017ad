// Probability arithmetic of the pileup somatic caller: the allele-fraction term of one base and the
// fraction LOD built from it, and the diploid genotype models that give the normal LOD, the genotype
// tumour LOD and the contamination LOD.
//
// Bases are indices 0 to 3 (A, C, G, T); qualities run from 0 to 256. A genotype likelihood vector
// is double[10] of log10 values in VCF order over A, C, G, T:
//   0 AA, 1 AC, 2 CC, 3 AG, 4 CG, 5 GG, 6 AT, 7 CT, 8 GT, 9 TT.
//
// The tables (AlleleFractionModel, VarAlleleDiploidModelWithCache) are filled once by their owner
// before any engine exists and only read afterwards: any number of threads may use one at once.
// Nothing here is process-wide; each owner keeps its own. VarAlleleDiploidModel, the direct model,
// is built for one evaluation and discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kGenotypeCount = 10;
constexpr int kMaxBaseQuality = 256;

// Index of the unordered allele pair {a1, a2} (0..3 each) in VCF genotype order.
inline int genotypeIndex(int a1, int a2) {
    if (a1 > a2) {
        int t = a1;
        a1 = a2;
        a2 = t;
    }
    return a2 * (a2 + 1) / 2 + a1;
}

// The two alleles of genotype g, first <= second.
void genotypeAlleles(int g, int& a1, int& a2);

// log10(10^x + 10^y), computed directly.
double log10sum(double x, double y);

// The allele-fraction term of one base and its value at fraction 0 (the reference model).
class AlleleFractionModel {
public:
    AlleleFractionModel();

    // log10 P(base b of quality q | reference r, alternate a, alternate fraction f). A base that is
    // neither r nor a gets the same constant at every f, so it never moves a fraction LOD.
    double log10AlleleFracProb(uint8_t r, uint8_t a, uint8_t b, uint8_t q, double f) const;
    // The same at f = 0, from the table.
    double reference(uint8_t r, uint8_t a, uint8_t b, uint8_t q) const {
        return table_[((static_cast<size_t>(r) * 4 + a) * 4 + b) * (kMaxBaseQuality + 1) + q];
    }
    // One base's share of the fraction LOD T(f) = sum over bases of this. A base of quality 0
    // (error probability 1) makes both terms -infinity or one of them infinite; it carries no
    // information, as in the genotype models, and adds 0.
    double lodTerm(uint8_t r, uint8_t a, uint8_t b, uint8_t q, double f) const {
        if (q == 0) return 0;
        return log10AlleleFracProb(r, a, b, q, f) - reference(r, a, b, q);
    }

private:
    double error_[kMaxBaseQuality + 1];
    std::vector<double> table_;  // R[r][a][b][q]
};

// One base of a pileup as the LODs below see it.
struct PileupBase {
    uint8_t base;
    uint8_t quality;
};

// The fraction LOD of a set of bases: log10 of their likelihood at fraction f over that at 0.
double fractionLod(const AlleleFractionModel& model, const PileupBase* bases, size_t count, uint8_t r, uint8_t a,
                   double f);

class DiploidLikelihoodModel {
public:
    virtual ~DiploidLikelihoodModel() = default;
    // Adds the log10 likelihoods of one observed base to the ten genotypes. The reference allele
    // and the base are 0..3; anything else carries no information and adds nothing.
    virtual void addBase(uint8_t referenceAllele, uint8_t base, uint8_t quality, double likelihoods[10]) const = 0;
};

// Genotype likelihoods computed base by base. In a heterozygous genotype holding the reference
// allele, the reference allele carries 1 - f of the reads and the other allele f; every other
// genotype is an even mixture. errorRate is the rate at which the true allele is mutated.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double fraction, double errorRate);
    void addBase(uint8_t referenceAllele, uint8_t base, uint8_t quality, double likelihoods[10]) const override;

private:
    double w1_[4][kGenotypeCount];
    double w2_[4][kGenotypeCount];
    double errorRate_;
};

// VarAlleleDiploidModel with every (reference, base, quality) answer computed by init: ten
// additions per base.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void init(double fraction, double errorRate);
    void addBase(uint8_t referenceAllele, uint8_t base, uint8_t quality, double likelihoods[10]) const override;

private:
    std::vector<double> cache_;  // C[u][b][q][g]
};

// Index of the most likely genotype; a later genotype within 1e-8 below the best so far wins.
int mostLikelyGenotype(const double likelihoods[10]);

// Homozygous reference against the two genotypes with allele a, for reference r.
double normalLod(const double likelihoods[10], int r, int a);
// The genotypes with allele a against homozygous reference.
double genotypeTumorLod(const double likelihoods[10], int r, int a);

// The contamination LOD of allele a: only the best-quality share contaminationFraction of the
// bases may show the allele (the bases come sorted, best first); the rest are taken as reference.
// alleleFraction is the allele's fraction in the bases; below contaminationFraction a direct model
// for that fraction is used, otherwise `contaminationModel` (built for contaminationFraction).
double contaminationLod(const VarAlleleDiploidModelWithCache& contaminationModel, double contaminationFraction,
                        double alleleFraction, const PileupBase* sortedBases, size_t count, uint8_t r, uint8_t a);
