// clipStrErrors: homopolymer runs of the reference window, the run each clip overlaps most, the
// mismatches past it, and the cut.
#include "algo/vcall/orbisect_str.h"

#include <algorithm>
#include <stdexcept>

#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

// A homopolymer stretch in reference positions, half-open: end is the first position after it.
struct Run {
    Locus start, end;
};

}  // namespace

void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, const std::vector<char>& ref,
                   Locus refStart, const Weftcall::VarMap* sites) {
    std::vector<Run> runs;
    const size_t n = ref.size();
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && ref[j] == ref[i]) ++j;
        // Only runs of 10 or more are kept. With refStart 1000, equal bases at indices 20 to 31
        // become the run [1020, 1032).
        if (j - i >= 10) {
            runs.push_back({refStart + (Locus)i, refStart + (Locus)j});
            i = j;
        } else {
            ++i;
        }
    }
    // Without a long run no clip can qualify, so the reads are not looked at.
    if (runs.empty()) return;
    const Locus refEnd = refStart + (Locus)n;
    bool moved = false;
    for (ReadClip& c : clips) {
        Read* r = c.read;
        const bool reverse = (r->flag & BAM_FREVERSE) != 0;
        Locus os = 0, oe = 0;
        bool found = false;
        for (const Run& run : runs) {
            const Locus a = std::max(run.start, c.sloc), b = std::min(run.end, c.eloc);
            if (a >= b) continue;
            // On equal overlaps a forward read keeps the later run, a reverse read the earlier one.
            if (!found || b - a > oe - os || (b - a == oe - os && !reverse)) {
                os = a;
                oe = b;
                found = true;
            }
        }
        if (!found) continue;
        // The window searched for errors lies past the run in sequencing direction. For a forward
        // clip [1000, 1100) and a run [1040, 1052) it is [1052, 1100); for a reverse clip it is
        // [1000, 1040).
        const Locus ws = reverse ? c.sloc : oe, we = reverse ? os : c.eloc;
        if (ws >= we) continue;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        int errors = 0;
        Locus cutPos = 0;
        int32_t cutOff = 0;
        auto check = [&](Locus p, int32_t off) {
            // Soft-clipped bases can be projected outside the window, the reference or the read,
            // so this test must come before any indexing.
            if (p < ws || p >= we || p < refStart || p >= refEnd || off < 0 || off >= r->length) return;
            if (bases[off] == ref[p - refStart] || (int)quals[off] <= minQual) return;
            // Blocks come in reference order: a forward read keeps its first error, a reverse read
            // its last.
            if (errors == 0 || reverse) {
                cutPos = p;
                cutOff = off;
            }
            ++errors;
        };
        Read::AlignIter it;
        r->initAlignIter(it, ws, we, Read::SNP | Read::SOFTCLIP);
        while (r->nextAlignBlock(it)) {
            if (it.type == Read::SNP) {
                // A mismatch block may span several bases; read offset and reference position
                // advance together inside it.
                for (Locus p = it.refBlockStart; p < it.refPos; ++p)
                    check(p, it.readBlockStart + (int32_t)(p - it.refBlockStart));
            } else if (it.type == Read::SOFTCLIP) {
                const int32_t len = it.readPos - it.readBlockStart;
                if (it.readBlockStart == 0) {
                    // Leading soft clip: its bases continue the alignment leftwards from the start.
                    for (int32_t k = len - 1; k >= 0; --k) {
                        const Locus back = (Locus)(len - k);
                        // Stops before the projected position would fall below zero. With the read
                        // starting at 1000 and 5 clipped bases, offset 4 maps to 999 and offset 0
                        // to 995.
                        if (back > r->start) break;
                        check(r->start - back, k);
                    }
                } else {
                    for (int32_t k = 0; k < len; ++k) check(r->end + (Locus)k, it.readBlockStart + k);
                }
            }
        }
        // The zero test matters when minErrors is 0 or less: with no error found there is no cut
        // position to use.
        if (errors < minErrors || errors == 0) continue;
        if (sites) {
            const Locus lo = reverse ? (c.sloc > 0 ? c.sloc - 1 : 0) : (cutPos > 0 ? cutPos - 1 : 0);
            const Locus hi = reverse ? cutPos : c.eloc;
            // The first site at or after lo decides. For a forward cut at 1060 in a clip ending at
            // 1100, a site anywhere from 1059 to 1100 leaves the clip as it is.
            auto k = sites->lower_bound(lo);
            if (k != sites->end() && k->first <= hi) continue;
        }
        if (reverse) {
            c.sloc = cutPos;
            c.soff = cutOff;
            moved = true;
        } else {
            // The clip's end is exclusive, so the first erroneous base itself is cut off.
            c.eloc = cutPos;
            c.eoff = cutOff;
        }
        if (!(c.sloc <= c.eloc && c.soff <= c.eoff)) throw std::logic_error("c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    // Sorting waits until the loop is over, because it would move elements under the iteration.
    if (moved) std::sort(clips.begin(), clips.end(), ReadClip::less);
}
