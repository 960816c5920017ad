// Duopile's writers: the VCF record and the call-statistics line of a candidate, and one locus of
// the wiggle tracks, each into the shard's parts.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "algo/zadu/duopile.h"
#include "readdata/io/iohandle.h"

namespace {

// The reason names of the set flags in bit order, joined by sep.
std::string reasonList(uint32_t flags, char sep) {
    // Bits at or above kDuopileRejectCount are ignored, and no set bits gives an empty string.
    // With bits 0 and 2 set and sep ',' the result is name 0, a comma, then name 2.
    std::string s;
    for (int i = 0; i < kDuopileRejectCount; ++i) {
        if (!(flags & (1u << i))) continue;
        if (!s.empty()) s += sep;
        s += kDuopileRejectNames[i];
    }
    return s;
}

// The attribute makes the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it on a function definition.
void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so the count is capped at what
    // buf really holds: a 600-character result appends 511. A negative return, an encoding error,
    // appends nothing.
    if (n > 0) s.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

// A ratio in single precision, 0 for a zero denominator.
float ratio(int64_t num, int64_t den) {
    return den == 0 ? 0.0f : static_cast<float>(num) / static_cast<float>(den);
}

}  // namespace

// Builds the whole row in memory and writes it with a single fwrite; a null file skips the work.
// The order of the appends is the column order.
void Duopile::Engine::writeCallStats(FILE* file, int position, LocusCall& call, AlleleStats& st) {
    if (!file) return;
    const Duopile& o = *owner;
    const LocusState& s = call.state;
    std::string line;
    line.reserve(1024);
    char context7[8];
    // For position 100 this takes bases 97 to 99, an 'x' for the site itself, then 101 to 103. The
    // site's own base has a separate column.
    for (int d = -3; d <= 3; ++d) context7[d + 3] = d == 0 ? 'x' : refAt(static_cast<int64_t>(position) + d);
    context7[7] = 0;
    const char* site = "NOVEL";
    // The combined case must be tested first, since either single test would also match a site
    // with both flags.
    if ((s.siteFlags & SITE_DBSNP) && (s.siteFlags & SITE_COSMIC)) site = "DBSNP+COSMIC";
    else if (s.siteFlags & SITE_COSMIC) site = "COSMIC";
    else if (s.siteFlags & SITE_DBSNP) site = "DBSNP";
    int g1 = 0, g2 = 0;
    // g1 and g2 index "ACGT" further down, so both must lie in 0 to 3.
    genotypeAlleles(static_cast<int>(st.normalGenotype), g1, g2);
    // The position is zero-based in memory and printed one-based. The row is spread over several
    // appendf calls, each with its own buffer limit.
    appendf(line, "%s\t%d\t%s\t%c\t%c\t%s\t%s\t%d\t%s\t%s\t", context->shard.contig, position + 1, context7, s.refBase,
            st.altBase, o.settings().tumorSample.c_str(),
            o.settings().normalSample.empty() ? "none" : o.settings().normalSample.c_str(), 0, site,
            (s.siteFlags & SITE_COVERED) ? "COVERED" : "UNCOVERED");
    appendf(line, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%lu\t%lu\t", call.power, call.tumorPower, call.chosenNormalPower,
            call.normalPower, call.dbsnpNormalPower, (unsigned long)call.qualityFilteredTotal,
            (unsigned long)call.mapq0Total);
    appendf(line, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t", st.tumorLod, st.fstarLod, st.forwardLod, st.reverseLod,
            st.tumorFraction, static_cast<double>(o.settings().contaminationFrac), st.contaminationLod);
    appendf(line, "%lu\t%lu\t%lu\t%lu\t%lu\t%d\t%d\t%d\t%d\t%c%c\t", (unsigned long)s.tumorQ20,
            (unsigned long)st.refCount, (unsigned long)st.altCount, (unsigned long)st.refQualSum,
            (unsigned long)st.altQualSum, st.maxRefMapq, st.maxAltMapq, s.readsNearInsertion, s.readsNearDeletion,
            "ACGT"[g1], "ACGT"[g2]);
    appendf(line, "%.6f\t%.6f\t%lu\t%lu\t%lu\t%lu\t%lu\t", st.normalLod, st.normalFraction, (unsigned long)s.normalQ20,
            (unsigned long)st.normalRefCount, (unsigned long)st.normalAltCount, (unsigned long)st.normalRefQualSum,
            (unsigned long)st.normalAltQualSum);
    appendf(line, "%.6f\t%.6f\t(%lu,%lu,%lu,%lu)\t", st.reversePower, st.forwardPower, (unsigned long)st.forwardRef,
            (unsigned long)st.reverseRef, (unsigned long)st.forwardAlt, (unsigned long)st.reverseAlt);
    // A negative median stands for no value. Both columns then become n/a, which keeps the number
    // of columns constant.
    if (st.forwardPosMedian < 0) line += "n/a\tn/a\t";
    else appendf(line, "%.6f\t%.6f\t", st.forwardPosMedian, st.forwardPosMad);
    if (st.reversePosMedian < 0) line += "n/a\tn/a\t";
    else appendf(line, "%.6f\t%.6f\t", st.reversePosMedian, st.reversePosMad);
    appendf(line, "%d\t", s.ponRecord ? observedInNormalsCount(s.ponRecord->INFO()) : 0);
    line += reasonList(st.rejectFlags, ',');
    line += '\t';
    line += st.rejectFlags ? "REJECT" : "KEEP";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file);
}

// The call-statistics line goes out first, so it does not depend on the shard having a VCF writer.
void Duopile::Engine::writeVcfRecord(int position, LocusCall& call, AlleleStats& st) {
    writeCallStats(parts[OUT_CALL_STATS], position, call, st);
    if (!shardWriter || !shardWriter->out) return;
    const Duopile& o = *owner;
    const LocusState& s = call.state;
    const bool accepted = st.rejectFlags == 0;
    // The record is reused between calls, so it must be cleared before ALT, FILTER and the sample
    // fields are added to again.
    record.clear();
    refText[0] = s.refBase;
    altText[0] = st.altBase;
    record.CHROM = context->shard.contig;
    record.pos = position;
    // The interval is half-open and one base long: position 100 gives 100 to 101.
    record.end = position + 1;
    record.REF = Allele{refText, 1, 0};
    record.ALT.push_back(Allele{altText, 1, 0});
    if (s.siteFlags & SITE_DBSNP) {
        record.setInfoFlag("DB", true);
        if (s.dbsnpId) record.ID = s.dbsnpId;
    }
    // One FILTER item holding the reasons in bit order (the record's own set would sort them).
    if (accepted) record.FILTER.insert("PASS");
    else record.FILTER.insert(o.settings().moreInfoInVcf ? reasonList(st.rejectFlags, ';') : std::string("REJECT"));
    if (accepted) {
        record.addInfo("VT", "%s", "SNP");
        record.setInfoFlag("SOMATIC", true);
    }
    const std::string& tumor = o.settings().tumorSample;
    // The genotypes are constants, 0/1 for the tumor and 0/0 for the normal; st.normalGenotype is
    // not consulted here.
    record.addFormat(tumor, "GT", "%s", "0/1");
    record.addFormat(tumor, "AD", "%ld,%ld", (long)st.refCount, (long)st.altCount);
    record.addFormat(tumor, "FA", "%0.3f", st.tumorFraction);
    record.addFormat(tumor, "DP", "%zu", (size_t)st.cleanDepth);
    // The mean is an integer division, so a sum of 95 over 4 reads gives 23. Without alternate
    // reads the field is left out, which also avoids dividing by zero.
    if (st.altCount != 0) record.addFormat(tumor, "BQ", "%zu", (size_t)(st.altQualSum / st.altCount));
    const bool haveNormal = !o.settings().normalSample.empty();
    if (haveNormal) {
        const std::string& normal = o.settings().normalSample;
        record.addFormat(normal, "GT", "%s", "0/0");
        record.addFormat(normal, "AD", "%ld,%ld", (long)st.normalRefCount, (long)st.normalAltCount);
        record.addFormat(normal, "FA", "%0.3f", st.normalFraction);
        record.addFormat(normal, "DP", "%zu", (size_t)s.normalDepth);
        record.addFormat(normal, "BQ", "%s", ".");
    }
    if (accepted) {
        record.addFormat(tumor, "SS", "%d", 2);
        if (haveNormal) record.addFormat(o.settings().normalSample, "SS", "%d", 0);
    }
    if (o.settings().moreInfoInVcf) {
        auto ratios = [&](const std::string& sample, int64_t kept, int64_t qf, int64_t mapq0, int64_t noisy,
                          int64_t depth) {
            // The share of kept reads that did not pass the quality filter: 50 kept and 40 passing
            // gives 0.200. The next ratio is taken over the passing reads, the last over the final
            // depth.
            record.addFormat(sample, "RLOWBQ", "%0.3f", (double)ratio(kept - qf, kept));
            record.addFormat(sample, "RMAPQ0", "%0.3f", (double)ratio(mapq0, qf));
            record.addFormat(sample, "RSC", "%0.3f", (double)ratio(noisy, depth));
        };
        ratios(tumor, s.tumorKept, s.tumorQualityFiltered, s.tumorMapq0, s.tumorNoisy, s.tumorFinalDepth);
        if (haveNormal)
            ratios(o.settings().normalSample, s.normalKept, s.normalQualityFiltered, s.normalMapq0, s.normalNoisy,
                   s.normalFinalDepth);
        record.addInfo("NLOD", "%.2f", st.normalLod);
        record.addInfo("TLOD", "%.2f", st.fstarLod);
        // QUAL = -10 log10 p with p = (a + b) / (1 + a + b), a = 10^-m1, b = 10^-m2, formed in log
        // space: for margins past ~320 the powers are 0 in double and p would give infinity.
        double lp = -st.fstarMargin;
        // Without a normal sample b drops out and p is a / (1 + a). With both margins at 2, lp is
        // log10(0.02), p is 0.02 / 1.02 and QUAL comes to about 17.08.
        if (haveNormal) lp = log10sum(-st.fstarMargin, -st.normalLodMargin);
        record.QUAL = -10.0 * (lp - log10sum(0.0, lp));
        if (!std::isfinite(record.QUAL)) record.QUAL = NAN;
        // When lp is very large, log10sum(0, lp) equals it, and -10 times the zero difference is
        // negative zero. That compares equal to 0, so the assignment drops the sign.
        if (record.QUAL == 0) record.QUAL = 0;  // no "-0.00"
    }
    record.write(shardWriter->out, o.headerSamples);
    shardWriter->cache.add(static_cast<uint32_t>(position), static_cast<uint32_t>(position) + 1);
}

// Value lines carry no position, so a reader counts from the last header. The run state kept
// between calls decides when a new header is needed.
void Duopile::Engine::writeWiggle(const LocusState& s) {
    const Duopile& o = *owner;
    if (firstLocusPending) {
        // The first locus gets no header here, even with verboseWiggle; its position is kept in
        // runFirst instead.
        firstLocusPending = false;
        runFirst = static_cast<int>(s.locus);
    } else if (static_cast<int>(s.locus) != runNext || o.settings().verboseWiggle) {
        // After loci 10 and 11, runNext is 12, so locus 15 starts a new run with start=16. The
        // loop relies on every output from OUT_STDCOV up to OUT_COUNT being a wiggle track.
        for (int i = OUT_STDCOV; i < OUT_COUNT; ++i)
            if (parts[i])
                std::fprintf(parts[i], "fixedStep chrom=%s start=%d step=1\n", context->shard.contig,
                             static_cast<int>(s.locus) + 1);
    }
    if (parts[OUT_STDCOV]) std::fputs((s.siteFlags & SITE_COVERED) ? "1\n" : "0\n", parts[OUT_STDCOV]);
    if (parts[OUT_Q20COV]) std::fputs(s.tumorQ20 >= 20 && s.normalQ20 >= 20 ? "1\n" : "0\n", parts[OUT_Q20COV]);
    if (parts[OUT_POWER]) {
        double power = o.tables().tumorPower.power(static_cast<int>(s.tumorDepth));
        if (!o.settings().normalSample.empty()) {
            // True only for a dbSNP site that is not also in COSMIC; a site with both flags uses
            // the ordinary normal power table.
            const bool germline = (s.siteFlags & (SITE_DBSNP | SITE_COSMIC)) == SITE_DBSNP;
            power *= (germline ? o.tables().dbsnpNormalPower : o.tables().normalPower)
                         .power(static_cast<int>(s.normalDepth));
        }
        std::fprintf(parts[OUT_POWER], "%.6f\n", power);
    }
    if (parts[OUT_TUMOR_DEPTH]) std::fprintf(parts[OUT_TUMOR_DEPTH], "%lu\n", (unsigned long)s.tumorDepth);
    if (parts[OUT_NORMAL_DEPTH]) std::fprintf(parts[OUT_NORMAL_DEPTH], "%lu\n", (unsigned long)s.normalDepth);
    // Updated last, because the gap test above needs the value left by the previous locus.
    runNext = static_cast<int>(s.locus) + 1;
}
