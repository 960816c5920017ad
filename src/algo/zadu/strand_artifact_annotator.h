// FORMAT SA_POST_PROB and SA_MAP_AF of the tumour/normal caller: could the tumour's alternative
// reads come from an artifact of one strand? Three hypotheses (an artifact on the forward strand,
// one on the reverse strand, none) are compared by integrating a binomial model of the
// strand-specific alternative counts over the allele fraction f (flat prior) and, for the artifact
// hypotheses, the artifact fraction e (Beta(1, 6)), with Gauss-Legendre quadrature. Written for
// the tumour sample: the three posteriors (forward, reverse, none) and the most likely allele
// fraction under each artifact hypothesis beside the plain alternative fraction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "algo/annotator/annotator.h"

class StrandArtifactAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    void annotateSample(VCFRecord& rec, const std::vector<ReadClip>& reads, const double* likelihoods,
                        const std::vector<Allele>& siteAlleles, int sampleIndex, const char* sampleName) const;

    // The strand counts of the informative reads of a site.
    struct Counts {
        int nF = 0, aF = 0, nR = 0, aR = 0;
    };
    // The values written for the counts: posteriors (forward, reverse, none; written is false
    // when every product underflows) and the three fractions.
    struct Scores {
        bool written = false;
        double post[3] = {0, 0, 0};
        double mapAf[3] = {0, 0, 0};
    };
    static Scores score(const Counts& c);
    // "%.3f", or "." for a value that is not a number.
    static std::string formatValue(double v);

    // n-point Gauss-Legendre rules on [-1, 1] for n = 1..100, all computed the first time any is
    // asked for (a thread-safe static), so engine threads only read them.
    class Gauss_Legendre {
    public:
        static constexpr size_t kMaxPoints = 100;
        static const std::vector<double>& get_abscissa(size_t n);
        static const std::vector<double>& get_weight(size_t n);
        static void compute_abscissa_weight(size_t n, std::vector<double>& abscissa, std::vector<double>& weight);
    };

    static const AnnotationHeaderRecord kTable[];
};
