/*
 * Estimates contamination for each sample, each read group or the whole input, and writes one
 * table row per category that can be fitted. The constructor checks the options and maps read
 * groups to categories, and open creates the staged outputs. Shard results then arrive through
 * accumulate, which merges their site lists and counters into total. At close, fitCategory trims
 * suspicious sites, sums the log likelihoods of the rest over a grid of contamination values and
 * writes the estimate. Finally finish publishes the files, or abandons them when no category gave
 * a row. The free functions near the top read population and genotype fields of VCF records.
 */
#include "algo/zadu/purityprobe.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "readdata/bam/bam_flags.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/logger.h"
#include "base/numbers.h"
#include "base/options.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

Logger gLog("Purityprobe");

// A grid past this many points would take gigabytes per thousand sites.
constexpr int kMaxGridSize = 1000001;

// The eight columns must stay in step with the row format in fitCategory, which puts n/a under
// population_fit.
const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";
// accumulate appends the shards' part files below this line byte for byte, so their columns must
// follow this order.
const char kBaseReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";

// The sample columns split at tabs; the column `index`, or false.
bool sampleColumn(const char* samples, int index, std::string& out) {
    const char* s = samples;
    // Steps past one tab per column, so index 0 is the first sample. Running out of tabs means
    // that the column does not exist.
    for (int i = 0; i < index; ++i) {
        s = std::strchr(s, '\t');
        if (!s) return false;
        ++s;
    }
    const char* e = std::strchr(s, '\t');
    out.assign(s, e ? static_cast<size_t>(e - s) : std::strlen(s));
    return true;
}

}  // namespace

// Returns false when the population has no entry and throws when its entry is damaged; out is
// written only on success. For CEU={T=0.8,C=0.2} the major allele is T, the minor is C and maf is
// 0.2.
bool parsePopulationFrequency(const char* info, const std::string& population, PopulationAlleles& out) {
    if (population.empty()) return false;
    // The key must be the whole INFO key: at the start or after ';'. A name found inside a longer
    // key ("XCEU" for "CEU") is passed over.
    const char* s = info;
    const char* open = nullptr;
    while ((s = std::strstr(s, population.c_str())) != nullptr) {
        const char* after = s + population.size();
        const bool wholeKey = s == info || s[-1] == ';';
        // The character after the key is tested for the end of the string first, so that reading
        // after[1] stays inside it.
        if (wholeKey && after[0] != '\0' && after[1] == '{') {
            open = after + 1;
            break;
        }
        // Resuming one character on, not a whole key further, also finds a match that overlaps the
        // rejected one.
        s = s + 1;
    }
    if (!open) return false;
    // An entry is there: anything but "{X=freq,Y=freq}" with frequencies in [0, 1] is a damaged
    // population file, not a site to pass over (a frequency of -0.3 reads as full contamination).
    const char* close = std::strchr(open, '}');
    // Always throws, so the code after each call can rely on the condition just checked. The
    // quoted text ends at the closing brace, or without one at the next separator, and is cut at
    // 200 characters.
    const auto damaged = [&](const char* why) {
        const size_t shown = close ? static_cast<size_t>(close - s) + 1 : std::strcspn(s, ";\t");
        throw std::invalid_argument("malformed population field " + std::string(s, std::min<size_t>(shown, 200)) +
                                    ": " + why);
    };
    if (!close) damaged("no closing '}'");
    // The search stops at the closing brace, so a comma in a later INFO entry cannot be taken for
    // the separator.
    const char* comma = static_cast<const char*>(std::memchr(open, ',', static_cast<size_t>(close - open)));
    if (!comma || comma + 1 >= close) damaged("not two alleles separated by ','");
    const char first = open[1];
    const char second = comma[1];
    const char* eq = static_cast<const char*>(std::memchr(open, '=', static_cast<size_t>(comma - open)));
    // The equals sign must stand exactly two characters after the brace, which leaves one
    // character for the allele. The bound on comma + 2 is tested before comma[2] is read.
    if (!eq || open + 1 >= comma || eq != open + 2 || comma + 2 >= close || comma[2] != '=')
        damaged("an allele is not one character followed by '='");
    const auto frequency = [&](const char* from, const char* to) {
        const std::string text(from, to);
        char* stop = nullptr;
        const double f = std::strtod(text.c_str(), &stop);
        // The whole text must be consumed, so trailing characters are refused. Writing the range
        // test as a negation also refuses NaN, which fails every comparison.
        if (text.empty() || *stop != '\0' || !(f >= 0 && f <= 1)) damaged("a frequency is not a number from 0 to 1");
        return f;
    };
    const double freq = frequency(eq + 1, comma);
    // The second frequency ends at a further comma if there is one, so additional alleles are
    // skipped unread. It is checked for validity, but maf comes from the first frequency alone.
    const char* secondEnd = static_cast<const char*>(std::memchr(comma + 3, ',', static_cast<size_t>(close - comma - 3)));
    frequency(comma + 3, secondEnd ? secondEnd : close);
    // At exactly 0.5 the first allele is taken as the minor one.
    if (freq > 0.5) {
        out.major = first;
        out.minor = second;
        out.maf = 1 - freq;
    } else {
        out.minor = first;
        out.major = second;
        out.maf = freq;
    }
    return true;
}

// Finds the position of GT among the FORMAT keys, then compares the same position in the chosen
// sample column. With GT:DP and a sample 1/1:30 the result is true. The comparison is on the exact
// text, so other spellings of a genotype give false.
bool isHomVarGenotype(const char* format, const char* samples, int column) {
    std::vector<std::string> keys;
    split(format, ":", keys);
    int gt = -1;
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == "GT") {
            gt = static_cast<int>(i);
            break;
        }
    if (gt < 0) return false;
    std::string value;
    if (!sampleColumn(samples, column, value)) return false;
    std::vector<std::string> fields;
    split(value.c_str(), ":", fields);
    // A sample may carry fewer fields than FORMAT has keys, so the index is checked before use.
    return gt < static_cast<int>(fields.size()) && fields[gt] == "1/1";
}

// Builds a prefix count over first to last, both included, so that a later query is one lookup.
// The positions must be strictly increasing and inside the range; a violation throws.
void SparseEvents::set(uint32_t first, uint32_t last, const std::vector<uint32_t>& positions) {
    first_ = first;
    last_ = last;
    counts_.assign(static_cast<size_t>(last - first) + 1, 0);
    events_.clear();
    for (uint32_t p : positions) {
        if (p < first || p > last) throw std::out_of_range("in SparseEvents::getEventCntBefore");
        // An event at last lies before no position in the range, so it is dropped, and writing its
        // mark would run past the array.
        if (p < last) {
            events_.push_back(p);
            // The mark goes one place after the event, so an event does not count as lying before
            // itself. For range 10 to 14 with events 11 and 13, the sums become 0, 0, 1, 1, 2.
            counts_[p - first + 1] = 1;
        }
    }
    for (size_t k = 1; k < counts_.size(); ++k) counts_[k] += counts_[k - 1];
    // Event i must have exactly i events before it. A duplicate or an unsorted list breaks this,
    // because a duplicate sets the same mark again while still adding an entry to events_.
    for (size_t i = 0; i < events_.size(); ++i)
        if (getEventCntBefore(events_[i]) != i) throw std::runtime_error("assertion fail");
    if (getEventCntBefore(last) != events_.size()) throw std::runtime_error("assertion fail");
}

uint64_t SparseEvents::getEventCntBefore(uint32_t pos) const {
    if (pos < first_ || pos > last_) throw std::out_of_range("in SparseEvents::getEventCntBefore");
    return counts_[pos - first_];
}

// Parses the options, then checks the output argument and the inputs, and only then builds the
// tables the run needs. In help mode it returns early, before ctx is looked at, so help needs
// neither reads nor a reference.
Purityprobe::Purityprobe(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    using V = const OptionValue&;
    using P = Purityprobe;
    auto fraction = [](const char* name, const char* help, void (*apply)(P&, V)) {
        return OptionRow<P>{.name = name, .type = OptionType::REAL, .help = help, .apply = apply, .realMin = 0,
                            .realMax = 1};
    };
    auto count = [](const char* name, const char* help, void (*apply)(P&, V)) {
        return OptionRow<P>{.name = name, .type = OptionType::INT, .help = help, .apply = apply, .min = 0,
                            .statedRange = true};
    };
    // The rows are static and built once; their functions capture nothing and receive the object
    // to change as an argument. beta_thresh and trim_thresh write the same field.
    static const OptionCollection<Purityprobe> kRows = {
        {"type", OptionType::TEXT, "Estimate type SAMPLE,READGROUP or META (default: META)",
         [](P& a, V v) {
             const std::string t = v.text;
             if (t == "SAMPLE") a.type = EstimateType::SAMPLE;
             else if (t == "READGROUP") a.type = EstimateType::READGROUP;
             else if (t == "META") a.type = EstimateType::META;
             else throw OptionRefused("invalid type (must be SAMPLE, READGROUP or META) " + t);
         }},
        count("min_base_qual", "Min base qual (default: 20)", [](P& a, V v) { a.minBaseQual = (int)v.integer; }),
        count("min_map_qual", "Min mapping qual (default: 20)", [](P& a, V v) { a.minMapQual = (int)v.integer; }),
        fraction("trim_frac", "Most fraction of sites should be trimmed (default: 0.01)",
                 [](P& a, V v) { a.trimFrac = v.real; }),
        fraction("beta_thresh", nullptr, [](P& a, V v) { a.trimThresh = v.real; }),
        fraction("trim_thresh", "Threshold for p(f>=0.5) to trim (default: 0.95)",
                 [](P& a, V v) { a.trimThresh = v.real; }),
        {.name = "precision",
         .type = OptionType::REAL,
         .help = "Estimation precision on percent (default: 0.1)",
         .apply =
             [](P& a, V v) {
                 // The declared range includes 0, so zero has to be refused here, ahead of the
                 // division below.
                 if (!(v.real > 0)) throw OptionRefused(std::string("--precision: must be above 0, not ") + v.text);
                 // 100 / precision is the number of grid steps: 0.1 gives 1000, while 0.00005
                 // gives 2000000 and is refused.
                 if (100 / v.real >= kMaxGridSize)
                     throw OptionRefused(std::string("--precision: ") + v.text + " gives more than " +
                                         std::to_string(kMaxGridSize) + " grid points");
                 a.precision = v.real;
             },
         .realMin = 0,
         .realMax = 100},
        count("min_basecount", "Minimal base count in a lane/sample (default: 500)",
              [](P& a, V v) { a.minBasecount = (int)v.integer; }),
        {"population", OptionType::TEXT, "Select the population name (default: CEU)",
         [](P& a, V v) { a.population = v.text; }},
        {"trim_interval", OptionType::INT, nullptr, [](P& a, V v) { a.trimInterval = (int)v.integer; }},
        count("min_depth", nullptr, [](P& a, V v) { a.minDepth = (int)v.integer; }),
        {"min_genotype_depth", OptionType::INT, nullptr, [](P& a, V v) { a.minGenotypeDepth = (int)v.integer; }},
        {"min_genotype_ratio", OptionType::REAL, nullptr, [](P& a, V v) { a.minGenotypeRatio = v.real; }},
        {"min_ug_likelihood", OptionType::REAL, nullptr, [](P& a, V v) { a.minUgLikelihood = v.real; }},
        {"pop_vcf", OptionType::TEXT, "Population vcf", [](P& a, V v) { a.popVcfPath = v.text; }},
        {"genotype_vcf", OptionType::TEXT, "Genotype vcf for input samples",
         [](P& a, V v) { a.genotypeVcfPath = v.text; }},
        {"base_report", OptionType::TEXT, "Base report file name", [](P& a, V v) { a.baseReportPath = v.text; }},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](P& a, V v) { a.readFlagMask = parseReadFlagMask(a.readFlagMask, v.text, BAM_FUNMAP | BAM_FQCFAIL); }},
    };
    OptionSet options;
    options.take(kRows, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.txt\n\n");
        return;
    }
    // The result is the index of the first argument after the options; exactly one must remain,
    // the output path.
    const int rest = options.parseAll(name, argc, argv);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    const bool haveRef = ctx && ctx->reference, haveReads = ctx && ctx->reads;
    if (!haveRef && !haveReads) throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!haveRef) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    outputPath = argv[rest];
    if (outputPath.empty()) throw std::invalid_argument(name + ": must provide valid output file name");
    if (popVcfPath.empty()) throw std::invalid_argument(name + ": must provide population vcf name");
    if (genotypeVcfPath.empty()) throw std::invalid_argument(name + ": must provide genotype vcf name");
    declareOutput(outputPath, OutputKind::TEXT);
    if (!baseReportPath.empty()) declareOutput(baseReportPath, OutputKind::TEXT);
    declareVcfInput(popVcfPath);
    declareVcfInput(genotypeVcfPath);
    refuseVcfWithoutRecords(popVcfPath, "population");
    refuseVcfWithoutRecords(genotypeVcfPath, "genotype");
    // Depends on precision, so it must follow option parsing. fitCategory sizes its vectors with
    // it.
    gridSize = contaminationGridSize(precision);

    phredErrorTable[0] = 1.0;
    // Entry q is the error probability 10^(-q/10): 0.01 for 20 and 0.001 for 30. The loop includes
    // 256, so the table needs at least 257 entries.
    for (int q = 1; q <= 256; ++q) phredErrorTable[q] = std::pow(10.0, -q / 10.0);

    // categoryNames lists the output rows, and categoryOfReadGroup maps a read group's place in
    // the header to one of them. With SAMPLE, read groups of the same sample share a row. With
    // META the map stays empty, since categoryOf answers 0 without consulting it.
    const MergedBAMHeader* header = ctx->reads->getHeader();
    switch (type) {
    case EstimateType::SAMPLE:
        for (const char* s : header->sampleNames) categoryNames.emplace_back(s);
        for (const ReadGroupInfo& rg : header->readGroups) categoryOfReadGroup.push_back(rg.sampleIndex);
        break;
    case EstimateType::READGROUP:
        for (const ReadGroupInfo& rg : header->readGroups) {
            categoryNames.emplace_back(rg.id);
            categoryOfReadGroup.push_back(rg.index);
        }
        break;
    case EstimateType::META:
        categoryNames.emplace_back("META");
        break;
    }
}

Purityprobe::~Purityprobe() = default;

// A file without records can give no estimate: the pass over the reads would end in a warning
// about sites, not in what is wrong.
void Purityprobe::refuseVcfWithoutRecords(const std::string& path, const char* what) const {
    // This cache is local to the check; open creates the ones used for the run.
    VCFCache vcf(path.c_str());
    VCFHeader header;
    std::vector<char> buf;
    if (!vcf.readFirstEvent(&header, buf))
        throw std::invalid_argument(name + ": the " + what + " vcf " + path + " holds no records");
}

int Purityprobe::categoryOf(const Read& read) const {
    // Tested first so that reads without a read group still count under META. For the other types
    // such reads, or an index outside the map, give -1, meaning no category.
    if (type == EstimateType::META) return 0;
    if (!read.readGroup) return -1;
    const int rg = read.readGroup->index;
    if (rg < 0 || rg >= static_cast<int>(categoryOfReadGroup.size())) return -1;
    return categoryOfReadGroup[rg];
}

void Purityprobe::open() {
    if (helpMode()) return;
    Algo::open();
    if (const char* d = std::getenv("dbglevel")) debugLevel = static_cast<int>(std::strtol(d, nullptr, 10));
    popVcf = std::make_unique<VCFCache>(popVcfPath.c_str());
    genotypeVcf = std::make_unique<VCFCache>(genotypeVcfPath.c_str());
    total = std::make_unique<Result>();
    // One site list per category must exist before the first shard result arrives, as accumulate
    // compares the list counts.
    total->sites.resize(categoryNames.size());
    auto create = [&](StagedFile& f, const std::string& path, const char* header) {
        try {
            f.open(path);
        } catch (const std::runtime_error&) {
            // Saved at once, because building the message could change errno.
            const int e = errno;
            throw std::runtime_error(err_fmt("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(),
                                             std::strerror(e)));
        }
        std::fputs(header, f.get());
    };
    // Created now, so that an unwritable path fails before the pass over the reads.
    create(table, outputPath, kTableHeader);
    if (!baseReportPath.empty()) create(baseReport, baseReportPath, kBaseReportHeader);
}

std::unique_ptr<Algo::Engine> Purityprobe::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Merges one shard result into total. Base report rows are appended in the order of the calls, so
// the order in which results are handed over decides the order of the report.
void Purityprobe::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (helpMode() || !result) return;
    // The reference cast throws std::bad_cast if the result is of another type.
    auto& r = dynamic_cast<Result&>(*result);
    if (baseReport.get() && !r.partPath.empty()) {
        FILE* in = std::fopen(r.partPath.c_str(), "rb");
        if (!in) {
            std::perror(r.partPath.c_str());
            throw std::runtime_error(name + ": failed to open temp file");
        }
        char buf[16384];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
            if (std::fwrite(buf, 1, n, baseReport.get()) != n) {
                // Keeps the cause of the failed write, since fclose may overwrite errno.
                const int e = errno;
                std::fclose(in);
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                 baseReportPath.c_str(), std::strerror(e)));
            }
        }
        // fread returns 0 both at the end and on an error, so the stream is asked which it was
        // before it is closed.
        const bool readFailed = std::ferror(in) != 0;
        std::fclose(in);
        if (readFailed)
            throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), r.partPath.c_str(),
                                             std::strerror(errno)));
        // Reached only after the whole part has been copied; on a failure above the part is not
        // removed here.
        TempFiles::remove(r.partPath);
    }
    total->basesTraversed += r.basesTraversed;
    total->populationSites += r.populationSites;
    total->homVarSites += r.homVarSites;
    total->coveredSites += r.coveredSites;
    total->siteRecords += r.siteRecords;
    // Checked before the loop below indexes total->sites with the shard's category numbers.
    if (r.sites.size() != total->sites.size()) throw std::runtime_error(name + ": shard result does not match the categories");
    for (size_t c = 0; c < r.sites.size(); ++c)
        for (auto& d : r.sites[c]) total->sites[c].push_back(std::move(d));
}

// Fits one category and writes its table row, returning false with a warning when it has no sites
// or too few bases. The sites are reordered in place, and their data must stay alive until the sum
// is done.
bool Purityprobe::fitCategory(size_t c, std::vector<std::unique_ptr<ContaminationData>>& sites) {
    const std::string& cat = categoryNames[c];
    if (sites.empty()) {
        gLog.log(kLogWarn, "no valid sites for category %s", cat.c_str());
        return false;
    }
    int bases = 0;
    for (const auto& d : sites) bases += static_cast<int>(d->basesMatching + d->basesMismatching);
    // The minimum applies to matching and mismatching bases together, counted before any site is
    // trimmed.
    if (bases < minBasecount) {
        gLog.log(kLogWarn, "cnt of total valid bases (%d) is smaller than %d for category %s", bases, minBasecount,
                 cat.c_str());
        return false;
    }
    const bool trace = debugLevel & PURITY_DEBUG_FIT;
    if (trace) {
        std::fprintf(stderr, "site_results:\n");
        for (const auto& d : sites)
            std::fprintf(stderr, "{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", d->contig,
                         d->position + 1, (unsigned long)d->basesMatching, (unsigned long)d->basesMismatching, d->p);
    }
    // Highest p first, because trimmed sites are taken from the front of the list. The stable sort
    // keeps sites of equal p in the order in which accumulate received them.
    std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a->p > b->p; });
    std::vector<double> sortedP;
    for (const auto& d : sites) sortedP.push_back(d->p);
    // A count of leading sites to leave out, not an index list, which is why the sum below starts
    // at i = trimmed.
    const int trimmed = trimmedSiteCount(sortedP, trimFrac, trimThresh);
    for (int i = 0; trace && i < trimmed; ++i) {
        const ContaminationData& d = *sites[i];
        std::fprintf(stderr,
                     "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, "
                     "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                     d.contig, d.position + 1, (unsigned long)d.basesMatching, (unsigned long)d.basesMismatching,
                     (double)d.basesMismatching / (double)(d.basesMatching + d.basesMismatching), d.p, trimThresh,
                     d.p);
    }
    std::vector<double> summed(gridSize, 0.0), site(gridSize);
    // Shared by the sites of this category and discarded with it.
    SiteTermCache cache;
    for (size_t i = trimmed; i < sites.size(); ++i) {
        const ContaminationData& d = *sites[i];
        if (trace)
            std::fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
                         d.contig, d.position + 1, (unsigned long)d.basesMatching, (unsigned long)d.basesMismatching,
                         d.p);
        // Each site's vector first, then added: the sums of the site model, in this order.
        std::fill(site.begin(), site.end(), 0.0);
        addSiteLogLikelihoods(d.terms, d.maf, gridSize, phredErrorTable, site.data(), &cache);
        for (int j = 0; j < gridSize; ++j) summed[j] += site[j];
    }
    // Works on the summed log likelihoods, one entry per grid point, and yields the estimate with
    // its interval.
    const ContaminationEstimate est = estimateContamination(summed);
    if (trace) {
        std::fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", est.total, (unsigned long)est.maxIndex);
        for (double p : est.posterior) std::fprintf(stderr, "%3.6f\t", p);
        std::fprintf(stderr, "\n");
    }
    char row[1024];
    // The interval width is derived from its two ends, and the site count leaves out the trimmed
    // ones: 500 sites with 5 trimmed are reported as 495.
    std::snprintf(row, sizeof row, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", cat.c_str(), population.c_str(),
                  "n/a", est.contamination, est.high - est.low, est.low, est.high,
                  static_cast<int>(sites.size()) - trimmed);
    std::fputs(row, table.get());
    if (trace) std::fputs(row, stderr);
    return true;
}

// Decides the outcome of the run. The counters are tested from the population sites through the
// genotype sites to coverage, so the warning names the first stage that found nothing. A second
// call returns at once, because finish has released total.
void Purityprobe::close() {
    if (helpMode() || !total) return;
    int status = 0;
    if (total->populationSites == 0) {
        gLog.log(kLogWarn, "no valid site having variant for population %s", population.c_str());
        status = 1;
    } else if (total->homVarSites == 0) {
        gLog.log(kLogWarn, "no valid hom variant site from genotype vcf");
        status = 2;
    } else if (total->coveredSites == 0) {
        gLog.log(kLogWarn, "no valid site with enough read coverage");
        status = 3;
    } else {
        int rows = 0;
        for (size_t c = 0; c < categoryNames.size(); ++c) {
            rows += fitCategory(c, total->sites[c]) ? 1 : 0;
            // The fitted category's sites are no longer needed, so they are released before the
            // next fit.
            total->sites[c].clear();
        }
        // One fitted category is enough for success; status 4 means that sites were covered but
        // every category was turned down.
        if (rows == 0) status = 4;
    }
    finish(status);
}

// Publishes the table and the base report, releases the inputs and, when there is no estimate,
// sets the run's exit status: the driver applies it once every algo of the run has finished its
// outputs. A run without an estimate has failed: it publishes nothing, so that the files of an
// earlier run under those names stay as they were rather than become bare headers.
void Purityprobe::finish(int status) {
    // Releases the merged results and closes this object's hold on both VCF inputs on either path,
    // before the outputs are settled.
    total.reset();
    popVcf.reset();
    genotypeVcf.reset();
    if (status) {
        table.abandon();
        baseReport.abandon();
        setExitStatus(status);
        return;
    }
    auto publish = [&](StagedFile& f, const std::string& path) {
        // The base report is optional: without a path it was never opened, and there is nothing to
        // commit.
        if (!f.get()) return;
        checkedCommit(f, name, path);
    };
    publish(table, outputPath);
    publish(baseReport, baseReportPath);
    if (status) setExitStatus(status);
}

namespace {
TemplateAlgoBuilder<Purityprobe> gPurityprobe("Purityprobe", "Purityprobe");
}  // namespace
