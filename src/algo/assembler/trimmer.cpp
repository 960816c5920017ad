/*
 * Narrows an active region to the stretch around its variant events and cuts the haplotypes to
 * match. trimActiveRegion gathers the given events and those read from the haplotypes, derives the
 * callable, padded and cut spans from them, and hands each overlapping haplotype to cutHaplotype,
 * which walks the CIGAR to find the bases to keep. Cuts that fail, start or end in an indel, or
 * repeat an earlier one are dropped; the rest are sorted and appended to the output. Spans are
 * half-open reference intervals.
 */
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/logger.h"

namespace {

Logger& trimLogger() {
    static Logger l("Trimmer");
    return l;
}

}  // namespace

// Walks the CIGAR with two counters, offset in reference bases and base in haplotype bases, both
// from the haplotype start. Cutting 10M2D10M at 100 to [105,118) gives cs = 5 and ce = 18: 5M is
// kept with startIdx 5, then 2D, then 6M with endIdx 10 + 6 = 16. The result is 5M2D6M with 11
// bases. Throws when either end cannot be placed on the alignment.
std::unique_ptr<Haplotype> cutHaplotype(const Haplotype& h, int s, int e, const char* contig) {
    const int cs = s - h.loc.start, ce = e - h.loc.start;
    int offset = 0, base = 0, startIdx = -1, endIdx = -1;
    Cigar cut;
    if (h.cigar.empty() || ce < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    for (size_t i = 0; i < h.cigar.size(); ++i) {
        const uint32_t op = cigarOp(h.cigar[i]);
        const int n = cigarLen(h.cigar[i]);
        // At the cut end only a soft clip is still taken; an insertion sitting exactly there is
        // left out.
        if (offset == ce && op != OP_S) break;
        if (offset > ce) break;
        switch (op) {
            case OP_M:
            case OP_EQ:
            case OP_X:
            case OP_D: {
                const bool isD = op == OP_D;
                if (offset + n <= cs) {
                    if (!isD) base += n;
                    offset += n;
                    break;
                }
                // head and tail are the parts of this element before and after the cut. A deletion
                // uses up reference but no haplotype bases, so it does not move the base index.
                const int head = std::max(0, cs - offset), tail = std::max(0, offset + n - ce);
                appendCigar(cut, op, n - head - tail);
                if (startIdx < 0 && offset + head == cs) startIdx = base + (isD ? 0 : head);
                if (offset + n - tail == ce) endIdx = base + (isD ? 0 : n - tail);
                if (!isD) base += n;
                offset += n;
                break;
            }
            case OP_I:
                // An insertion exactly at the cut start is kept in the CIGAR, so unless a leading
                // clip precedes it the cut begins with OP_I and trimActiveRegion drops it.
                if (offset >= cs) appendCigar(cut, op, n);
                base += n;
                break;
            case OP_S:
                if (i == 0) {
                    // A leading clip survives only when the cut begins at the haplotype's own
                    // start; otherwise its bases are just skipped.
                    if (offset == cs) {
                        appendCigar(cut, op, n);
                        startIdx = 0;
                    }
                    base += n;
                } else {
                    appendCigar(cut, op, n);
                    endIdx = base + n;
                    base += n;
                    i = h.cigar.size();  // the walk stops
                }
                break;
            default:
                throw std::runtime_error("Unsupported cigar operator in trimCigar");
        }
    }
    if (startIdx < 0 || endIdx < 0 || endIdx < startIdx) throw std::runtime_error("aln_start < 0 || aln_end < 0");
    auto out = std::make_unique<Haplotype>();
    out->takeCopy(h.bases + startIdx, endIdx - startIdx);
    out->isRef = h.isRef;
    out->score = h.score;
    out->loc = {s, e, contig};
    out->cigar = std::move(cut);
    return out;
}

void trimActiveRegion(const TrimmerSettings& settings, const GenomeLoc& region, int maxPadding,
                      const Haplotype& ref, const std::vector<Haplotype*>& haps,
                      const std::vector<Event>& givenEvents, GenomeLoc& trimmedRegion,
                      GenomeLoc& trimmedPaddedRegion, std::vector<std::unique_ptr<Haplotype>>& out,
                      bool useCallableSpan, FILE* debugOut) {
    auto logError = [&](const std::exception& e) {
        if (debugOut) trimLogger().log(kLogError, "%s", e.what());
    };
    std::vector<Event> events = givenEvents;
    for (const Haplotype* h : haps) {
        std::vector<Event> mine;
        try {
            // Events go into a local list first, so a haplotype that throws halfway adds none. It
            // is still offered for cutting later.
            h->getEvents(ref, mine);
        } catch (const std::exception& e) {
            logError(e);
            continue;
        }
        events.insert(events.end(), mine.begin(), mine.end());
    }
    // Returns with both regions and the haplotype list untouched, so the caller must have set them
    // to usable values.
    if (events.empty()) return;
    const int refStart = ref.loc.start, refEnd = ref.loc.end;

    // 3. callable span and padding
    bool any = false, allSnp = true;
    int cStart = 0, cEnd = 0;
    for (const Event& e : events) {
        // Only events overlapping the region shape the callable span: for region [100,200) an
        // event at [200,201) is ignored. If none overlap, the whole region is used.
        if (!(e.loc.start < region.end && e.loc.end > region.start)) continue;
        if (!any) {
            cStart = e.loc.start;
            cEnd = e.loc.end;
            any = true;
        } else {
            cStart = std::min(cStart, e.loc.start);
            cEnd = std::max(cEnd, e.loc.end);
        }
        if (e.type != Event::SNP) allSnp = false;
    }
    if (!any) {
        cStart = region.start;
        cEnd = region.end;
    }
    // One overlapping event that is not a SNP is enough to select the indel padding.
    const int padding = any && !allSnp ? settings.indelPadding : settings.snpPadding;
    // 4. max span
    const int mStart = std::max(refStart, std::max(0, region.start - settings.maxExtension));
    const int mEnd = std::min(refEnd, region.end + settings.maxExtension);
    // 5. clamp to ref
    cStart = std::max(cStart, refStart);
    cEnd = std::min(cEnd, refEnd);
    // 6. extended span
    const int xStart = std::min(cStart, std::max(mStart, std::max(0, cStart - padding)));
    // Padding stops at the maximum span, but the outer max and min keep the extended span from
    // becoming smaller than the callable span.
    const int xEnd = std::max(cEnd, std::min(cEnd + padding, mEnd));
    // 7. trimmed region
    const int bStart = useCallableSpan ? cStart : xStart, bEnd = useCallableSpan ? cEnd : xEnd;
    // The trimmed region does not reach outside the active region; what the extended span covers
    // beyond it is made up by the padding below.
    const int tStart = std::max(region.start, bStart), tEnd = std::min(region.end, bEnd);
    // 8. padding of the result
    int pad = std::max(0, xEnd - tEnd);
    // The larger of the two overhangs is used on both sides. With region [100,200), callable span
    // [195,199), padding 20 and wide enough limits, the extended span is [175,219) and the trimmed
    // region [175,200). The overhangs are 0 and 19, so the padded region is [156,219).
    if (tStart - xStart >= 0 && tStart - xStart > pad) pad = tStart - xStart;
    pad = std::min(pad, maxPadding);
    int pStart = std::max(refStart, std::max(0, tStart - pad));
    int pEnd = std::min(refEnd, tEnd + pad);
    // 9. flank marks
    std::vector<char> marks;
    // Pushes the ends of a span outwards until they no longer lie in a marked stretch, or the
    // reference ends. A deletion at [120,125) marks 119 to 125, so a start of 122 moves to 118 and
    // an end of 122 to 127. The end is exclusive, which is why the base before it is tested too.
    // marks is captured by reference and must be filled before the first call.
    auto moveThroughMarks = [&](int& s, int& e) {
        if (!settings.markIndelFlanks) return;
        auto marked = [&](int p) { return p >= refStart && p < refEnd && marks[static_cast<size_t>(p - refStart)]; };
        if (s > refStart && marked(s))
            while (s > refStart && marked(s)) --s;
        if (e < refEnd)
            while (e < refEnd && (marked(e) || marked(e - 1))) ++e;
    };
    if (settings.markIndelFlanks) {
        marks.assign(static_cast<size_t>(std::max(0, refEnd - refStart)), 0);
        for (const Event& e : events) {
            if (e.type == Event::SNP) continue;
            const int a = std::max(e.loc.start - 1, refStart), b = std::min(e.loc.end + 1, refEnd);
            for (int p = a; p < b; ++p) marks[static_cast<size_t>(p - refStart)] = 1;
        }
        // This may widen the padded region beyond maxPadding, which was applied before.
        moveThroughMarks(pStart, pEnd);
    }
    // 10. haplotype cut span
    int hStart = pStart, hEnd = pEnd;
    // Deleted bases make a haplotype shorter than the span it covers. The span is widened on both
    // sides by the largest total of deleted bases that one haplotype has inside the padded region,
    // so deletions of 5 and 3 bases count as 8. Only the cut uses this; the returned padded region
    // stays as it was.
    if (settings.padForDeletions) {
        int h = 0;
        for (const Haplotype* hp : haps) {
            std::vector<Event> mine;
            try {
                hp->getEvents(ref, mine);
            } catch (const std::exception&) {
                continue;
            }
            int sum = 0;
            for (const Event& e : mine)
                if (e.type == Event::DEL) sum += std::max(0, std::min(e.loc.end, pEnd) - std::max(e.loc.start, pStart));
            h = std::max(h, sum);
        }
        hStart = std::max(refStart, pStart - h);
        hEnd = std::min(refEnd, pEnd + h);
        // The widened ends may have landed beside another indel.
        moveThroughMarks(hStart, hEnd);
    }
    // 11. cutting
    std::set<const Haplotype*, HaplotypeSequenceLess> kept;
    // The set holds plain pointers to haplotypes owned here. Moving a unique_ptr does not move its
    // object, so they stay valid as the vector grows.
    std::vector<std::unique_ptr<Haplotype>> keptOwned;
    for (const Haplotype* hp : haps) {
        if (!(hp->loc.start < hEnd && hp->loc.end > hStart)) continue;
        // A haplotype that covers only part of the cut span is cut to the part it has.
        const int s = std::max(hStart, hp->loc.start), e = std::min(hEnd, hp->loc.end);
        std::unique_ptr<Haplotype> cut;
        try {
            cut = cutHaplotype(*hp, s, e, region.contig);
        } catch (const std::exception& ex) {
            logError(ex);
            continue;
        }
        if (cut->cigar.empty()) continue;
        const uint32_t f = cigarOp(cut->cigar.front()), l = cigarOp(cut->cigar.back());
        // An indel at the edge has no aligned bases on its outer side to anchor it.
        if (f == OP_I || f == OP_D || l == OP_I || l == OP_D) continue;
        // Of cuts that compare equal, the first in input order stays.
        if (kept.count(cut.get())) continue;
        kept.insert(cut.get());
        keptOwned.push_back(std::move(cut));
    }
    // 12. sequence order
    std::sort(keptOwned.begin(), keptOwned.end(), [](const std::unique_ptr<Haplotype>& a, const std::unique_ptr<Haplotype>& b) {
        return HaplotypeSequenceLess()(a.get(), b.get());
    });
    // The caller's list may already hold haplotypes, so the debug output below counts from here.
    const size_t first = out.size();
    for (auto& h : keptOwned) out.push_back(std::move(h));
    // 13.
    trimmedRegion = {tStart, tEnd, region.contig};
    trimmedPaddedRegion = {pStart, pEnd, region.contig};

    if (debugOut && out.size() - first >= 2) {
        const GenomeLoc callable{cStart, cEnd, region.contig}, maxSpan{mStart, mEnd, region.contig},
            extended{xStart, xEnd, region.contig}, cutSpan{hStart, hEnd, region.contig};
        fprintf(debugOut, "after trimm :\n");
        fprintf(debugOut, "callableSpan : %s\n", callable.toString().c_str());
        fprintf(debugOut, "padding      : %d\n", padding);
        fprintf(debugOut, "maxSpan      : %s\n", maxSpan.toString().c_str());
        fprintf(debugOut, "extendedSpan : %s\n", extended.toString().c_str());
        fprintf(debugOut, "active region %s\n", trimmedRegion.toString().c_str());
        fprintf(debugOut, "extened active region %s\n", cutSpan.toString().c_str());
        fprintf(debugOut, "return extened active region %s\n", trimmedPaddedRegion.toString().c_str());
        fprintf(debugOut, "refHaplotype : ");
        // The offset stays within the reference bases because hStart and hEnd were clamped to its
        // span.
        Haplotype refCut(ref.bases + (hStart - refStart), hEnd - hStart);
        refCut.loc = cutSpan;
        refCut.isRef = ref.isRef;
        refCut.cigar = {cigarElem(hEnd - hStart, OP_M)};
        refCut.print(debugOut, ref, false);
        fputc('\n', debugOut);
        for (size_t i = first; i < out.size(); ++i) {
            fprintf(debugOut, "%d : ", static_cast<int>(i - first));
            out[i]->print(debugOut, ref, false);
            fputc('\n', debugOut);
        }
    }
}

// Passes an empty event list, so the events come from the haplotypes alone; if they have none, the
// outputs stay untouched.
void trimActiveRegionNoEvents(const TrimmerSettings& settings, const GenomeLoc& region, int maxPadding,
                              const Haplotype& ref, const std::vector<Haplotype*>& haps,
                              GenomeLoc& trimmedRegion, GenomeLoc& trimmedPaddedRegion,
                              std::vector<std::unique_ptr<Haplotype>>& out, bool useCallableSpan,
                              FILE* debugOut) {
    trimActiveRegion(settings, region, maxPadding, ref, haps, {}, trimmedRegion, trimmedPaddedRegion, out,
                     useCallableSpan, debugOut);
}
