/*
 * Counts the variant calls of one VCF by class and by whether a dbSNP VCF has a matching record,
 * for the whole set and for each sample. The constructor checks the options and opens inputs and
 * outputs. Each engine builds its own caches from the algo's, counts window by window in step()
 * and hands its counters over in stop(). accumulate() adds them to the totals, and close() derives
 * the ratios and commits both tables. Ratios are left to that last step because, unlike counts,
 * they cannot be summed across shards.
 */
#include "algo/metrics/callsurvey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <algorithm>

#include "algo/metrics/metrics_file.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/vcf/vcf_header.h"

// ----- counters

void CallCounts::add(const CallCounts& o) {
    // Only raw counters are added. Values such as novelSnps, pctDbsnp and the ratios come from
    // finalize(), so a new counter needs a line here and a new ratio does not.
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refAlleleDepth += o.refAlleleDepth;
    altAlleleDepth += o.altAlleleDepth;
    novelDeletions += o.novelDeletions;
    novelInsertions += o.novelInsertions;
    novelTransitions += o.novelTransitions;
    novelTransversions += o.novelTransversions;
    dbsnpDeletions += o.dbsnpDeletions;
    dbsnpInsertions += o.dbsnpInsertions;
    dbsnpTransitions += o.dbsnpTransitions;
    dbsnpTransversions += o.dbsnpTransversions;
}

// Derives the ratios and novel counts from the raw counters, so it belongs after the last add(). A
// ratio whose denominator is zero keeps its initial value.
void CallCounts::finalize() {
    if (totalSnps > 0) pctDbsnp = (float)numInDbSnp / (float)totalSnps;
    novelSnps = totalSnps - numInDbSnp;
    // Share of reference reads at heterozygous SNPs: 60 reference and 40 alternate reads give 0.6,
    // where 0.5 would be balanced.
    if (refAlleleDepth + altAlleleDepth > 0)
        snpReferenceBias = (double)refAlleleDepth / (double)(refAlleleDepth + altAlleleDepth);
    if (dbsnpTransversions > 0) dbsnpTitv = (double)dbsnpTransitions / (double)dbsnpTransversions;
    if (novelTransversions > 0) novelTitv = (double)novelTransitions / (double)novelTransversions;
    if (totalIndels > 0) pctDbsnpIndels = (float)((double)numInDbSnpIndels / (double)totalIndels);
    novelIndels = totalIndels - numInDbSnpIndels;
    if (dbsnpDeletions > 0) dbsnpInsDelRatio = (double)dbsnpInsertions / (double)dbsnpDeletions;
    if (novelDeletions > 0) novelInsDelRatio = (double)novelInsertions / (double)novelDeletions;
}

// Prints the values in the order of kTitles, each followed by a tab; the two must be changed
// together. Derived columns are right only after finalize().
std::string CallCounts::row() const {
    auto c = [](int64_t v) { return std::to_string(v) + "\t"; };
    auto g = [](double v) { return strFormat("%g\t", v); };
    return c(totalSnps) + c(numInDbSnp) + c(novelSnps) + c(filteredSnps) + g(pctDbsnp) + g(dbsnpTitv) + g(novelTitv) +
           c(totalIndels) + c(novelIndels) + c(filteredIndels) + g(pctDbsnpIndels) + c(numInDbSnpIndels) +
           g(dbsnpInsDelRatio) + g(novelInsDelRatio) + g(totalMultiallelicSnps) + g(numInDbSnpMultiallelic) +
           g(totalComplexIndels) + g(numInDbSnpComplexIndels) + g(snpReferenceBias) + c(numSingletons);
}

void SampleCallCounts::add(const SampleCallCounts& o) {
    CallCounts::add(o);
    hetCount += o.hetCount;
    homvarCount += o.homvarCount;
}

// The base part is finalized through an explicit call; a sample without homozygous variants keeps
// the initial ratio.
void SampleCallCounts::finalize() {
    CallCounts::finalize();
    if (homvarCount > 0) hetHomvarRatio = (double)hetCount / (double)homvarCount;
}

// ----- parsing one record

namespace {

// The sample columns of a record: tab-separated after the first one.
std::vector<std::string_view> sampleColumns(const VCFCache::Event& ev) {
    // The views point into the record's own text, so they must not outlive the event.
    std::vector<std::string_view> out;
    const char* s = ev.samples();
    // An empty string means no columns; without this test it would come out as one empty column.
    if (!*s) return out;
    for (;;) {
        const char* t = std::strchr(s, '\t');
        if (!t) {
            out.emplace_back(s);
            return out;
        }
        out.emplace_back(s, (size_t)(t - s));
        s = t + 1;
    }
}

// Splits at sep, empty pieces kept.
std::vector<std::string_view> splitView(std::string_view s, char sep) {
    // The result has at least one piece: an empty input gives one empty view, and "A,,T" gives
    // three pieces. The views refer to the caller's text.
    std::vector<std::string_view> out;
    size_t b = 0;
    for (;;) {
        const size_t e = s.find(sep, b);
        if (e == std::string_view::npos) {
            out.push_back(s.substr(b));
            return out;
        }
        out.push_back(s.substr(b, e - b));
        b = e + 1;
    }
}

// The genotype code of one GT value: alleles separated by '/' or '|', each a number or '.'.
int genotypeCode(std::string_view gt) {
    // Compares each allele with the first one: "0/0" is homozygous reference, "1|1" homozygous
    // variant, "0/1" and also "1/2" heterozygous. A lone "1" counts as homozygous variant.
    if (gt.empty()) return GT_NO_CALL;
    int first = -1;
    bool same = true, missing = false, any = false;
    size_t i = 0;
    for (;;) {
        const size_t b = i;
        while (i < gt.size() && gt[i] != '/' && gt[i] != '|') ++i;
        const std::string_view a = gt.substr(b, i - b);
        if (a == ".") {
            missing = true;
        } else {
            // Nine digits at most keep v below the int limit. An empty allele, as in "0/" or "/1",
            // makes the whole value a no-call.
            if (a.empty() || a.size() > 9) return GT_NO_CALL;
            int v = 0;
            for (char ch : a) {
                if (ch < '0' || ch > '9') return GT_NO_CALL;
                v = v * 10 + (ch - '0');
            }
            if (!any) first = v;
            else if (v != first) same = false;
            any = true;
        }
        // Tested before the separator is skipped, so a trailing separator leads to one more round
        // with an empty allele, which is refused above.
        if (i >= gt.size()) break;
        ++i;
    }
    // A call with a missing allele ("./1") is not a call of the sample's genotype.
    if (missing || !any) return GT_NO_CALL;
    if (!same) return GT_HET;
    return first == 0 ? GT_HOM_REF : GT_HOM_VAR;
}

}  // namespace

// Fills alts and returns one bit for each class found among them. Callers compare the mask for
// equality, so a record counts as SNP or indel only when its alleles agree: REF A with ALT G,AT
// gives both bits and matches neither test.
int classifyEvent(const VCFCache::Event& ev, std::vector<std::string>& alts) {
    const std::string_view ref = ev.REF();
    alts.clear();
    for (std::string_view a : splitView(ev.ALT(), ',')) alts.emplace_back(a);
    int mask = 0;
    for (const std::string& a : alts) {
        // Such an allele is no change from the reference and sets no bit, so a record with nothing
        // else returns 0. It still stays in alts.
        if (a == "." || a == ref) continue;
        if (a.size() > 2 && ((a.front() == '<' && a.back() == '>') || (a.front() == '.' && a.back() == '.'))) {
            mask |= CLASS_SYMBOLIC;
        } else if (a.find('[') != std::string::npos && a.find(']') != std::string::npos) {
            mask |= CLASS_SYMBOLIC;
        } else if (a.size() == ref.size()) {
            // Equal lengths mean substitution: A to G is a SNP, AC to GT an MNP.
            mask |= ref.size() == 1 ? CLASS_SNP : CLASS_MNP;
        } else {
            mask |= CLASS_INDEL;
        }
    }
    return mask;
}

// Gives one code per sample column, in column order. A record without columns still gives one
// no-call, so the result is not empty and processSite can treat it like the others.
std::vector<int> parseGenotypes(const VCFCache::Event& ev) {
    const auto cols = sampleColumns(ev);
    if (cols.empty()) return {GT_NO_CALL};
    // The genotype is the first value of a column only when GT is the first key.
    const std::string_view format = ev.FORMAT();
    const bool haveGt = format == "GT" || format.substr(0, 3) == "GT:";
    std::vector<int> out;
    out.reserve(cols.size());
    for (std::string_view c : cols) {
        if (!haveGt) {
            out.push_back(GT_NO_CALL);
            continue;
        }
        // Without a ':' find returns npos, and substr then takes the whole column.
        out.push_back(genotypeCode(c.substr(0, c.find(':'))));
    }
    return out;
}

// Returns one list per sample column, in column order. With FORMAT GT:AD:DP the column 0/1:12,9:21
// gives 12 and 9, reference first. A list stays empty when the record has no AD key or the column
// no value for it.
std::vector<std::vector<int32_t>> parseAlleleDepths(const VCFCache::Event& ev) {
    const auto cols = sampleColumns(ev);
    std::vector<std::vector<int32_t>> out(cols.size());
    const auto keys = splitView(ev.FORMAT(), ':');
    size_t ad = keys.size();
    for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k] == "AD") {
            ad = k;
            break;
        }
    if (ad == keys.size()) return out;
    for (size_t c = 0; c < cols.size(); ++c) {
        const auto fields = splitView(cols[c], ':');
        // Fields before AD are walked too, so that a leading "./." ends the column and leaves its
        // list empty. A column may hold fewer fields than FORMAT has keys, hence the second bound.
        for (size_t k = 0; k <= ad && k < fields.size(); ++k) {
            if (fields[k].substr(0, 3) == "./.") break;
            if (k < ad) continue;
            if (fields[k].empty()) break;
            for (std::string_view piece : splitView(fields[k], ',')) {
                // strtol needs a terminated string, which a view into the column is not. A piece
                // that is no number, such as ".", becomes 0.
                const std::string p(piece);
                out[c].push_back((int32_t)std::strtol(p.c_str(), nullptr, 10));
            }
        }
    }
    return out;
}

// ----- engine

Callsurvey::Engine::Engine(AlgoContext* ctx, Callsurvey* algo)
    : Algo::Engine(ctx, algo), owner(algo), inputVcf(std::make_unique<VCFCache>(*algo->inputVcf)),
      dbsnpVcf(std::make_unique<VCFCache>(*algo->dbsnpVcf)) {}

// Points both caches at the shard's contig and clears the counters, so the result of a shard holds
// nothing from an earlier one.
void Callsurvey::Engine::start() {
    Algo::Engine::start();
    inputVcf->setContig(context->shard.contig);
    dbsnpVcf->setContig(context->shard.contig);
    counts = CallCounts();
    // Sized by the header's samples, the same length that accumulate() requires.
    samples.assign(owner->sampleNames.size(), SampleCallCounts());
}

// Fetches the window's records and passes each one to processSite together with its dbSNP match.
void Callsurvey::Engine::step(Locus start, Locus end) {
    wantedStart = end;
    inputEvents.clear();
    dbsnpEvents.clear();
    inputVcf->setRange(start, end);
    inputVcf->getEvents(start, end, inputEvents);
    // With no calls in the window, the dbSNP file need not be queried.
    if (inputEvents.empty()) return;
    dbsnpVcf->setRange(start, end);
    dbsnpVcf->getEvents(start, end, dbsnpEvents);
    // The static is set on the first call only, so the timer is not looked up for each window.
    static TimerStat* timer = getTimer("handleRead");
    for (const VCFCache::Event* ev : inputEvents) {
        // A record that began in an earlier window was counted there.
        if (ev->pos < start) continue;
        ScopedTimer t(timer);
        processSite(*ev, matchDbsnp(*ev, dbsnpEvents), counts, samples);
    }
}

// Hands over copies, so the result does not depend on the engine's counters once start() clears
// them.
std::unique_ptr<Algo::Result> Callsurvey::Engine::stop() {
    auto r = std::make_unique<Result>();
    r->counts = counts;
    r->samples = samples;
    return r;
}

// Looks for a dbSNP record of the same class at the call's position; alleles are not compared. An
// indel that began earlier and still covers the position also counts.
Callsurvey::Engine::DbsnpMatch Callsurvey::Engine::matchDbsnp(const VCFCache::Event& ev,
                                                              const std::vector<const VCFCache::Event*>& dbsnp) {
    DbsnpMatch m;
    std::vector<std::string> alts;
    const Locus p = ev.pos;
    for (const VCFCache::Event* d : dbsnp) {
        // Relies on the records being in order of position: nothing after this one can match.
        if (d->pos > p) break;
        if (d->pos == p) {
            const int mask = classifyEvent(*d, alts);
            if (mask == CLASS_SNP) m.snp = true;
            else if (mask == CLASS_INDEL) m.indel = true;
        } else if (d->end > p) {
            // The end is exclusive: an indel at 100 with end 103 matches a call at 102 but not one
            // at 103. Earlier records can set only the indel flag.
            if (classifyEvent(*d, alts) == CLASS_INDEL) m.indel = true;
        }
    }
    return m;
}

// Classifies one record and raises the counters of the set and of the samples that carry a
// variant. It works on its arguments alone. The early returns fix the order: no variant allele, no
// sample differing from the reference, then filtered records.
void Callsurvey::Engine::processSite(const VCFCache::Event& ev, DbsnpMatch match, CallCounts& site,
                                     std::vector<SampleCallCounts>& samples) {
    std::vector<std::string> alts;
    const int mask = classifyEvent(ev, alts);
    if (mask == 0) return;
    std::vector<int> codes = parseGenotypes(ev);
    // Columns beyond the header's samples have no record and take no part; a header without
    // samples leaves the record's one pseudo-genotype, a no-call.
    if (samples.empty()) codes.assign(1, GT_NO_CALL);
    else if (codes.size() > samples.size()) codes.resize(samples.size());
    bool allHomRef = true;
    int hets = 0, homvars = 0;
    for (int c : codes) {
        allHomRef = allHomRef && c == GT_HOM_REF;
        hets += c == GT_HET;
        homvars += c == GT_HOM_VAR;
    }
    // A no-call is not homozygous reference, so a record with only no-calls goes on and counts for
    // the set but for no sample.
    if (allHomRef) return;
    const size_t nSamples = std::min(codes.size(), samples.size());
    auto isVariant = [&](size_t k) { return codes[k] == GT_HET || codes[k] == GT_HOM_VAR; };
    // Raises a counter by one for the set, however many samples carry the variant, and by one for
    // each carrier. It takes a pointer to a CallCounts member, which also works on the derived
    // sample counters.
    auto count = [&](auto field) {
        site.*field += 1;
        for (size_t k = 0; k < nSamples; ++k)
            if (isVariant(k)) samples[k].*field += 1;
    };
    const std::string_view filter = ev.FILTER();
    // A filtered record adds to the filtered counters at most and takes no part in genotype,
    // singleton or dbSNP counts.
    if (filter != "PASS" && filter != ".") {
        if (mask == CLASS_SNP) count(&CallCounts::filteredSnps);
        else if (mask == CLASS_INDEL) count(&CallCounts::filteredIndels);
        return;
    }
    // Comes before the class tests, so the het and homozygous counts also include MNPs, symbolic
    // alleles and records of mixed class.
    for (size_t k = 0; k < nSamples; ++k) {
        if (codes[k] == GT_HET) ++samples[k].hetCount;
        else if (codes[k] == GT_HOM_VAR) ++samples[k].homvarCount;
    }
    // A homozygous variant weighs 2, so the sum is 1 only when exactly one sample is heterozygous
    // and none is homozygous variant.
    if (hets + 2 * homvars == 1) {
        ++site.numSingletons;
        for (size_t k = 0; k < nSamples; ++k)
            if (codes[k] == GT_HET) ++samples[k].numSingletons;
    }
    const std::string ref = ev.REF();
    const size_t nAlts = alts.size();
    if (mask == CLASS_SNP && nAlts == 1) {
        count(&CallCounts::totalSnps);
        const std::string& alt = alts[0];
        // A with G and C with T are transitions; whatever else gets here counts as a transversion.
        const bool transition = (ref == "A" && alt == "G") || (ref == "G" && alt == "A") ||
                                (ref == "C" && alt == "T") || (ref == "T" && alt == "C");
        if (match.snp) {
            count(&CallCounts::numInDbSnp);
            count(transition ? &CallCounts::dbsnpTransitions : &CallCounts::dbsnpTransversions);
        } else {
            count(transition ? &CallCounts::novelTransitions : &CallCounts::novelTransversions);
        }
        const auto depths = parseAlleleDepths(ev);
        for (size_t k = 0; k < nSamples && k < depths.size(); ++k) {
            // Only heterozygous samples tell reference bias, as both alleles are expected there.
            // Two values are needed: the reference depth and that of the single alternate.
            if (codes[k] != GT_HET || depths[k].size() < 2) continue;
            samples[k].refAlleleDepth += depths[k][0];
            samples[k].altAlleleDepth += depths[k][1];
            site.refAlleleDepth += depths[k][0];
            site.altAlleleDepth += depths[k][1];
        }
    } else if (mask == CLASS_SNP) {
        count(&CallCounts::totalMultiallelicSnps);
        if (match.snp) count(&CallCounts::numInDbSnpMultiallelic);
    } else if (mask == CLASS_INDEL) {
        const std::string& alt = alts[0];
        // Simple means one alternate, a shared first base and a length of one on either side: A to
        // ATG or ATG to A. AT to ACG, or two alternates, goes to the complex counters.
        const bool simple = nAlts == 1 && ref != "." && !(alt.size() > 0 && alt.front() == '<' && alt.back() == '>') &&
                            !ref.empty() && !alt.empty() && ref[0] == alt[0] && (ref.size() == 1 || alt.size() == 1);
        if (simple) {
            count(&CallCounts::totalIndels);
            // The lengths are known to differ here, so a one-base reference means the alternate is
            // longer.
            const bool insertion = ref.size() == 1;
            if (match.indel) {
                count(&CallCounts::numInDbSnpIndels);
                count(insertion ? &CallCounts::dbsnpInsertions : &CallCounts::dbsnpDeletions);
            } else {
                count(insertion ? &CallCounts::novelInsertions : &CallCounts::novelDeletions);
            }
        } else {
            count(&CallCounts::totalComplexIndels);
            if (match.indel) count(&CallCounts::numInDbSnpComplexIndels);
        }
    }
}

// ----- algo

namespace {

// Both files are read against the reference: one whose contigs do not fit it is refused here.
void takeVcf(Callsurvey& algo, std::string& path, const char* text) {
    // The path is stored first because the refusal message uses it. Without a context the contig
    // check gets a null reference; the constructor refuses a missing reference after parsing.
    path = text;
    algo.declareVcfInput(path);
    if (!checkVcfContigs(algo.context ? algo.context->reference : nullptr, text, false))
        throw OptionRefused("Contigs in vcf " + path + " are not compatible with reference");
}

// Shared by both tables and tied to CallCounts::row() by column order; the detail table puts two
// columns in front.
const char* const kTitles =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";

}  // namespace

Callsurvey::Callsurvey(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    using V = const OptionValue&;
    // The table is static and the handlers capture nothing; each call gets the instance it has to
    // change.
    static const OptionCollection<Callsurvey> kRows = {
        {.name = "dbsnp",
         .type = OptionType::TEXT,
         .help = "dbSNP file",
         .apply = [](Callsurvey& a, V v) { takeVcf(a, a.dbsnpPath, v.text); },
         .shortName = 'd'},
        {.name = "vcf",
         .type = OptionType::TEXT,
         .help = "Input VCF file for analysis",
         .apply = [](Callsurvey& a, V v) { takeVcf(a, a.vcfPath, v.text); },
         .shortName = 'v'},
    };
    OptionSet options;
    options.take(kRows, *this);
    // Help returns before any file is opened, which open() and close() allow for.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] --vcf/-v input.vcf \\\n"
                               "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n");
        return;
    }
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    const FAHandle* reference = ctx ? ctx->reference : nullptr;
    const int rest = options.parseAll(name, argc, argv);
    // Exactly one argument may remain after the options; it is the prefix of both output names.
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    // Checked before the table files are made, so a refused command line leaves no file.
    if (dbsnpPath.empty()) throw std::invalid_argument(name + ": no reference dbSNP file");
    if (vcfPath.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    outputPrefix = argv[rest];
    summaryPath = outputPrefix + ".variant_calling_summary_metrics";
    detailPath = outputPrefix + ".variant_calling_detail_metrics";
    outputs = {summaryPath, detailPath};
    // Opened once here; each engine builds its own cache from these, so they must stay alive while
    // engines are being created.
    inputVcf = std::make_unique<VCFCache>(vcfPath.c_str());
    dbsnpVcf = std::make_unique<VCFCache>(dbsnpPath.c_str());
    VCFHeader header;
    inputVcf->readHeader(&header);
    // The header's sample order sets the index used for columns, counters and detail rows alike.
    sampleNames = header.samples;
    for (StagedFile* f : {&summaryFile, &detailFile}) {
        const std::string& path = f == &summaryFile ? summaryPath : detailPath;
        try {
            f->open(path);
        } catch (const std::runtime_error&) {
            // errno is saved at once, since abandon() and the building of the message could change
            // it.
            const int e = errno;
            // If the second file cannot be opened, the first one is already staged and has to be
            // dropped too.
            summaryFile.abandon();
            throw std::invalid_argument(name + ": cannot open file " + path + ", " + std::strerror(e));
        }
        // Both files begin with the command line, written now; the tables follow in close().
        std::fprintf(f->get(), "%s\n", cmdline.c_str());
    }
}

Callsurvey::~Callsurvey() = default;

void Callsurvey::open() {
    Algo::open();
    // Gives the totals one entry per sample before the first accumulate(), which checks the
    // length.
    if (!helpMode()) samples.assign(sampleNames.size(), SampleCallCounts());
}

std::unique_ptr<Algo::Engine> Callsurvey::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Adds the counters of one shard to the totals. They are plain sums, so the order in which shards
// arrive does not change the result.
void Callsurvey::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    // A cast to a reference throws std::bad_cast on a result of another type, so no null test is
    // needed.
    auto& r = dynamic_cast<Result&>(*result);
    summary.add(r.counts);
    // The loop below indexes both vectors together, so unequal lengths have to stop here.
    if (r.samples.size() != samples.size()) throw std::runtime_error(name + ": shard result does not match the totals");
    for (size_t i = 0; i < samples.size(); ++i) samples[i].add(r.samples[i]);
}

// Expects finalized counters. The empty line after the row ends the table.
std::string Callsurvey::summaryTable(const CallCounts& s) {
    return std::string(kTitles) + "\n" + s.row() + "\n\n";
}

// Writes one row per sample, with the name taken by index; the shorter of the two vectors sets the
// number of rows.
std::string Callsurvey::detailTable(const std::vector<std::string>& names, const std::vector<SampleCallCounts>& s) {
    std::string out = std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kTitles + "\n";
    for (size_t i = 0; i < s.size() && i < names.size(); ++i)
        out += names[i] + "\t" + strFormat("%g\t", s[i].hetHomvarRatio) + s[i].row() + "\n";
    return out + "\n";
}

void Callsurvey::close() {
    // No summary file is open in help mode, so there is nothing to write.
    if (!summaryFile.get()) return;
    // Runs once all shards are in, and before the tables are built, since they print the derived
    // values.
    summary.finalize();
    for (SampleCallCounts& s : samples) s.finalize();
    // Appends the table after the command line and commits the file. The summary is published
    // first, so an exception there leaves the detail file uncommitted.
    auto publish = [&](StagedFile& f, const std::string& text, const std::string& path) {
        std::fputs(text.c_str(), f.get());
        checkedCommit(f, name, path);
    };
    publish(summaryFile, summaryTable(summary), summaryPath);
    publish(detailFile, detailTable(sampleNames, samples), detailPath);
    inputVcf.reset();
    dbsnpVcf.reset();
}

namespace {
// Constructed during static initialization, like any object at namespace scope.
TemplateAlgoBuilder<Callsurvey> gCallsurvey("Callsurvey", "Metrics");
}  // namespace
