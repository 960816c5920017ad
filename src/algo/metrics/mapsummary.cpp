// Mapsummary: alignment summary per category (first and second ends of pairs, pairs, unpaired
// reads): read and base counts, alignment rates, mismatch and indel rates, chimeras and adapter
// reads. AlignmentSummaryMetric counts one category; MultiCategroyReadMetric routes each read to
// the categories it belongs to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "algo/metrics/multi_category.h"
#include "algo/metrics/read_metrics.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

constexpr int kHighMapq = 20;
constexpr int kMaxInsertSize = 100000;

struct AlignmentSummarySettings {
    const std::vector<std::string>* adapterKmers = nullptr;
    int maxInsertSize = kMaxInsertSize;
};

inline bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

inline bool sameBase(char b, char r) {
    if (b == r) return true;
    const unsigned char ub = (unsigned char)b, ur = (unsigned char)r;
    return (ub > 'Z' ? ub - 32 : ub) == (ur > 'Z' ? ur - 32 : ur);
}

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummarySettings* s) : settings(s) {}

    void handleRead(const BAMRead* read, const std::string& ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override;
    int numTables() const override { return 1; }
    void getTitles(std::vector<std::string>& titles) override;
    void getLines(std::vector<std::vector<std::string>>& lines) override;
    long getReadCount() const override { return totalReads; }

private:
    void addCycle(int cycle) {
        if ((size_t)cycle >= perCycle.size()) perCycle.resize((size_t)cycle + 1, 0);
        ++perCycle[(size_t)cycle];
    }

    const AlignmentSummarySettings* settings;
    int64_t adapterReads = 0, forwardAligned = 0, chimeraCandidates = 0, chimeras = 0, totalBases = 0;
    int64_t indelElements = 0, mismatches = 0, mismatchRateBases = 0, errorRateBases = 0;
    std::vector<int64_t> perCycle;           // cycle (1-based index) -> no-calls and mismatches
    std::map<int64_t, int64_t> hqMismatches; // mismatches of one read -> reads

    int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
    int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, readsAlignedInPairs = 0;
    int64_t badCycles = 0;
    double pctPfReads = 0, pctPfReadsAligned = 0, pfHqMedianMismatches = 0, pfMismatchRate = 0;
    double pfHqErrorRate = 0, pfIndelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
    double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
};

void AlignmentSummaryMetric::handleRead(const BAMRead* read, const std::string& ref, Locus refStart) {
    const unsigned f = read->flag;
    const int L = read->length;
    if (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    ++totalReads;
    totalBases += L;
    const bool reverse = (f & BAM_FREVERSE) != 0;
    const char* bases = L > 0 ? const_cast<BAMRead*>(read)->getBases() : nullptr;
    auto cycleOf = [&](int i) { return reverse ? L - i : i + 1; };
    auto countNoCalls = [&] {
        for (int i = 0; i < L; ++i)
            if (isNoCall(bases[i])) addCycle(cycleOf(i));
    };
    if (f & BAM_FQCFAIL) {
        countNoCalls();
        return;
    }
    ++pfReads;
    const bam1_t& rec = read->record();
    if (const uint8_t* xn = bam_find_tag(&rec, "XN"); xn && bam_tag_int(xn) == 1) ++pfNoiseReads;
    if (f & BAM_FUNMAP) {
        if (L >= 16) {
            for (const std::string& k : *settings->adapterKmers) {
                int diff = 0;
                for (int i = 0; i < 16 && diff <= 1; ++i) diff += bases[i] != k[(size_t)i];
                if (diff <= 1) {
                    ++adapterReads;
                    break;
                }
            }
        }
        countNoCalls();
        return;
    }
    ++pfReadsAligned;
    if (!reverse) ++forwardAligned;
    const int q = read->mapq;
    const bool hq = q >= kHighMapq;
    if ((f & BAM_FPAIRED) && !(f & BAM_FMUNMAP)) {
        ++readsAlignedInPairs;
        const uint8_t* mq = bam_find_tag(&rec, "MQ");
        if (!mq || (hq && bam_tag_int(mq) >= kHighMapq)) {
            ++chimeraCandidates;
            const int64_t absIsize = std::llabs((long long)read->isize);
            const char* c1 = read->getContigName();
            const char* c2 = read->getMateContigName();
            const bool sameContig = c1 && c2 && std::strcmp(c1, c2) == 0;
            const bool opposite = ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0);
            const bool inward =
                reverse ? (read->mpos < read->end) : ((uint32_t)(read->start + (uint32_t)read->isize) > read->start);
            const bool ok = absIsize <= settings->maxInsertSize && sameContig && opposite && inward &&
                            !bam_find_tag(&rec, "SA");
            if (!ok) ++chimeras;
        }
    } else if (hq) {
        ++chimeraCandidates;
        if (bam_find_tag(&rec, "SA")) ++chimeras;
    }
    if (hq) ++pfHqAlignedReads;
    // The read's compared bases, its Q20 bases among them and its mismatches, counted in locals and
    // added once: member counters would be stored anew after every cycle count, which may alias them.
    int64_t compared = 0, q20 = 0, m = 0;
    const uint8_t* quals = hasQuals(read) ? read->quals : nullptr;
    // Bases past the fetched reference (the contig's end) are not compared.
    const Locus limit = refStart + (Locus)ref.size();
    Locus pos = read->start;
    int off = 0;
    if (L > 0) {
        for (int k = 0; k < read->nCigar && pos < limit; ++k) {
            const uint32_t c = read->cigarAt(k);
            const int op = bam_cigar_op(c);
            const int len = (int)bam_cigar_oplen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                for (int j = 0; j < len && pos < limit && off < L; ++j, ++pos, ++off) {
                    if (pos < refStart) continue;
                    const char b = bases[off];
                    const char r = ref[pos - refStart];
                    ++compared;
                    q20 += quals && quals[off] >= 20;
                    if (sameBase(b, r)) {
                        if (isNoCall(b)) addCycle(cycleOf(off));
                    } else {
                        ++m;
                        addCycle(cycleOf(off));
                    }
                }
                if (pos >= limit) break;
                continue;
            }
            const int t = bam_cigar_type(op);
            if (t & 1) off += len;
            if (t & 2) pos += (Locus)len;
        }
    }
    pfAlignedBases += compared;
    mismatchRateBases += compared;
    mismatches += m;
    if (hq) {
        pfHqAlignedBases += compared;
        errorRateBases += compared;
        pfHqAlignedQ20Bases += q20;
    } else {
        m = 0;  // the histogram counts mismatches of high-quality reads only: the others go under 0
    }
    ++hqMismatches[m];
    for (int k = 0; k < read->nCigar; ++k) {
        const int op = bam_cigar_op(read->cigarAt(k));
        if (op == BAM_CINS || op == BAM_CDEL) ++indelElements;
    }
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other_) {
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other_);
    adapterReads += o.adapterReads;
    forwardAligned += o.forwardAligned;
    chimeraCandidates += o.chimeraCandidates;
    chimeras += o.chimeras;
    totalBases += o.totalBases;
    indelElements += o.indelElements;
    mismatches += o.mismatches;
    mismatchRateBases += o.mismatchRateBases;
    errorRateBases += o.errorRateBases;
    if (perCycle.size() < o.perCycle.size()) perCycle.resize(o.perCycle.size(), 0);
    for (size_t i = 0; i < o.perCycle.size(); ++i) perCycle[i] += o.perCycle[i];
    for (const auto& [k, v] : o.hqMismatches) hqMismatches[k] += v;
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
}

void AlignmentSummaryMetric::reset() { *this = AlignmentSummaryMetric(settings); }

void AlignmentSummaryMetric::finalize() {
    if (totalReads <= 0) return;
    const double total = (double)totalReads;
    badCycles = 0;
    for (size_t i = 1; i < perCycle.size(); ++i)
        if (perCycle[i] > 0 && (double)perCycle[i] / total >= 0.8) ++badCycles;
    pctPfReads = (double)pfReads / total;
    meanReadLength = (double)totalBases / total;
    if (pfReads > 0) {
        pctAdapter = (double)adapterReads / (double)pfReads;
        pctPfReadsAligned = (double)pfReadsAligned / (double)pfReads;
    }
    if (pfReadsAligned > 0) {
        pctReadsAlignedInPairs = (double)readsAlignedInPairs / (double)pfReadsAligned;
        strandBalance = (double)forwardAligned / (double)pfReadsAligned;
    }
    if (chimeraCandidates > 0) pctChimeras = (double)chimeras / (double)chimeraCandidates;
    if (mismatchRateBases > 0) pfMismatchRate = (double)mismatches / (double)mismatchRateBases;
    int64_t n = 0, weighted = 0;
    for (const auto& [k, v] : hqMismatches) {
        n += v;
        weighted += k * v;
    }
    double median = 0;
    if (n == 1) {
        median = (double)hqMismatches.begin()->first;
    } else if (n > 1) {
        const int64_t lower = (n % 2) ? n / 2 + 1 : n / 2;
        const int64_t upper = n / 2 + 1;
        int64_t run = 0;
        bool haveA = false;
        double a = 0, b = 0;
        for (const auto& [k, v] : hqMismatches) {
            run += v;
            if (!haveA && run >= lower) {
                a = (double)k;
                haveA = true;
            }
            if (run >= upper) {
                b = (double)k;
                break;
            }
        }
        median = (a + b) * 0.5;
    }
    pfHqMedianMismatches = median;
    if (errorRateBases > 0) pfHqErrorRate = (double)weighted / (double)errorRateBases;
    if (pfAlignedBases > 0) pfIndelRate = (double)indelElements / (double)pfAlignedBases;
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1,
                  "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                  "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                  "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                  "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                  "PCT_ADAPTER\t");
}

void AlignmentSummaryMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    std::string l = strFormat("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", (long)totalReads, (long)pfReads, pctPfReads,
                              (long)pfNoiseReads, (long)pfReadsAligned, pctPfReadsAligned, (long)pfAlignedBases);
    l += strFormat("%ld\t%ld\t%ld\t%lf\t%lf\t", (long)pfHqAlignedReads, (long)pfHqAlignedBases,
                   (long)pfHqAlignedQ20Bases, pfHqMedianMismatches, pfMismatchRate);
    l += strFormat("%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength, (long)readsAlignedInPairs,
                   pctReadsAlignedInPairs);
    l += strFormat("%ld\t%lf\t%lf\t%lf\t", (long)badCycles, strandBalance, pctChimeras, pctAdapter);
    lines.assign(1, std::vector<std::string>{l});
}

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
        std::set<std::string> kmers;
        for (const std::string& a : adapters) {
            if (a.size() < 16) continue;
            for (size_t p = 0; p + 16 <= a.size(); ++p) {
                std::string k = a.substr(p, 16);
                int ns = 0;
                for (char c : k) ns += c == 'N';
                if (ns >= 2) continue;
                std::string rc(k.rbegin(), k.rend());
                for (char& c : rc) {
                    switch (c) {
                        case 'A': c = 'T'; break;
                        case 'C': c = 'G'; break;
                        case 'G': c = 'C'; break;
                        case 'T': c = 'A'; break;
                        default: c = 'N';
                    }
                }
                kmers.insert(k);
                kmers.insert(rc);
            }
        }
        adapterKmers.assign(kmers.begin(), kmers.end());
        settings.adapterKmers = &adapterKmers;
    }
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<AlignmentSummaryMetric>(&settings);
    }
    AlignmentSummaryMetric* createMetric() const { return new AlignmentSummaryMetric(&settings); }

    std::vector<std::string> adapterKmers;
    AlignmentSummarySettings settings;
};

class MultiCategroyAlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    explicit MultiCategroyAlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) : inner(adapters) {}
    std::unique_ptr<ReadMetrics> create() const override {
        return std::make_unique<MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>>(inner);
    }

private:
    AlignmentSummaryMetricBuilder inner;
};

using Adapters = std::vector<std::string>;

const OptionCollection<Adapters> kRows = {
    {"adapter_seq", OptionType::TEXT, "Comma separated list of adapters\n(default: 6 illumina adapters)",
     [](Adapters& adapters, const OptionValue& v) {
         adapters.clear();
         // Every piece counts, empty ones included (they add no k-mer).
         const std::string text = v.text;
         size_t from = 0;
         if (!text.empty()) {
             for (;;) {
                 const size_t comma = text.find(',', from);
                 adapters.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                 if (comma == std::string::npos) break;
                 from = comma + 1;
             }
         }
     }},
};

class Mapsummary : public ReadMetricsAlgo {
public:
    Mapsummary(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
        Adapters adapters = {
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
            "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
            "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
        };
        OptionSet options;
        options.take(kRows, adapters).unknownOptionText("invalid option ?");
        if (helpMode()) {
            addMode(MODE_HELP);
            options.printAlgoUsage(stderr, name,
                                   "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                   "         --algo %s [algo_options] aln_metrics.txt\n\n");
            return;
        }
        const std::string cmdline = metricsCommandLine(ctx, argc, argv, true);
        const int rest = options.parseAll(name, argc, argv);
        factories.push_back(std::make_unique<MultiCategroyAlignmentSummaryMetricBuilder>(adapters));
        finishSetUp(argc, argv, rest, cmdline);
    }
};

TemplateAlgoBuilder<Mapsummary> gMapsummary("Mapsummary", "Metrics");

}  // namespace
