/*
 * Gives waiting calls and unused breakpoint records a second chance: their sequences go out as one
 * FASTQ, an external aligner places them, and the SAM lines shift the calls or fill the hits
 * before everything goes to the VCF writer. The index inside a read name is the only link from a
 * SAM line back to its call or record, so the lists must keep their order and size between writing
 * and reading. Lines of two-sequence calls are paired through state kept from line to line, which
 * needs the aligner to report reads in FASTQ order.
 */
#include "algo/sv/sv_realign.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "algo/sv/sv_loading.h"
#include "algo/sv/sv_pairing.h"
#include "algo/sv/sv_realign_aligner.h"
#include "algo/sv/sv_vcf_text.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"

CollectedRecords collectLeftOverRecords(PointMtMap& records, const std::vector<PMUGroup>& groups,
                                        const std::vector<CalledBreakpoint>& called) {
    CollectedRecords out;
    for (auto& [contig, list] : records) {
        for (PointMtStruct& r : list) {
            if (!isLive(r, groups)) continue;
            const std::string bases = readSeq(r);
            // d is where the break lies within the bases. Reverse complementing moves it to size -
            // d: a break after 30 of 100 bases lies after 70 in the other orientation.
            const int d = r.side == 'L' ? r.clipLen : r.refLen;
            const CalledBreakpoint asRead{bases, d}, reversed{reverseComplement(bases), (int)bases.size() - d};
            const bool seen = std::any_of(called.begin(), called.end(), [&](const CalledBreakpoint& e) {
                return matchesAtShift(e, asRead) || matchesAtShift(e, reversed);
            });
            // The result points into records, so the map's lists must not change while the
            // collected pointers are in use.
            if (!seen) out[contig].push_back(&r);
        }
    }
    return out;
}

bool writeFastqEntry(FILE* out, const std::string& path, const std::string& name, const std::string& bases) {
    if (bases.empty()) return false;
    // Repeating the bases as qualities keeps the two lines equally long. The fixed four lines per
    // entry are what fastqReadNames counts on.
    if (std::fprintf(out, "@%s\n%s\n+\n%s\n", name.c_str(), bases.c_str(), bases.c_str()) < 0)
        throw std::runtime_error(err_fmt("Failed to write file %s: %s", path.c_str(), std::strerror(errno)));
    return true;
}

namespace {

std::string readName(const char* tag, const std::string& part, size_t index) {
    return std::string(tag) + "_" + part + "_" + std::to_string(index);
}

}  // namespace

unsigned writeRecordFastq(const std::vector<PointMtStruct*>& list, const std::string& contig,
                          const std::vector<PMUGroup>& groups, const PointMtMap& records,
                          std::vector<RealignHit>& hits, FILE* out, const std::string& path,
                          const LeftOverThresholds& t) {
    // One slot per record, including those skipped below, so that k in the read name addresses
    // both list and hits.
    hits.assign(list.size(), RealignHit{});
    unsigned written = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        const PointMtStruct& r = *list[k];
        if (!isLive(r, groups)) continue;
        const double mq = meanMapq(r);
        const unsigned reads = countGroupReads(groups, records, {&r});
        const unsigned clip = r.clipLen;
        // Besides a mean MAPQ of at least 5, a record needs one of two pairs of clip length and
        // reads. With minMutLen 10, minReadSupport 5, initMinMutLen 30 and initMinReadSupport 2, a
        // clip of 25 needs 5 reads, while a clip of 31 passes with 2. Lengths must exceed their
        // limit; read counts may equal it.
        if (!(mq >= 5 && ((clip > t.minMutLen && reads >= t.minReadSupport) ||
                          (reads >= t.initMinReadSupport && clip > t.initMinMutLen))))
            continue;
        if (!writeFastqEntry(out, path, readName("RS", contig, k), clipSeq(r))) continue;
        hits[k].meanMapq = mq;
        hits[k].reads = (int)reads;
        ++written;
    }
    return written;
}

unsigned writeRealignFastq(const SynCallLists& lists, const CollectedRecords& collected,
                           const std::vector<PMUGroup>& groups, const PointMtMap& records, RealignHits& hits,
                           FILE* out, const std::string& path, const LeftOverThresholds& t) {
    unsigned n = 0;
    auto single = [&](const char* tag, const std::vector<SVCallRecord>& list) {
        // The bool result adds 1 or 0 to the count. An entry without bases still uses up its
        // index, so i stays the place in the list.
        for (size_t i = 0; i < list.size(); ++i) n += writeFastqEntry(out, path, readName(tag, list[i].contig, i), list[i].seqA);
    };
    auto paired = [&](const char* tag, const std::vector<SVCallRecord>& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            // L goes directly before R of the same call: the read-back drops a second sequence
            // whose first sequence was not the latest one seen.
            n += writeFastqEntry(out, path, readName(tag, "L", i), list[i].seqA);
            n += writeFastqEntry(out, path, readName(tag, "R", i), list[i].seqB);
        }
    };
    single("IS", lists.IS);
    paired("ID", lists.ID);
    single("DS", lists.DS);
    paired("DD", lists.DD);
    for (const auto& [contig, list] : collected)
        n += writeRecordFastq(list, contig, groups, records, hits[contig], out, path, t);
    return n;
}

namespace {

// FS and FD are known tags without a reader: the switch in ReadBack::line() ignores them silently,
// whereas UNKNOWN prints a message.
enum class Tag { RS, DS, IS, DD, ID, FS, FD, UNKNOWN };

Tag tagOf(const std::string& text) {
    static const std::pair<const char*, Tag> tags[] = {{"RS", Tag::RS}, {"DS", Tag::DS}, {"IS", Tag::IS},
                                                       {"DD", Tag::DD}, {"ID", Tag::ID}, {"FS", Tag::FS},
                                                       {"FD", Tag::FD}};
    for (const auto& [name, tag] : tags)
        if (text == name) return tag;
    return Tag::UNKNOWN;
}

// The first-sequence hit of an ID call with the lowest tumour/normal ratio so far.
struct CoverageHit {
    std::vector<float> coverage;
    // Stays kNoHit until an alignment beats the coverage the slot started with.
    long pos = RealignHit::kNoHit;
};

// Per read-back state; [1] forward strand, [0] reverse.
struct ReadBackState {
    // Keyed by the contig the sequence aligned to, not the call's own. DD and ID calls share this
    // map, and each clears it at the first sequence of a new index, so their lines must not
    // interleave.
    std::map<std::string, std::array<std::vector<long>, 2>> strandHits;
    std::map<std::string, std::array<CoverageHit, 2>> coverageHits;
    float bestSum = 0;
    // SIZE_MAX equals no index parseIndex can return, so a second sequence that arrives before any
    // first one is ignored.
    size_t lastDD = SIZE_MAX, lastID = SIZE_MAX;
};

// Line reader that keeps the path and line number for error messages; fastqReadNames uses it for
// the FASTQ as well. It owns the stream and the getline buffer, hence no copies.
class SamReader {
public:
    explicit SamReader(const std::string& path) : path(path), file(std::fopen(path.c_str(), "re")) {
        if (!file)
            throw std::runtime_error(
                err_fmt("Failed to open the aligner output %s: %s", path.c_str(), std::strerror(errno)));
    }
    ~SamReader() {
        std::free(buffer);
        std::fclose(file);
    }
    SamReader(const SamReader&) = delete;
    SamReader& operator=(const SamReader&) = delete;

    // The next line without its line end; false at the end of the file.
    bool next() {
        // getline returns -1 both at the end of the file and on an error. ferror tells them apart,
        // and clearing errno first keeps an older error out of the message.
        errno = 0;
        const ssize_t n = ::getline(&buffer, &capacity, file);
        if (n < 0) {
            if (std::ferror(file))
                throw std::runtime_error(err_fmt("Failed to read file %s: %s", path.c_str(), std::strerror(errno)));
            return false;
        }
        ++number;
        line.assign(buffer, (size_t)n);
        // Has to be taken before the loop strips the line end. A successful getline returns at
        // least one character, so back() is valid here.
        ended = line.back() == '\n';
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return true;
    }
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(
            err_fmt("Wrong line from the aligner output %s, line %lu (%s): %s", path.c_str(), number, what,
                    line.substr(0, 200).c_str()));
    }

    std::string path;
    std::string line;
    unsigned long number = 0;
    bool ended = true;  // the last line read had its line end

private:
    FILE* file;
    char* buffer = nullptr;
    size_t capacity = 0;
};

// Empty fields are kept so that column numbers stay fixed: "a", tab, tab, "b" gives three fields,
// and an empty line gives one empty field.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// A decimal number of the whole text; false for anything else.
bool parseNumber(const std::string& text, long& value) {
    // strtol would read empty text as 0 with end at the terminator, which the test below would
    // accept.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// A SAM number of the whole text within [lo, hi].
bool parseField(const std::string& text, long lo, long hi, long& value) {
    // The digit test comes first because strtol by itself accepts leading blanks and a sign; "-1"
    // and " 7" fail here.
    return !text.empty() && std::all_of(text.begin(), text.end(), ::isdigit) && parseNumber(text, value) &&
           value >= lo && value <= hi;
}

// The read letters and reference bases a CIGAR covers; false when it is not "*" or a list of
// length-operation pairs.
bool cigarLengths(const std::string& cigar, uint64_t& readLength, uint64_t& refLength) {
    // For example, "10S90M5D" covers 10 + 90 = 100 read letters and 90 + 5 = 95 reference bases. A
    // "*" leaves both at 0.
    readLength = refLength = 0;
    if (cigar == "*") return true;
    if (cigar.empty()) return false;
    uint64_t n = 0;
    bool digits = false;
    for (const char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (uint64_t)(c - '0');
            // Testing after each digit bounds n before the next multiplication, so a long run of
            // digits cannot wrap around.
            if (n > 0xfffffff) return false;  // a BAM CIGAR length has 28 bits
            digits = true;
            continue;
        }
        // Refuses an operation without a length, as in "M10" or "5MM"; the final return refuses a
        // length without an operation, as in "10M5".
        if (!digits) return false;
        // strchr also finds the terminating zero of its string, so a NUL character needs its own
        // test.
        if (c == '\0' || !std::strchr("MIDNSHP=X", c)) return false;
        if (std::strchr("MIS=X", c)) readLength += n;
        if (std::strchr("MDN=X", c)) refLength += n;
        n = 0;
        digits = false;
    }
    return !digits;
}

// Checks the shape only; call() and leftOver() compare the index with the size of the list it
// belongs to.
bool parseIndex(const std::string& text, size_t& value) {
    long v = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit) || !parseNumber(text, v)) return false;
    value = (size_t)v;
    return true;
}

// Applies SAM lines one at a time to the lists and hits it refers to. line() validates a record,
// decodes its read name and hands it to the handler of its tag; finish() then checks that no read
// is missing. The referenced objects must outlive it.
class ReadBack {
public:
    // A pileup object that is not paired is dropped here, so below a non-null pileups also means
    // that coverage ratios can be used.
    ReadBack(SamReader& sam, const CollectedRecords& collected, CoveragePileups* pileups, RealignHits& hits,
             SynCallLists& lists, int maxSVSize, const AlignerAnswerChecks* checks)
        : sam(sam), collected(collected), pileups(pileups && pileups->paired() ? pileups : nullptr), hits(hits),
          lists(lists), maxSVSize(maxSVSize), checks(checks) {}

    void line() {
        // Refused even when the line looks complete, since a cut could have shortened its last
        // field unnoticed.
        if (!sam.ended) sam.fail("the output ends inside this line");
        if (sam.line.empty() || sam.line[0] == '@') return;
        const std::vector<std::string> f = splitTabs(sam.line);
        if (f.size() < 11) sam.fail("fewer than 11 columns");
        long flag = 0, pos = 0, mapq = 0;
        if (!parseField(f[1], 0, 0xffff, flag) || !parseField(f[3], 0, 0x7fffffff, pos))
            sam.fail("FLAG or POS is not a number");
        if (!parseField(f[4], 0, 255, mapq)) sam.fail("MAPQ is not a number from 0 to 255");
        checkLengths(f);
        // Comes before the unmapped test because an unmapped record still answers for its read.
        // The contig check comes after it, as it applies to mapped records.
        if (checks) answered(f[0], flag);
        if (flag & BAM_FUNMAP) return;
        if (checks) withinContig(f[2], pos, f[5]);
        const std::string& qname = f[0];
        // "RS_chr1_random_12" gives tag RS, part "chr1_random" and index 12. If the first and last
        // '_' coincide, one of the three pieces is absent.
        const size_t first = qname.find('_'), last = qname.rfind('_');
        if (first == std::string::npos || first == last) sam.fail("read name of another shape");
        const std::string tagText = qname.substr(0, first), part = qname.substr(first + 1, last - first - 1);
        size_t idx = 0;
        if (!parseIndex(qname.substr(last + 1), idx)) sam.fail("read name of another shape");
        const Tag tag = tagOf(tagText);
        if (tag == Tag::UNKNOWN) {
            std::cerr << "Unrecognized SV prefix: " << tagText << "\n";
            return;
        }
        const std::string& rname = f[2];
        const bool forward = !(flag & BAM_FREVERSE);
        // A single-sequence call moves only along its own contig on the forward strand; part holds
        // that contig's name. Other placements are ignored rather than treated as errors.
        if ((tag == Tag::DS || tag == Tag::IS) && (!forward || rname != part)) return;
        const bool firstOfTwo = (tag == Tag::DD || tag == Tag::ID) && firstSequence(part);
        switch (tag) {
            case Tag::RS: return leftOver(part, idx, rname, pos, (int)mapq);
            case Tag::DS: return delDupSingle(call(lists.DS, idx), pos);
            case Tag::IS: return inversionSingle(call(lists.IS, idx), pos);
            case Tag::DD: return delDupPair(call(lists.DD, idx), idx, firstOfTwo, pos, forward, rname);
            case Tag::ID: return inversionPair(call(lists.ID, idx), idx, firstOfTwo, pos, forward, rname);
            default: return;
        }
    }

    // Every read sent must have come back; called at the end of the output.
    void finish() const {
        if (!checks) return;
        for (const std::string& name : checks->sent)
            if (!seen.count(name))
                throw std::runtime_error(err_fmt("The aligner output %s has no record of read %s (%lu of %lu reads "
                                                 "sent came back): the output is cut short or incomplete",
                                                 sam.path.c_str(), name.c_str(), (unsigned long)seen.size(),
                                                 (unsigned long)checks->sent.size()));
    }

private:
    // The CIGAR is well formed, and it, SEQ and QUAL agree on the read's length.
    void checkLengths(const std::vector<std::string>& f) const {
        uint64_t readLength = 0, refLength = 0;
        if (!cigarLengths(f[5], readLength, refLength)) sam.fail("malformed CIGAR");
        const std::string &seq = f[9], &qual = f[10];
        // A "*" column has no length to compare, as when a secondary record omits its sequence.
        if (seq != "*" && f[5] != "*" && readLength != seq.size()) sam.fail("CIGAR and SEQ lengths differ");
        if (seq != "*" && qual != "*" && qual.size() != seq.size()) sam.fail("SEQ and QUAL lengths differ");
    }
    void answered(const std::string& name, long flag) {
        if (!checks->sent.count(name)) sam.fail("a read that was not sent");
        // Secondary and supplementary records must carry a name that was sent, but do not count as
        // the read's answer.
        if (!(flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) seen.insert(name);
    }
    void withinContig(const std::string& rname, long pos, const std::string& cigar) const {
        auto c = checks->contigLengths.find(rname);
        if (c == checks->contigLengths.end()) sam.fail("a contig the reference does not have");
        uint64_t readLength = 0, refLength = 0;
        cigarLengths(cigar, readLength, refLength);
        // POS is 1-based, so the last base covered is pos + refLength - 1: 50 bases from 951 just
        // fit a contig of 1000, 51 do not. A "*" CIGAR is taken as one base. The test for pos < 1
        // comes first so that the cast never sees a negative value.
        if (pos < 1 || (uint64_t)pos + std::max<uint64_t>(refLength, 1) - 1 > c->second)
            sam.fail("a position outside its contig");
    }

    SVCallRecord& call(std::vector<SVCallRecord>& list, size_t idx) {
        if (idx >= list.size()) sam.fail("index outside its list");
        return list[idx];
    }
    bool firstSequence(const std::string& part) {
        if (part != "L" && part != "R") sam.fail("read name of another shape");
        return part == "L";
    }
    std::vector<float> coverageNear(long q, const std::string& contig) {
        // The window reaches 50 bases to either side and stops at 0: q = 30 gives 0 to 80.
        return pileups->coverage((uint32_t)std::max(q - 50, 0L), (uint32_t)std::max(q + 50, 0L), contig);
    }

    void leftOver(const std::string& contig, size_t idx, const std::string& rname, long P, int mapq) {
        auto c = collected.find(contig);
        if (c == collected.end() || idx >= c->second.size()) sam.fail("no such left-over record");
        const long K = c->second[idx]->pos;
        std::vector<RealignHit>& list = hits[contig];
        if (list.size() <= idx) list.resize(idx + 1);
        RealignHit& h = list[idx];
        // The first hit is taken wherever it lies. Later ones must be on the record's own contig
        // and either replace a hit elsewhere or lie nearer to K. For a chr1 record at 1000, the
        // hits chr2:500, chr1:5000, chr1:1200 and chr1:1300 end with chr1:1200. A tie keeps the
        // earlier hit.
        const bool replace = h.pos == RealignHit::kNoHit ||
                             (rname == contig && (h.contig != contig || std::labs(P - K) < std::labs((long)h.pos - K)));
        if (!replace) return;
        h.contig = rname;
        h.pos = (uint32_t)P;
        h.mapq = mapq;
    }

    static void delDupSingle(SVCallRecord& c, long P) {
        // posB can only come closer to posA: with 1000 and 1500, a hit at 1300 moves posB there,
        // and a later one at 1400 is then too far.
        if (std::labs(P - (long)c.posA) < std::labs((long)c.posB - (long)c.posA)) c.posB = (uint32_t)P;
    }

    void inversionSingle(SVCallRecord& c, long P) {
        // q is the break's position on the contig: the alignment start plus the break's offset in
        // the sequence. v is its distance from posB in the direction of orient, so with posB 1000
        // and orient -1, q = 800 gives 200, while q = 1100 gives -100 and is refused.
        const long q = P + c.offsetA;
        const long v = (q - (long)c.posB) * c.orient;
        if (v < 0 || v > maxSVSize) return;
        if (pileups) {
            std::vector<float> cov = coverageNear(q, c.contig);
            const float r = coverageRatio(cov);
            // Each accepted hit lowers ratioA, so over several alignments the lowest ratio wins
            // and ties keep the earlier one.
            if (r < c.ratioA) {
                c.ratioA = r;
                c.posA = (uint32_t)q;
                (c.orient == -1 ? c.coverageA : c.coverageB) = std::move(cov);
            }
        } else if (v < (long)c.offsetA + (long)c.posA - (long)c.posB) {
            c.posA = (uint32_t)q;
        }
    }

    void delDupPair(SVCallRecord& c, size_t idx, bool first, long P, bool forward, const std::string& rname) {
        if (first) {
            // Several alignments of one first sequence accumulate; a new index starts a new call
            // and drops the hits of the previous one.
            if (idx != state.lastDD) state.strandHits.clear();
            // The junction lies at the end of the first sequence: 100 bases placed at 5000 give
            // 5100 on the forward strand. On the reverse strand that end is at the alignment
            // start, P. The second sequence below is the mirror image, with its junction at its
            // own start.
            state.strandHits[rname][forward].push_back(forward ? P + (long)c.seqA.size() : P);
            state.lastDD = idx;
            return;
        }
        // A second sequence pairs only with its own call's first-sequence hits.
        if (idx != state.lastDD) return;
        pairRealignedEnds(c, forward ? P : P + (long)c.seqB.size(), forward, rname);
    }

    void inversionPair(SVCallRecord& c, size_t idx, bool first, long P, bool forward, const std::string& rname) {
        const long o = first ? c.offsetA : c.offsetB;
        const long n = (long)(first ? c.seqA : c.seqB).size();
        // The offset counts from the other end on the reverse strand: with P = 1000, n = 100 and o
        // = 30, q is 1030 forward and 1070 reverse.
        const long q = forward ? P + o : P + n - o;
        const std::vector<float> cov = pileups ? coverageNear(q, rname) : std::vector<float>();
        if (first) {
            if (idx != state.lastID) {
                state.coverageHits.clear();
                state.strandHits.clear();
                // Starting from the call's own ratios means a realigned pair must beat the present
                // position, not just the other pairs.
                state.bestSum = c.ratioA + c.ratioB;
            }
            state.lastID = idx;
            if (!pileups) {
                state.strandHits[rname][forward].push_back(q);
                return;
            }
            auto it = state.coverageHits.find(rname);
            if (it == state.coverageHits.end()) {
                // Both strands start from the call's own coverage, so a hit is stored only when
                // its ratio is lower than that of coverageA.
                CoverageHit start{c.coverageA, RealignHit::kNoHit};
                it = state.coverageHits.emplace(rname, std::array<CoverageHit, 2>{start, start}).first;
            }
            CoverageHit& e = it->second[forward];
            if (coverageRatio(cov) < coverageRatio(e.coverage)) e = {cov, q};
            return;
        }
        if (idx != state.lastID) return;
        if (pileups) {
            pairInversionEnds(c, cov, q, forward, rname);
        } else {
            pairRealignedEnds(c, q, forward, rname);
        }
    }

    void pairRealignedEnds(SVCallRecord& c, long p, bool forward, const std::string& rname) {
        auto it = state.strandHits.find(rname);
        if (it == state.strandHits.end()) return;
        // Starting from the current span lets a pair replace the ends only when it is shorter. As
        // posA and posB are updated, this also holds across several alignments of the second
        // sequence.
        long best = std::labs((long)c.posB - (long)c.posA);
        for (long f : it->second[forward]) {
            // On the reverse strand the two sequences appear in swapped order, so the second one's
            // position becomes posA.
            const long a = forward ? f : p, b = forward ? p : f;
            if (pileups) {
                const float r = coverageRatio(pileups->coverage((uint32_t)std::max(std::min(a, b), 0L),
                                                                (uint32_t)std::max(std::max(a, b), 0L), rname));
                // Coverage has to agree with the order of the ends: a before b is dropped when the
                // ratio between them is above 1, b before a when it is below 1.
                if ((a < b && r > 1) || (b < a && r < 1)) continue;
            }
            const long d = std::labs(f - p);
            if (d < best) {
                c.posA = (uint32_t)a;
                c.posB = (uint32_t)b;
                c.contig = rname;
                best = d;
            }
        }
    }

    void pairInversionEnds(SVCallRecord& c, const std::vector<float>& cov, long p, bool forward,
                           const std::string& rname) {
        const float r = coverageRatio(cov);
        // ratioB is not updated in this method, so each second-sequence hit is measured against
        // the call's original value; bestSum is what ranks the pairs.
        if (r >= c.ratioB) return;
        auto it = state.coverageHits.find(rname);
        if (it == state.coverageHits.end()) return;
        const CoverageHit& e = it->second[forward];
        // Needs a stored first-sequence hit on the same contig and strand, before p on the forward
        // strand and after it on the reverse. A reverse pair therefore leaves posA greater than
        // posB.
        if (e.pos == RealignHit::kNoHit || !(forward ? e.pos < p : p < e.pos)) return;
        const float s = coverageRatio(e.coverage) + r;
        // With ratios 0.8 and 0.7 the sum to beat is 1.5: a pair of 0.5 and 0.6 is taken at 1.1,
        // and a later one at 1.2 is refused.
        if (state.bestSum <= s) return;
        state.bestSum = s;
        c.posA = (uint32_t)e.pos;
        c.posB = (uint32_t)p;
        c.orient = forward ? 1 : 0;
        c.contig = rname;
        c.coverageA = e.coverage;
        c.coverageB = cov;
    }

    SamReader& sam;
    const CollectedRecords& collected;
    CoveragePileups* pileups;  // only when there are two
    RealignHits& hits;
    SynCallLists& lists;
    int maxSVSize;
    const AlignerAnswerChecks* checks;
    std::set<std::string> seen;  // the reads with a primary record
    ReadBackState state;
};

}  // namespace

std::set<std::string> fastqReadNames(const std::string& path) {
    SamReader fastq(path);
    std::set<std::string> names;
    while (fastq.next()) {
        // Name lines are found by position (1, 5, 9 and so on), not by their first character.
        if (fastq.number % 4 != 1) continue;
        if (fastq.line.empty() || fastq.line[0] != '@') fastq.fail("not a FASTQ name line");
        names.insert(fastq.line.substr(1));
    }
    return names;
}

// Lists and hits change in place as lines are read, so an exception leaves them partly updated and
// they should not be written afterwards.
void readAlignerOutput(const std::string& samPath, const CollectedRecords& collected, CoveragePileups* pileups,
                       RealignHits& hits, SynCallLists& lists, int maxSVSize, const AlignerAnswerChecks* checks) {
    SamReader sam(samPath);
    ReadBack readBack(sam, collected, pileups, hits, lists, maxSVSize, checks);
    while (sam.next()) readBack.line();
    readBack.finish();
}

namespace {

// A new file of the run's temporary directory, removed when this goes out of scope (and, should
// the process end first, by the run's clean-up).
class RealignFile {
public:
    RealignFile(const std::string& stem, const char* suffix) : path(createUniqueFile(stem + "_", suffix)) {}
    ~RealignFile() {
        // Still open only when an exception came before close(); the stream is closed before its
        // file is removed.
        if (file) std::fclose(file);
        TempFiles::remove(path);
    }
    RealignFile(const RealignFile&) = delete;
    RealignFile& operator=(const RealignFile&) = delete;

    FILE* openForWriting() {
        file = fopenCreatedFile(path);
        if (!file) throw std::runtime_error(err_fmt("Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
        return file;
    }
    void close() {
        checkedClose(file, "", path, CloseText::NoLineEnd);
    }

    std::string path;
    FILE* file = nullptr;
};

}  // namespace

void realignLeftOvers(SynCallContext& ctx, const RealignSettings& settings) {
    static TimerStat* timer = getTimer("Realign");
    ScopedTimer scoped(timer);
    if (settings.verbose) std::cerr << "\rRealigning...   \r";
    CollectedRecords collected = collectLeftOverRecords(*ctx.records, *ctx.groups, ctx.called);
    RealignHits hits;
    // Gives each collected contig an entry in hits even if no FASTQ entry is written for it.
    for (const auto& [contig, list] : collected) hits[contig];
    RealignFile fastq(settings.stem, ".fq");
    FILE* out = fastq.openForWriting();
    const unsigned entries =
        writeRealignFastq(ctx.lists, collected, *ctx.groups, *ctx.records, hits, out, fastq.path, settings.thresholds);
    // Closing flushes the buffered entries, which both fastqReadNames and the aligner read back
    // through the path.
    fastq.close();
    // Without entries the aligner has nothing to place: the calls stay where they are.
    if (entries > 0) {
        // The names come from the finished file rather than from the lists, so entries skipped for
        // lack of bases or support are not expected back.
        AlignerAnswerChecks checks{fastqReadNames(fastq.path), settings.contigLengths};
        RealignFile sam(settings.stem, ".sam");
        runAligner(settings.alignerArgs, settings.referencePath, fastq.path, sam.path, settings.verbose);
        // An aligner that exits 0 with a wrong answer would otherwise drop or misplace calls
        // without a word.
        try {
            readAlignerOutput(sam.path, collected, ctx.pileups, hits, ctx.lists, ctx.maxSVSize, &checks);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(err_fmt("The aligner %s gave output that cannot be used: %s",
                                             alignerCommandText(settings.alignerArgs, settings.referencePath).c_str(),
                                             e.what()));
        }
    }
    SvVcfWriter& w = *ctx.writer;
    // Reached with or without an aligner run, so calls that found no new place still go to the
    // writers. Must follow the read-back, which settles positions and contigs.
    writeInversionCalls(ctx.lists.IS, w, "INV", ctx.callCounter, ctx.minSVSize, ctx.maxSVSize);
    writeInversionCalls(ctx.lists.ID, w, "INV", ctx.callCounter, ctx.minSVSize, ctx.maxSVSize);
    writeDelDupCalls(ctx.lists.DS, w, ctx.callCounter, ctx.minSVSize, ctx.maxSVSize);
    writeDelDupCalls(ctx.lists.DD, w, ctx.callCounter, ctx.minSVSize, ctx.maxSVSize);
    writeCalledRecords(collected, hits, w, ctx.callCounter, *ctx.groups, ctx.called, settings.fusions,
                       (uint32_t)ctx.minSVSize, (uint32_t)ctx.maxSVSize);
}

RealignSettings makeRealignSettings(const ZaduSVAlgoParam& p, const char* alignerCommand, const char* referencePath,
                                    const char* mapPath, const std::string& tempdir, const std::string& output,
                                    bool verbose, bool fusions, const std::vector<Contig>& contigs) {
    RealignSettings s;
    for (const Contig& c : contigs) s.contigLengths[c.name] = c.length;
    // A null pointer becomes an empty string first, since a std::string must not be built from
    // null.
    s.alignerArgs = splitAlignerCommand(alignerCommand ? alignerCommand : "");
    s.referencePath = referencePath ? referencePath : "";
    if (mapPath && *mapPath) {
        s.stem = mapPath;
    } else {
        const size_t slash = output.rfind('/');
        const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
        // With tempdir "/tmp" and output "out/a.vcf" the stem is "/tmp/a.vcf_map"; without a
        // tempdir it is "out/a.vcf_map", beside the output.
        s.stem = (tempdir.empty() ? output : tempdir + "/" + base) + "_map";
    }
    s.verbose = verbose;
    s.fusions = fusions;
    // Filled by position in the field order of LeftOverThresholds; the four share one type, so a
    // swapped pair would compile without a word.
    s.thresholds = {(unsigned)p.MinMutLen, (unsigned)p.MinReadSupport, (unsigned)p.InitMinMutLen,
                    (unsigned)p.InitMinReadSupport};
    return s;
}
