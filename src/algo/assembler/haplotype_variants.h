// The candidate variants of assembled haplotypes, gathered by event start: the step between
// assembly and genotyping that every caller of assembled regions takes.
//
// Each event of a haplotype against the reference haplotype becomes an entry at its start
// (0-based reference position) with the haplotype's index, a view of the reference haplotype's
// bases at the event and a view of the haplotype's own bases at the event's offset. The views
// point into the haplotypes, which must outlive the map.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "base/base_code.h"
#include "readdata/vcf/vcf_record.h"

// The third word of an ALT whose first base is an anchor (an insertion or deletion): the site's
// padding takes that base from the reference.
inline constexpr int32_t kAnchoredAltMark = INT32_MIN;
// The third word of a breakend ALT: the haplotype's bases stand before, or after, the junction.
inline constexpr int32_t kBreakendBeforeMark = 2;
inline constexpr int32_t kBreakendAfterMark = 3;

// Whether every one of the n bases is an upper-case A, C, G or T.
inline bool isUpperAcgt(const char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (upperBaseCode(p[i]) > 3) return false;
    return true;
}

// How a clipped haplotype end (a SOFTCLIP event) enters the map.
enum class BreakendEntries {
    AS_INDELS,  // like any other event
    APART,      // an allele of its own (kBreakendBeforeMark/AfterMark): nothing widens it, it widens nothing
};

// Adds the events of every haplotype (in order; hapIndex is the position in `haps`) to varMap,
// those that keep(event) accepts and whose REF and ALT lie inside their haplotypes as upper-case
// A/C/G/T. Two events of one haplotype at one start (a substitution and an insertion at its
// anchor) make one entry as wide as both. An ALT's third word is 0 for a SNP, kAnchoredAltMark for
// any other event. keep may read varMap as filled so far. Entry is an aggregate
// {hapIndex, Allele ref, Allele alt}.
template <typename Entry, typename Keep>
void addHaplotypeVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                          std::map<uint32_t, std::vector<Entry>>& varMap, BreakendEntries breakends, Keep keep) {
    std::vector<Event> events;
    for (size_t i = 0; i < haps.size(); ++i) {
        const Haplotype& h = *haps[i];
        events.clear();
        h.getEvents(ref, events);
        int lastStart = -1;
        Entry* last = nullptr;
        for (const Event& e : events) {
            if (!keep(e)) continue;
            const int off = e.loc.start - ref.loc.start;
            const int rlen = e.loc.end - e.loc.start;
            if (off < 0 || off + rlen > ref.len || e.offset < 0 || e.offset + e.length > h.len) continue;
            const char* rt = ref.bases + off;
            const char* at = h.bases + e.offset;
            if (!isUpperAcgt(rt, rlen) || !isUpperAcgt(at, e.length)) continue;
            std::vector<Entry>& list = varMap[(uint32_t)e.loc.start];
            if (breakends == BreakendEntries::APART && e.type == Event::SOFTCLIP) {
                list.push_back(Entry{(int32_t)i, Allele{rt, rlen, 0},
                                     Allele{at, e.length, e.offset == 0 ? kBreakendBeforeMark : kBreakendAfterMark}});
                last = nullptr;
                continue;
            }
            if (last && lastStart == e.loc.start) {
                last->ref.len = std::max(last->ref.len, rlen);
                last->alt.len = std::max(last->alt.len, e.length);
                continue;
            }
            list.push_back(Entry{(int32_t)i, Allele{rt, rlen, 0},
                                 Allele{at, e.length, e.type == Event::SNP ? 0 : kAnchoredAltMark}});
            last = &list.back();
            lastStart = e.loc.start;
        }
    }
}
