/*
 * Measures, per library and per flanking-base context, how often read bases differ from the
 * reference, split by strand orientation, and writes six tables of substitution artifacts. The
 * constructor parses the options, opens the outputs and maps read groups to libraries. Each engine
 * fills its own tables in step through countBase, and stop hands them to accumulate, which sums
 * them into the library totals. close comes last: it derives rates and summaries with finalize,
 * lays them out with tableLines and publishes the files. All of it depends on one cell order,
 * reference base, then alternate base, then context, which countBase, substitutionBases and
 * finalize share.
 */
#include "algo/metrics/damagescan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

// The position of a base here must equal its baseCode, and the order must keep complements at i
// and 3 - i, because countBase computes cell numbers from codes while substitutionBases and
// enumerateContexts turn them back into letters through this list.
const std::vector<std::string> Damagescan::BASES = {"A", "C", "G", "T"};

// The order is tied to the table numbers in tableLines: outputs[i] and files[i] receive tables[i],
// so a suffix can't move without its table.
const char* const kDamagescanSuffixes[6] = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

namespace {

// Phred scale of an error rate, rounded half away from zero.
double phred(double rate) { return std::round(-10.0 * std::log10(rate)); }

}  // namespace

// ----- statistics

void Damagescan::ContextCounts::computeRates() {
    // The four pro/con counters cover each base counted in the cell once; the fwd/rev counters
    // split the same bases by a different criterion and are not added here.
    const int64_t total = proRef + proAlt + conRef + conAlt;
    // The lower bound keeps log10 away from zero and negative values, and caps the score at 100.
    // With proAlt 30, conAlt 10 and a total of 20000 the rate is 20/20000 = 0.001, so Q30; when
    // conAlt is the larger one the result is Q100.
    errorRate = 1e-10;
    if (total > 0) errorRate = std::max((double)(proAlt - conAlt) / (double)total, 1e-10);
    qscore = phred(errorRate);
    // An orientation without bases takes the floor rate instead of dividing by zero.
    fwdErrorRate = floor;
    if (fwdRef + fwdAlt > 0) fwdErrorRate = std::max((double)fwdAlt / (double)(fwdRef + fwdAlt), floor);
    revErrorRate = floor;
    if (revRef + revAlt > 0) revErrorRate = std::max((double)revAlt / (double)(revRef + revAlt), floor);
    // Only an excess on the forward side counts as bait bias: 0.002 forward against 0.001 reverse
    // leaves 0.001, Q30, while a larger reverse rate falls back to the floor.
    baitErrorRate = std::max(fwdErrorRate - revErrorRate, floor);
    baitQscore = phred(baitErrorRate);
}

// Needs ref, alt and the final counts to be set first. With both counts zero, rate keeps the value
// it had.
void Damagescan::SubstitutionCount::finalize() {
    text = ref + ">" + alt;
    if (refCount + altCount != 0) rate = (double)altCount / (double)(refCount + altCount);
}

// Returns the index and score of the lowest Q, a low score meaning a high error rate. The
// comparison is strict, so the first of equal entries wins; an empty vector gives index 0 and
// score 0, an index the caller must not use. The scores must already have been set by
// computeRates.
std::pair<size_t, double> Damagescan::worstContext(const std::vector<ContextCounts>& v, const std::string& kind) {
    const bool pre = kind == "pre_adapt";
    // Any kind other than "pre_adapt" selects the bait score.
    auto key = [&](const ContextCounts& c) { return pre ? c.qscore : c.baitQscore; };
    size_t w = 0;
    double q = v.empty() ? 0 : key(v[0]);
    for (size_t i = 1; i < v.size(); ++i)
        if (key(v[i]) < q) {
            q = key(v[i]);
            w = i;
        }
    return {w, q};
}

// Names only the substitutions listed for each kind; the same change can carry different names,
// G>T being "OxoG" before the adapter and "Gref" for bait bias. Other pairs, and unknown kinds,
// give "NA".
std::string Damagescan::artifactName(const std::string& ref, const std::string& alt, const std::string& kind) {
    if (kind == "pre_adapt") {
        if (ref == "G" && alt == "T") return "OxoG";
        if (ref == "C" && alt == "T") return "Deamination";
    } else if (kind == "bait_bias") {
        if (ref == "G" && alt == "T") return "Gref";
        if (ref == "C" && alt == "A") return "Cref";
    }
    return "NA";
}

// Characters other than upper-case A, C, G and T are dropped, so the result may be shorter than
// the input. finalize passes contexts built from BASES, which keep their length.
std::string Damagescan::reverseComplement(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        switch (*it) {
            case 'A': out += 'T'; break;
            case 'C': out += 'G'; break;
            case 'G': out += 'C'; break;
            case 'T': out += 'A'; break;
            default: break;
        }
    }
    return out;
}

// Appends all 4^length strings in base-4 order with the leftmost base most significant, so that a
// string's index equals the number countBase builds from its codes: for length 2, "CA" is 1 * 4 +
// 0 = 4. Length 0 yields just the prefix.
void Damagescan::enumerateContexts(int length, const std::string& prefix, std::vector<std::string>& out) {
    if (length <= 0) {
        out.push_back(prefix);
        return;
    }
    for (const std::string& b : BASES) enumerateContexts(length - 1, prefix + b, out);
}

// Inverse of the cell numbering, n being the contexts per substitution. Each reference base owns
// three blocks of n cells, one per alternate base, with the reference itself skipped. For n = 16
// and i = 100, r is 2 and s is (100 % 48) / 16 = 0, which gives G>A; for i = 70, r is 1 and s is
// 1, which is moved past C to give C>G.
std::pair<std::string, std::string> Damagescan::substitutionBases(size_t i, size_t n) {
    const size_t r = i / (3 * n), s = (i % (3 * n)) / n;
    const size_t a = s >= r ? s + 1 : s;
    return {BASES[r], BASES[a]};
}

// The shift is 12 * 16^cs: twelve substitutions times four choices for each of the 2 * cs flanking
// bases, so 192 cells at context size 1.
Damagescan::LibraryData::LibraryData(int32_t cs)
    : counts((size_t)12 << (4 * cs)), contextSize(cs) {}

// Turns the summed counts into everything tableLines prints. Run it after the last accumulate; the
// lists are rebuilt from scratch each time. The main loop relies on the N contexts of a
// substitution being adjacent, so it gathers totals while walking a block and emits one summary at
// the block's end.
void Damagescan::LibraryData::finalize() {
    const int cs = contextSize;
    std::vector<std::string> C;
    enumerateContexts(cs, "", C);
    // K is the number of flanks on one side, N the number of full contexts. At context size 0, K
    // and N are both 1 and the single flank is the empty string.
    const size_t K = C.size(), N = K * K;
    contexts.clear();
    contexts.reserve(12 * N);
    // Repeats the nesting of the cell numbers so that contexts[i] labels counts[i]. The alternate
    // base s only repeats the block, as the label holds the reference base in the middle: at
    // context size 1, cell 100 is "CGA".
    for (const std::string& b : BASES)
        for (int s = 0; s < 3; ++s)
            for (size_t x = 0; x < K; ++x)
                for (size_t y = 0; y < K; ++y) contexts.push_back(C[x] + b + C[y]);
    for (ContextCounts& c : counts) c.computeRates();
    ContextCounts T;
    std::vector<ContextCounts> PRE(K), POST(K);
    oxog.clear();
    // Creates an entry for each C-centred context up front; the G>T and C>A cells below each fill
    // their own half of the fields.
    for (size_t x = 0; x < K; ++x)
        for (size_t y = 0; y < K; ++y) oxog[C[x] + "C" + C[y]] = OxoGMetrics();
    const std::string Ns(cs, 'N');
    summaries.clear();
    substitutions.clear();
    size_t preWorst = 0, baitWorst = 0;
    double preWorstQ = 0, baitWorstQ = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const auto [r, a] = substitutionBases(i, N);
        const size_t c = i % N;
        const ContextCounts& cc = counts[i];
        // The first context of a block seeds the worst scores; without this restart a low score
        // would leak from the previous substitution. At context size 0 the same cell also closes
        // the block.
        if (c == 0) {
            preWorst = baitWorst = 0;
            preWorstQ = cc.qscore;
            baitWorstQ = cc.baitQscore;
        } else {
            if (cc.qscore < preWorstQ) {
                preWorst = c;
                preWorstQ = cc.qscore;
            }
            if (cc.baitQscore < baitWorstQ) {
                baitWorst = c;
                baitWorstQ = cc.baitQscore;
            }
        }
        T.add(cc);
        // c / K is the leading flank and c % K the trailing one, so PRE pools the contexts that
        // share the bases before the site and POST those that share the bases after it.
        PRE[c / K].add(cc);
        POST[c % K].add(cc);
        if (c == N - 1) {
            // The pooled rates come from summed counts, not from averaged cell rates, so contexts
            // with more bases weigh more.
            T.computeRates();
            for (ContextCounts& p : PRE) p.computeRates();
            for (ContextCounts& p : POST) p.computeRates();
            const auto [pP, qP] = worstContext(PRE, "pre_adapt");
            const auto [sP, rP] = worstContext(POST, "pre_adapt");
            const auto [pB, qB] = worstContext(PRE, "bait_bias");
            const auto [sB, rB] = worstContext(POST, "bait_bias");
            ArtifactSummary s;
            s.ref = r;
            s.alt = a;
            // Contexts are spelled with the reference base in the middle, and N stands for the
            // side that was pooled: at context size 1 a worst leading flank A for C>T reads "ACN",
            // a worst trailing flank G reads "NCG".
            s.preAdapter = {T.qscore,     C[preWorst / K] + r + C[preWorst % K], preWorstQ, C[pP] + r + Ns, qP,
                            Ns + r + C[sP], rP,                                   artifactName(r, a, "pre_adapt")};
            s.baitBias = {T.baitQscore,  C[baitWorst / K] + r + C[baitWorst % K], baitWorstQ, C[pB] + r + Ns, qB,
                          Ns + r + C[sB], rB,                                      artifactName(r, a, "bait_bias")};
            summaries.push_back(std::move(s));
            SubstitutionCount sc;
            sc.ref = r;
            sc.alt = a;
            sc.refCount = T.proRef + T.conRef;
            sc.altCount = T.proAlt + T.conAlt;
            substitutions.push_back(std::move(sc));
            // The accumulators are reused by the next substitution, so they must be emptied only
            // after the summary and the substitution counts have been taken from them.
            T.reset();
            for (ContextCounts& p : PRE) p.reset();
            for (ContextCounts& p : POST) p.reset();
        }
        // G>T seen on one strand is C>A on the other, so both go into one entry keyed by the
        // C-centred context: the G>T cell "AGT" lands under "ACT". Its pro/con counters supply the
        // oxidation fields; the C>A cell supplies the strand-split counts.
        if (r == "G" && a == "T") {
            OxoGMetrics& o = oxog[reverseComplement(contexts[i])];
            o.totalBases = cc.proRef + cc.proAlt + cc.conRef + cc.conAlt;
            o.refTotalBases = cc.proRef + cc.conRef;
            o.refNonOxoBases = cc.conRef;
            o.refOxoBases = cc.proRef;
            o.altNonOxoBases = cc.conAlt;
            o.altOxoBases = cc.proAlt;
            o.oxidationErrorRate = cc.errorRate;
            o.oxidationQ = cc.qscore;
            o.gRefOxoErrorRate = cc.baitErrorRate;
            o.gRefOxoQ = cc.baitQscore;
        } else if (r == "C" && a == "A") {
            OxoGMetrics& o = oxog[contexts[i]];
            o.cRefRefBases = cc.fwdRef;
            o.gRefRefBases = cc.revRef;
            o.cRefAltBases = cc.fwdAlt;
            o.gRefAltBases = cc.revAlt;
            o.cRefOxoErrorRate = cc.baitErrorRate;
            o.cRefOxoQ = cc.baitQscore;
        }
    }
}

// ----- counting

bool Damagescan::countBase(std::vector<ContextCounts>& table, int cs, const char* context, char readBase,
                           int pro) {
    // Any read base without a code is rejected, as is any context with such a base further down.
    // Both tests come before the first increment, so a rejected base leaves the table untouched.
    const int X = baseCode(readBase);
    if (X < 0) return false;
    const size_t N = (size_t)1 << (4 * cs);
    const int w = 2 * cs;
    // F reads the flanks left to right and B reads their complements right to left, both as base-4
    // numbers without the centre base. For "ACG", F is 0 * 4 + 2 = 2 (A_G) and B is 1 * 4 + 3 = 7
    // (C_T), the flanks of the reverse complement "CGT".
    size_t F = 0, B = 0;
    int R = -1;
    for (int j = 0; j <= w; ++j) {
        const int code = baseCode(context[j]);
        if (code < 0) return false;
        if (j == cs) R = code;
        else F = F * 4 + (size_t)code;
    }
    for (int j = w; j >= 0; --j)
        if (j != cs) B = B * 4 + (size_t)(3 - baseCode(context[j]));
    const int Rc = 3 - R;
    // The observation is entered twice, once as read against the reference and once as its
    // complement. In the complementary cell pro and con swap, and the base counts as rev instead
    // of fwd.
    const int64_t P = pro, Q = 1 - pro;
    if (X == R) {
        // A matching base is evidence against each of the three possible substitutions, so it
        // enters the reference counts of all three blocks.
        for (size_t s = 0; s < 3; ++s) {
            ContextCounts& f = table[(size_t)R * 3 * N + s * N + F];
            f.proRef += P;
            f.conRef += Q;
            f.fwdRef += 1;
            ContextCounts& b = table[(size_t)Rc * 3 * N + s * N + B];
            b.proRef += Q;
            b.conRef += P;
            b.revRef += 1;
        }
    } else {
        const int Xc = 3 - X;
        // Closes the gap left by the reference base, the reverse of the skip in substitutionBases.
        // For "ACG" read as T at context size 1, sf is 2 and the cell is 48 + 32 + 2 = 82 (C>T);
        // the complement has sb 0 and cell 96 + 0 + 7 = 103 (G>A).
        const size_t sf = (size_t)(X > R ? X - 1 : X), sb = (size_t)(Xc > Rc ? Xc - 1 : Xc);
        ContextCounts& f = table[(size_t)R * 3 * N + sf * N + F];
        f.proAlt += P;
        f.conAlt += Q;
        f.fwdAlt += 1;
        ContextCounts& b = table[(size_t)Rc * 3 * N + sb * N + B];
        b.proAlt += Q;
        b.conAlt += P;
        b.revAlt += 1;
    }
    return true;
}

// Carries one shard's counts from stop to accumulate, in the library order fixed by the
// constructor.
class Damagescan::Result : public Algo::Result {
public:
    std::vector<std::vector<ContextCounts>> counts;  // one table per library
    // The tables are large at wide contexts (12*4^(2*cs) cells per library): the scheduler's
    // memory limit must see what a waiting result really holds.
    long size() const override {
        long n = 1024;
        for (const auto& t : counts) n += (long)(t.size() * sizeof(ContextCounts));
        return n;
    }
};

class Damagescan::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Damagescan* algo)
        : Algo::Engine(ctx, algo), opts(algo->options.get()), owner(algo),
          N((size_t)1 << (4 * algo->options->context_size)) {
        // Each engine gets its own copy, because setContig and setRange change the cache's
        // position.
        if (algo->dbsnp) dbsnp = std::make_unique<VCFCache>(*algo->dbsnp);
    }

    // Allocates zeroed tables for the shard. stop moves them out, so start has to run again before
    // another step.
    void start() override {
        Algo::Engine::start();
        counts.assign(owner->libraries.size(), std::vector<ContextCounts>(12 * N));
        if (dbsnp) dbsnp->setContig(context->shard.contig);
    }
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override {
        auto r = std::make_unique<Result>();
        r->counts = std::move(counts);
        counts.clear();
        return r;
    }

private:
    // Decides on whole reads; base quality and dbSNP masking are applied per base in step.
    bool keep(const Read* r) const {
        if (!opts->include_non_pf_reads && (r->flag & BAM_FQCFAIL)) return false;
        if (!opts->include_duplicates && (r->flag & BAM_FDUP)) return false;
        if ((int32_t)r->mapq < opts->min_map_qual) return false;
        if (!opts->include_unpaired) {
            // The sign of the insert size only tells the direction of the mate, hence the absolute
            // value. Reads without a usable pair normally carry 0 and fail any positive minimum,
            // which is why include_unpaired skips the whole check. A maximum of 0 means no upper
            // limit.
            const int64_t d = std::llabs((long long)r->isize);
            if (d < opts->min_insert_size) return false;
            if (opts->max_insert_size != 0 && d > opts->max_insert_size) return false;
        }
        return true;
    }

    const Options* opts;
    Damagescan* owner;
    const size_t N;
    std::vector<std::vector<ContextCounts>> counts;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<char> ref;
    std::vector<uint8_t> masked;
    std::vector<const VCFCache::Event*> events;
};

void Damagescan::Engine::step(Locus from, Locus to) {
    wantedStart = to;
    const Locus cs = (Locus)opts->context_size;
    // A site needs context_size bases to its left, so the first positions of a contig are left
    // out; this also keeps lo - cs from going below zero.
    const Locus lo = std::max(from, cs);
    if (lo >= to) return;
    masked.assign(to - from, 0);
    if (dbsnp) {
        static TimerStat* t = getTimer("fetch_vcf");
        ScopedTimer st(t);
        events.clear();
        dbsnp->setRange(from, to);
        dbsnp->getEvents(from, to, events);
        for (const VCFCache::Event* ev : events) {
            // Events may start before the window or run past it; clipping keeps the index inside
            // masked. The entire span of a record is excluded, whatever its type. The index counts
            // from from, not from lo.
            const Locus s = std::max(ev->pos, from), e = std::min(ev->end, to);
            for (Locus p = s; p < e; ++p) masked[p - from] = 1;
        }
    }
    // Holds the window plus context_size flanking bases on both sides.
    ref.resize((size_t)(to + 2 * cs - lo));
    int n;
    {
        static TimerStat* t = getTimer("fetch_ref");
        ScopedTimer st(t);
        n = context->reference->fetch(context->shard.contig, lo - cs, to + cs, ref.data());
    }
    // A failed fetch would silently drop the window's counts: end the run instead.
    if (n < 0)
        throw std::runtime_error(
            err_fmt("Failed to fetch reference bases of %s:%u-%u\n", context->shard.contig, lo - cs + 1, to + cs));
    // Near the contig end fewer bases may come back; with no more than the two flanks there is no
    // site with a full context.
    if (n - 2 * (int)cs < 1) return;
    // End of the sites whose right flank was fetched. With context size 1 and lo 100, 51 bases
    // starting at 99 give hi = 99 + 51 - 1 = 149, so 148 is the last site, using base 149 as its
    // flank.
    const Locus hi = lo - cs + (Locus)n - cs;
    std::list<Read*> reads;
    {
        static TimerStat* t = getTimer("fetch");
        ScopedTimer st(t);
        context->reads->getReads(lo, hi, BAM_FUNMAP | BAM_FSECONDARY, reads);
    }
    const char* rb = ref.data();
    const int minBq = opts->min_base_qual;
    const int csi = (int)cs;
    for (Read* r : reads) {
        if (!keep(r)) continue;
        // A read stored without qualities has no base of known quality.
        if (!hasQuals(r)) continue;
        int pro;
        // In an inward-facing pair, a forward first end and its reverse second end both get pro 1,
        // and the opposite layout gets 0 for both, so mates agree on the orientation of their
        // fragment. With tandem reads the strand alone decides.
        if (opts->tandem_reads) pro = (r->flag & BAM_FREVERSE) ? 0 : 1;
        else pro = (isSecondEnd(r) == ((r->flag & BAM_FREVERSE) != 0)) ? 1 : 0;
        // Reads without a read group, or with one that has no library entry, can't be assigned to
        // a table and are skipped.
        const int lib = r->readGroup && (size_t)r->readGroup->index < owner->readGroupLibrary.size()
                            ? owner->readGroupLibrary[(size_t)r->readGroup->index]
                            : -1;
        if (lib < 0) continue;
        std::vector<ContextCounts>& table = counts[(size_t)lib];
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        Read::AlignIter it;
        r->initAlignIter(it, lo, hi, Read::SNP);
        while (r->nextAlignBlock(it)) {
            for (Locus p = it.refBlockStart; p < it.refPos; ++p) {
                // Reference and read advance together within an aligned block, so one offset
                // serves both.
                const int32_t o = it.readBlockStart + (int32_t)(p - it.refBlockStart);
                if ((int)quals[o] < minBq || bases[o] == 'N' || masked[p - from]) continue;
                // The buffer starts at lo - cs, so this points at the leftmost flank of p, with
                // the reference base of p itself cs characters further on.
                countBase(table, csi, rb + (p - cs - (lo - cs)), bases[o], pro);
            }
        }
    }
    // Has to stay after the loop, since bases and quals point into these reads.
    context->reads->recycle(reads);
}

// ----- algo

Damagescan::Damagescan(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    using V = const OptionValue&;
    using D = Damagescan;
    static const OptionCollection<Damagescan> kRows = {
        {"dbsnp", OptionType::TEXT, "Exclude regions around known polymorphisms",
         [](D& a, V v) {
             a.options->dbsnp = v.text;
             a.declareVcfInput(a.options->dbsnp);
             if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, true))
                 throw OptionRefused("Contigs in vcf " + a.options->dbsnp + " are not compatible with reference");
             a.dbsnp = std::make_unique<VCFCache>(v.text);
         }},
        {"min_base_qual", OptionType::INT, "Minimum base quality score for a base to be included\n(default: 20)",
         [](D& a, V v) { a.options->min_base_qual = (int32_t)v.integer; }},
        {"min_map_qual", OptionType::INT, "Minimum mapping quality to include a read\n(default: 30)",
         [](D& a, V v) { a.options->min_map_qual = (int32_t)v.integer; }},
        {"min_insert_size", OptionType::INT, "Minimum insert size to include a read (default: 60)",
         [](D& a, V v) { a.options->min_insert_size = (int32_t)v.integer; }},
        {"max_insert_size", OptionType::INT, "Maximum insert size to include a read (default: 600)",
         [](D& a, V v) { a.options->max_insert_size = (int32_t)v.integer; }},
        {"include_unpaired", OptionType::TEXT, "Include unpaired reads (default: false)",
         [](D& a, V v) { a.options->include_unpaired = switchValue(v); }},
        {"include_duplicates", OptionType::TEXT, "Include duplicate reads (default: false)",
         [](D& a, V v) { a.options->include_duplicates = switchValue(v); }},
        {"include_non_pf_reads", OptionType::TEXT, "Include non-PF reads (default: false)",
         [](D& a, V v) { a.options->include_non_pf_reads = switchValue(v); }},
        {"tandem_reads", OptionType::TEXT, "If mate pairs are being sequenced from the same strand\n(default: false)",
         [](D& a, V v) { a.options->tandem_reads = switchValue(v); }},
        {"context_size", OptionType::INT, "Number of context bases to include on each side\n(default: 1)",
         [](D& a, V v) { a.options->context_size = (int32_t)v.integer; }},
    };
    OptionSet optionSet;
    optionSet.take(kRows, *this).unknownOptionText("invalid option ?");
    // Help mode returns before options is created; close uses the null pointer to tell that there
    // is nothing to write.
    if (helpMode()) {
        addMode(MODE_HELP);
        optionSet.printAlgoUsage(stderr, name,
                                 "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                                 "         --algo %s  artifact_metrics\n\n");
        return;
    }
    options = std::make_unique<Options>();
    const std::string cmdline = metricsCommandLine(ctx, argc, argv);
    const int rest = optionSet.parseAll(name, argc, argv);
    prefix = metricsOutputPath(ctx, name, argc, argv, rest);
    if (options->context_size < 0) throw std::invalid_argument(name + ": context_size should be a positive number");
    // The table grows sixteenfold per step: at 5 it already has 12 * 16^5 = 12,582,912 cells for
    // each library, in the totals and again in each engine.
    if (options->context_size > 5) throw std::invalid_argument(name + ": context_size above 5 is not supported");
    for (const char* suffix : kDamagescanSuffixes) outputs.push_back(prefix + suffix);
    for (size_t i = 0; i < 6; ++i) {
        try {
            files[i].open(outputs[i]);
        } catch (const std::runtime_error&) {
            // errno is saved first because the cleanup may overwrite it. A single failure gives up
            // all six files, so no partial set is left.
            const int e = errno;
            for (StagedFile& f : files) f.abandon();
            throw std::invalid_argument("cannot open file " + prefix + ", " + std::strerror(e));
        }
    }
    for (StagedFile& f : files) std::fprintf(f.get(), "%s\n", cmdline.c_str());
    const MergedBAMHeader* header = ctx->reads->getHeader();
    std::vector<std::string> samples;
    for (const ReadGroupInfo& rg : header->readGroups) {
        const std::string lib = rg.library ? rg.library : "UnknownLibrary";
        // emplace leaves an existing entry alone, so read groups of the same library share one
        // index, and a new library takes the next free one. Read groups without a library are
        // pooled under one name.
        auto [it, fresh] = libraryIndex.emplace(lib, (int32_t)libraryNames.size());
        if (fresh) libraryNames.push_back(lib);
        // Read group indexes need not arrive in order; slots not yet assigned hold -1, which step
        // treats as no library.
        if ((size_t)rg.index >= readGroupLibrary.size()) readGroupLibrary.resize((size_t)rg.index + 1, -1);
        readGroupLibrary[(size_t)rg.index] = it->second;
        const std::string sm = rg.sample ? rg.sample : "UnknownSample";
        if (std::find(samples.begin(), samples.end(), sm) == samples.end()) {
            if (!samples.empty()) sampleAlias += ",";
            sampleAlias += sm;
            samples.push_back(sm);
        }
    }
    libraries.reserve(libraryNames.size());
    for (size_t i = 0; i < libraryNames.size(); ++i) libraries.emplace_back(options->context_size);
}

Damagescan::~Damagescan() = default;

std::unique_ptr<Algo::Engine> Damagescan::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Adds a shard's tables to the totals cell by cell. A missing result is ignored, while a table
// count or size that differs from the totals stops the run, as the cells would no longer line up.
void Damagescan::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    auto& r = dynamic_cast<Result&>(*result);
    if (r.counts.size() != libraries.size()) throw std::runtime_error(name + ": shard result does not match the totals");
    for (size_t l = 0; l < libraries.size(); ++l) {
        std::vector<ContextCounts>& total = libraries[l].counts;
        const std::vector<ContextCounts>& part = r.counts[l];
        if (part.size() != total.size()) throw std::runtime_error(name + ": shard result does not match the totals");
        for (size_t i = 0; i < total.size(); ++i) total[i].add(part[i]);
    }
}

// Rounds to millionths in single precision before printing, so dropping the float cast could
// change the last digit of values near a tie. 0.0012345678 becomes 1234.5678, then 1235, and
// prints as 0.001235; the 1e-10 minimum prints as 0.000000.
std::string Damagescan::formatRate(double v) {
    const float scaled = (float)(v * 1000000.0);
    const double rounded = (double)std::round(scaled) / 1000000.0;
    return strFormat("%.6f", rounded);
}

std::string Damagescan::formatQ(double q) { return strFormat("%lld", (long long)std::llround(q)); }

std::string Damagescan::formatSummaryQ(double q) { return strFormat("%g", (double)std::round(q)); }

// Expects finalized libraries, with names in the same order as libs. The library index, not the
// name, links the two.
void Damagescan::tableLines(const std::vector<LibraryData>& libs, const std::vector<std::string>& names,
                            const std::string& S, std::vector<std::vector<std::string>>& tables) {
    tables.assign(6, {});
    auto cnt = [](int64_t v) { return std::to_string(v); };
    // Each column is followed by a tab, the last one too, so data rows end in a tab.
    auto row = [](std::initializer_list<std::string> cols) {
        std::string s;
        for (const std::string& c : cols) {
            s += c;
            s += '\t';
        }
        return s;
    };
    tables[0].push_back(
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE");
    tables[2].push_back(
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE");
    const std::string summaryHeader =
        "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
        "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t";
    tables[1].push_back(summaryHeader);
    tables[3].push_back(summaryHeader);
    tables[4].push_back("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t");
    tables[5].push_back(
        "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
        "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
        "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
        "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q");
    for (size_t l = 0; l < libs.size(); ++l) {
        const LibraryData& d = libs[l];
        const std::string& L = names[l];
        const size_t N = d.counts.size() / 12;
        for (size_t i = 0; i < d.counts.size(); ++i) {
            const ContextCounts& c = d.counts[i];
            const auto [r, a] = substitutionBases(i, N);
            tables[0].push_back(row({S, L, r, a, d.contexts[i], cnt(c.proRef), cnt(c.proAlt), cnt(c.conRef),
                                     cnt(c.conAlt), formatRate(c.errorRate), formatQ(c.qscore)}));
            tables[2].push_back(row({S, L, r, a, d.contexts[i], cnt(c.fwdRef), cnt(c.fwdAlt), cnt(c.revRef),
                                     cnt(c.revAlt), formatRate(c.fwdErrorRate), formatRate(c.revErrorRate),
                                     formatRate(c.baitErrorRate), formatQ(c.baitQscore)}));
        }
        for (const ArtifactSummary& s : d.summaries) {
            for (int k = 0; k < 2; ++k) {
                const ArtifactSummary::Half& h = k == 0 ? s.preAdapter : s.baitBias;
                tables[k == 0 ? 1 : 3].push_back(row({S, L, s.ref, s.alt, formatSummaryQ(h.totalQ), h.worstCxt,
                                                      formatSummaryQ(h.worstCxtQ), h.worstPreCxt,
                                                      formatSummaryQ(h.worstPreCxtQ), h.worstPostCxt,
                                                      formatSummaryQ(h.worstPostCxtQ), h.artifactName}));
            }
        }
        if (d.substitutions.size() == 12) {
            // Folds complementary substitutions: in cell order, entries k and 11 - k are
            // complements, such as C>T (5) and G>A (6). A base was counted in both, so folded
            // counts are twice the bases seen, while the rate is unaffected because reference and
            // alternate counts double alike. The copy leaves the library's own counts unchanged.
            std::vector<SubstitutionCount> E = d.substitutions;
            for (size_t k = 0; k < 6; ++k) {
                E[k].refCount += E[11 - k].refCount;
                E[k].altCount += E[11 - k].altCount;
                E[k].finalize();
                tables[4].push_back(
                    row({E[k].ref, E[k].alt, E[k].text, cnt(E[k].refCount), cnt(E[k].altCount), formatRate(E[k].rate)}));
            }
        }
        for (const auto& [key, o] : d.oxog) {
            tables[5].push_back(row({S, L, key, std::to_string(o.totalSites), cnt(o.totalBases), cnt(o.refNonOxoBases),
                                     cnt(o.refOxoBases), cnt(o.refTotalBases), cnt(o.altNonOxoBases),
                                     cnt(o.altOxoBases), formatRate(o.oxidationErrorRate), formatQ(o.oxidationQ),
                                     cnt(o.cRefRefBases), cnt(o.gRefRefBases), cnt(o.cRefAltBases),
                                     cnt(o.gRefAltBases), formatRate(o.cRefOxoErrorRate), formatQ(o.cRefOxoQ),
                                     formatRate(o.gRefOxoErrorRate), formatQ(o.gRefOxoQ)}));
        }
    }
}

void Damagescan::close() {
    if (!options) return;
    // The rates, context labels and summaries don't exist until this has run, so it must precede
    // tableLines.
    for (LibraryData& d : libraries) d.finalize();
    std::vector<std::vector<std::string>> tables;
    tableLines(libraries, libraryNames, sampleAlias, tables);
    for (size_t i = 0; i < 6; ++i) {
        FILE* f = files[i].get();
        if (!f) continue;
        for (const std::string& line : tables[i]) std::fprintf(f, "%s\n", line.c_str());
    }
    // Write errors (a full disk) surface here: every file is flushed and checked before it is
    // published, and a failed one is removed with the ones after it.
    for (size_t i = 0; i < 6; ++i) {
        if (!files[i].get()) continue;
        try {
            checkedCommit(files[i], name, outputs[i]);
        } catch (const std::runtime_error&) {
            // Files committed before the failure stay in place; only the ones not yet reached are
            // given up.
            for (size_t j = i + 1; j < 6; ++j) files[j].abandon();
            throw;
        }
    }
}

namespace {
// Nothing here refers to this object by name; its construction during static initialization is
// what ties the class to its algorithm name.
TemplateAlgoBuilder<Damagescan> gDamagescan("Damagescan", "Metrics");
}  // namespace
