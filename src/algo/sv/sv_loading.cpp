/*
 * Reads breakpoint events into packed records, numbers the contigs they lie on, and groups records
 * whose sequences overlap exactly around their breakpoints. Loading checks each event's fields and
 * throws on the first bad one before packing its bases into the pool. Grouping needs the filled
 * map: it slides two sequences against each other and, where the shared bases agree, rewrites both
 * records with the joined sequence. Groups refer to members by contig and index, so the record
 * lists must keep their order afterwards.
 */
#include "algo/sv/sv_loading.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

constexpr Locus kWindow = 1000;

struct LineFields {
    std::string type, ref, alt;
    bool hasType = false, hasRef = false, hasAlt = false, hasRct = false, hasTmapq = false, hasRd = false;
    uint32_t reads = 0, mapqSum = 0, depth = 0;
};

[[noreturn]] void lineError(const std::string& path, const VCFCache::Event& e, const char* what, const char* key) {
    throw std::runtime_error(
        err_fmt("Invalid breakpoint record at %s:%u in file %s: %s %s", e.line, e.pos + 1, path.c_str(), what, key));
}

uint32_t number(const std::string& path, const VCFCache::Event& e, const char* key, const char* value, int length) {
    const std::string text(value, (size_t)length);
    char* stop = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &stop, 10);
    // The whole text must be one number from 0 to 4294967295, so empty text, "12x", "-1" and
    // "4294967296" all throw. errno is cleared beforehand because strtoll sets it only on failure.
    if (text.empty() || *stop != 0 || errno != 0 || v < 0 || v > (long long)UINT32_MAX)
        lineError(path, e, "bad number in", key);
    return (uint32_t)v;
}

LineFields readFields(const std::string& path, const VCFCache::Event& e) {
    LineFields f;
    for (VCFCache::FieldIterator it(&e, -1); it.index >= 0; it.next()) {
        const std::string key(it.key, (size_t)it.keyLength);
        const char* v = it.value ? it.value : "";
        const int n = it.value ? it.valueLength : 0;
        if (key == "type") {
            f.type.assign(v, (size_t)n);
            f.hasType = true;
        } else if (key == "ref") {
            f.ref.assign(v, (size_t)n);
            f.hasRef = true;
        } else if (key == "alt") {
            f.alt.assign(v, (size_t)n);
            f.hasAlt = true;
        } else if (key == "tmapq") {
            f.mapqSum = number(path, e, "tmapq", v, n);
            f.hasTmapq = true;
        } else if (key == "rct") {
            f.reads = number(path, e, "rct", v, n);
            f.hasRct = true;
        } else if (key == "rd") {
            f.depth = number(path, e, "rd", v, n);
            f.hasRd = true;
        }
    }
    // type must also be non-empty because the loader takes its first character as the side; ref
    // and alt may be empty but not absent.
    const std::pair<bool, const char*> needed[] = {{f.hasType && !f.type.empty(), "type"}, {f.hasRef, "ref"},
                                                   {f.hasAlt, "alt"}, {f.hasRct, "rct"}, {f.hasTmapq, "tmapq"},
                                                   {f.hasRd, "rd"}};
    for (const auto& [present, key] : needed)
        if (!present) lineError(path, e, "missing", key);
    // Lengths are 16-bit in the records.
    if (f.ref.size() > 65535 || f.alt.size() > 65535) lineError(path, e, "too long", "ref/alt");
    return f;
}

}  // namespace

unsigned loadBreakpointRecords(const std::string& dataPath, const std::vector<Contig>& contigs, float mapqThreshold,
                               int synMode, SeqWordPool& pool, PointMtMap& records) {
    VCFCache cache(dataPath.c_str());
    unsigned read = 0;
    std::vector<const VCFCache::Event*> events;
    for (const Contig& contig : contigs) {
        GenomeIndex::ContigIndex* ci = cache.getIndex()->getContigIndex(contig.name);
        if (!ci) continue;  // no records on this contig
        cache.getIndex()->releaseContigIndex(ci);
        cache.setContig(contig.name);
        const Locus stop = contig.start + contig.length;
        for (Locus w = contig.start; w < stop; w += kWindow) {
            cache.setRange(w, w + kWindow);
            events.clear();
            cache.getEvents(w, w + kWindow, events);
            for (const VCFCache::Event* e : events) {
                if (e->pos < w) continue;  // taken in the window it starts in
                ++read;
                LineFields f = readFields(dataPath, *e);
                // Keeps a record when its mean, mapqSum over reads, is strictly above the
                // threshold: 90 over 3 gives 30 and fails a threshold of 30. The negated test also
                // drops 0 over 0, which is NaN.
                if (!synMode && !((float)f.mapqSum / (float)f.reads > mapqThreshold)) continue;
                PointMtStruct r;
                r.pos = e->pos + 1;
                r.end = e->end + 1;
                r.side = f.type[0];
                r.reads = f.reads;
                r.mapqSum = f.mapqSum;
                r.depth = f.depth;
                packSequence(r, f.alt, f.ref, pool);
                records[e->line].push_back(r);
            }
            // Another step would pass UINT32_MAX and could wrap w to a low position, so the loop
            // ends here.
            if (w > UINT32_MAX - kWindow) break;
        }
    }
    return read;
}

// Numbers follow the order in which records is walked. A name absent from contigs gets no number,
// and BRNTravTask passes over its records. stageContigs points into contigs, which must stay
// unchanged while it is used.
void buildStageContigs(const std::vector<Contig>& contigs, const PointMtMap& records,
                       std::vector<const Contig*>& stageContigs, ContigIndex& index) {
    stageContigs.clear();
    index.clear();
    for (const auto& [name, list] : records) {
        auto it = std::find_if(contigs.begin(), contigs.end(), [&name = name](const Contig& c) { return name == c.name; });
        if (it == contigs.end()) continue;
        index[name] = (int)stageContigs.size();
        stageContigs.push_back(&*it);
    }
}

namespace {

// The first matching shift of B against A around the facing breakpoints, or false.
bool searchShift(const std::string& A, const std::string& B, unsigned dA, unsigned dB, long& found) {
    const long la = (long)A.size(), lb = (long)B.size();
    // A shift s places B's first base at base s of A. s0 puts both breakpoints on one column, and
    // the loop moves outwards from it: with dA 30 and dB 20 it tries 10, 11, 9, 12, 8.
    const long s0 = (long)dA - (long)dB;
    const unsigned stop = std::max(std::min(dA, (unsigned)(lb - dB - 1)), std::min(dB, (unsigned)(la - dA - 1)));
    auto matches = [&](long s) {
        const bool usable = (s >= 0 && s < std::min(la - (long)dB - 1, (long)dA)) ||
                            (s < 0 && s > -std::min(lb - (long)dA - 1, (long)dB));
        if (!usable) return false;
        const long a0 = std::max(s, 0L), b0 = std::max(-s, 0L);
        const long n = std::min(lb - b0, la - a0);
        if (n < 0) return false;
        return std::memcmp(A.data() + a0, B.data() + b0, (size_t)n) == 0;
    };
    for (unsigned j = 0; j < stop; ++j) {
        if (matches(s0 + j)) {
            found = s0 + j;
            return true;
        }
        if (j > 0 && matches(s0 - (long)j)) {
            found = s0 - (long)j;
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns true when no shift fits, leaving the outputs untouched. Otherwise o1 and o2 are the
// joined sequence cut at A's breakpoint, o3 and o4 the same sequence cut at B's.
bool findSeqOverlap(const std::string& A, const std::string& B, std::string& o1, std::string& o2, std::string& o3,
                    std::string& o4, unsigned dA, unsigned dB) {
    long s = 0;
    if (!searchShift(A, B, dA, dB, s)) return true;
    if (s >= 0) {
        o1 = A.substr(0, dA);
        o3 = A.substr(0, (size_t)(s + dB));
    } else {
        o1 = B.substr(0, (size_t)(dA - s));
        o3 = B.substr(0, dB);
    }
    // The sequence reaching further right supplies both tails. With A of 50 bases, dA 30, B of 60,
    // dB 20 and s 12, A ends at base 38 of B, so o2 is B from 18 and o4 is B from 20. o1 and o3
    // are 30 and 32 bases of A, and both pairs join to 72.
    if ((long)A.size() - s < (long)B.size()) {
        o2 = B.substr((size_t)(dA - s));
        o4 = B.substr(dB);
    } else {
        o2 = A.substr(dA);
        o4 = A.substr((size_t)(s + dB));
    }
    return false;
}

bool matchesAtShift(const CalledBreakpoint& entry, const CalledBreakpoint& candidate) {
    long s = 0;
    return searchShift(entry.bases, candidate.bases, (unsigned)entry.offset, (unsigned)candidate.offset, s);
}

namespace {

void joinGroup(PointMtStruct& r, const std::string& p, const std::string& q, int g, const PointMtRef& ref,
               std::vector<PMUGroup>& groups, SeqWordPool& pool) {
    // p: bases before the breakpoint in read orientation, q: from it on.
    if (r.side == 'L') {
        // packSequence takes the clipped part first; on side L that is the part before the
        // breakpoint, otherwise the part after it.
        packSequence(r, p, q, pool);
    } else {
        packSequence(r, q, p, pool);
    }
    if (r.group != g) {
        groups[(size_t)g].members.push_back(ref);
        r.group = (int16_t)g;
    }
}

}  // namespace

bool groupIfDuplicate(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const PointMtRef& refA,
                      const PointMtRef& refB, SeqWordPool& pool) {
    // Two records that both have a group are left alone, so existing groups are not merged even
    // when the sequences agree.
    if (a.group >= 0 && b.group >= 0) return false;
    const unsigned dA = a.side == 'L' ? a.clipLen : a.refLen;
    const unsigned dB = b.side == 'L' ? b.clipLen : b.refLen;
    const std::string A = readSeq(a), B = readSeq(b);
    std::string o1, o2, o3, o4;
    if (findSeqOverlap(A, B, o1, o2, o3, o4, dA, dB)) {
        const std::string Brc = reverseComplement(B);
        // Turning B round moves its breakpoint to the mirrored offset: 90 bases with dB 20 give
        // 70.
        if (findSeqOverlap(A, Brc, o1, o2, o3, o4, dA, (unsigned)B.size() - dB)) return false;
        const std::string old3 = o3;
        // o3 and o4 are in the turned orientation here, so B's own part before the breakpoint is
        // the reverse complement of o4, and the part after it that of o3.
        o3 = reverseComplement(o4);
        o4 = reverseComplement(old3);
    }
    int g;
    if (a.group >= 0) {
        g = a.group;
    } else if (b.group >= 0) {
        g = b.group;
    } else {
        groups.push_back(PMUGroup{});
        g = (int)groups.size() - 1;
    }
    joinGroup(a, o1, o2, g, refA, groups, pool);
    joinGroup(b, o3, o4, g, refB, groups, pool);
    return true;
}

// Tests each pair of records once. A merge rewrites both records before the next comparison, so
// the outcome depends on the order of the lists.
void deduplicateRecords(PointMtMap& records, std::vector<PMUGroup>& groups, SeqWordPool& pool, bool verbose) {
    for (auto a = records.begin(); a != records.end(); ++a) {
        if (verbose) std::fprintf(stderr, "\rGrouping %s........              ", a->first.c_str());
        for (uint32_t i = 0; i < a->second.size(); ++i) {
            for (auto g = a; g != records.end(); ++g) {
                for (uint32_t j = g == a ? i + 1 : 0; j < g->second.size(); ++j)
                    groupIfDuplicate(a->second[i], g->second[j], groups, {a->first, i}, {g->first, j}, pool);
            }
        }
    }
}
