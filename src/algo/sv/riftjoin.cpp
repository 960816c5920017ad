/*
 * Pairs the single breakends of a VCF whose haplotypes match as reverse complements, and writes
 * the VCF again with the paired alleles in mate notation. The engine skips its ranges; the work is
 * done in close(), which must run load, solve and save in that order. load fills the ordered map
 * breakends, solve collects candidate adjacencies and points map entries at the best ones, and
 * save reads the input a second time and looks its alleles up in the map. Adjacencies point to the
 * map's keys and the map points into the adjacency vector, so neither may change between solve and
 * save.
 */
#include "algo/sv/riftjoin.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// The 4-bit nucleotide codes of the BAM format; every other character (lower case too) is 0.
constexpr std::array<uint8_t, 256> makeNucleotideCodes() {
    std::array<uint8_t, 256> t{};
    const char letters[] = "=ACMGRSVTWYHKDBN";
    for (int i = 0; i < 16; ++i) t[(uint8_t)letters[i]] = (uint8_t)i;
    return t;
}
constexpr std::array<uint8_t, 256> kNucleotideCode = makeNucleotideCodes();
// Indexed by the codes of makeNucleotideCodes, so both strings must keep the same order. Code 0
// gives '=', which is therefore what an unknown or lower-case character turns into.
constexpr const char kComplement[] = "=TGKCYWBASRDMHVN";

inline char complement(char c) { return kComplement[kNucleotideCode[(uint8_t)c]]; }

constexpr Locus kWindow = 1000;

// Calls onRecord for every record of the input once: contigs in the index's order, each walked in
// windows of kWindow bases, a record belonging to the window of its position. A contig whose length
// the file does not give (or that holds records past it) is walked on until its last record.
void walkRecords(VCFCache& cache, const std::function<void(const char*)>& onContig,
                 const std::function<void(const VCFCache::Event&)>& onRecord,
                 const std::function<void()>& onContigEnd) {
    const std::vector<Contig> contigs = cache.getContigs();
    std::vector<const VCFCache::Event*> events;
    for (const Contig& c : contigs) {
        onContig(c.name);
        cache.setContig(c.name);
        // LOCUS_END stands for an unknown length. Taking it as 0 skips the first loop and leaves
        // the whole contig to the second, which stops by record count instead of by position.
        const Locus length = c.length == LOCUS_END ? 0 : c.length;
        auto walk = [&](Locus s, Locus e) {
            cache.setRange(s, e);
            events.clear();
            cache.getEvents(s, e, events);
            int64_t n = 0;
            for (const VCFCache::Event* ev : events) {
                if (ev->pos < s) continue;  // handled in an earlier window
                // Leaving the loop here relies on the events being in order of position.
                if (ev->pos >= e) break;
                onRecord(*ev);
                ++n;
            }
            return n;
        };
        Locus s = 0;
        for (; s < length; s += kWindow) walk(s, std::min<Locus>(s + kWindow, length));
        int64_t beyond = cache.countRecordsFrom(c.name, s);
        // Each window takes the records it handed on off the count, so the walk ends with the last
        // record instead of stepping through empty windows up to LOCUS_END. The bound on s keeps s
        // + kWindow from passing that value.
        for (; beyond > 0 && s < LOCUS_END - kWindow; s += kWindow) beyond -= walk(s, s + kWindow);
        cache.setContig(nullptr);
        onContigEnd();
    }
}

// The single-breakend alleles of a record: allele index -> text.
struct AltAllele {
    std::string text;
    bool breakend;
};

// A dot at either end marks a single breakend: "GTC." and ".TCG" qualify, "G" does not. The
// minimum of two characters also keeps the allele.size() - 2 in load from wrapping. An ALT of "."
// means no allele and leaves the list empty.
void splitAlt(const char* alt, std::vector<AltAllele>& out) {
    out.clear();
    if (std::strcmp(alt, ".") == 0) return;
    std::vector<std::string> parts;
    split(alt, ",", parts);
    for (std::string& p : parts) {
        const bool bnd = p.size() >= 2 && (p.front() == '.' || p.back() == '.');
        out.push_back({std::move(p), bnd});
    }
}

// Rebuilds a record from the event's fields, with ALT and INFO supplied by the caller. e.line is
// used as the contig name, and the zero-based position is written one-based.
std::string lineOf(const VCFCache::Event& e, const std::string& alt, const std::string& info) {
    std::string line;
    line.reserve(256);
    line.append(e.line).append("\t");
    line.append(std::to_string(e.pos + 1)).append("\t");
    line.append(e.ID()).append("\t").append(e.REF()).append("\t").append(alt).append("\t");
    line.append(e.QUAL()).append("\t").append(e.FILTER()).append("\t").append(info);
    // A sites-only record stays sites-only: the columns after INFO are written as the input had them.
    const uint32_t infoStop = e.info + (uint32_t)std::strlen(e.INFO());
    if (e.format > infoStop) {
        line.append("\t").append(e.FORMAT());
        const uint32_t formatStop = e.format + (uint32_t)std::strlen(e.FORMAT());
        if (e.sample > formatStop) line.append("\t").append(e.samples());
    }
    line.append("\n");
    return line;
}

// INFO without the items whose key is one of `keys`; "." when nothing is left.
std::string infoWithout(const char* info, const std::vector<const char*>& keys) {
    std::vector<std::string> items;
    split(info, ";", items);
    std::string out;
    for (const std::string& it : items) {
        // Keys are compared whole, so a longer key that merely starts with a listed one stays. A
        // lone "." is dropped so that the placeholder is not joined to real items.
        const std::string key = it.substr(0, it.find('='));
        if (key.empty() || key == ".") continue;
        if (std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) continue;
        if (!out.empty()) out += ';';
        out += it;
    }
    return out.empty() ? "." : out;
}

}  // namespace

// Just these four fields identify a breakend, which lets save look an entry up with a key that has
// no haplotype or support. Contigs compare by name, not by their order in the file.
bool Riftjoin::Breakend::operator<(const Breakend& o) const {
    if (const int c = chrom.compare(o.chrom)) return c < 0;
    if (pos != o.pos) return pos < o.pos;
    if (end != o.end) return end < o.end;
    return altIndex < o.altIndex;
}

// Jumps to the end of the offered range without reading it. Any breakend may pair with one on
// another contig, so nothing can be solved range by range.
void Riftjoin::Engine::step(Locus, Locus to) { wantedStart = to; }

std::unique_ptr<Algo::Result> Riftjoin::Engine::stop() { return std::make_unique<Algo::Result>(); }

Riftjoin::Riftjoin(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    using V = const OptionValue&;
    using R = Riftjoin;
    // Sizes and lengths: a negative value would wrap to a huge one, and a match of no bases would
    // take every breakend for a mate of every other.
    auto count = [](const char* name, int min, void (*apply)(R&, V)) {
        return OptionRow<R>{.name = name, .type = OptionType::INT, .help = nullptr, .apply = apply, .min = min,
                            .statedRange = true};
    };
    static const OptionCollection<Riftjoin> kRows = {
        {.name = "vcf",
         .type = OptionType::TEXT,
         .help = "Input VCF file\n",
         .apply = [](R& a, V v) { a.inputPath = v.text; },
         .shortName = 'v'},
        count("min_support", 0, [](R& a, V v) { a.settings.minSupport = (size_t)v.integer; }),
        count("min_match", 1, [](R& a, V v) { a.settings.minMatch = (size_t)v.integer; }),
        count("max_insertion", 0, [](R& a, V v) { a.settings.maxInsertion = (size_t)v.integer; }),
        count("max_overlap", 0, [](R& a, V v) { a.settings.maxOverlap = (size_t)v.integer; }),
        {"dump_matches", OptionType::FLAG, nullptr, [](R& a, V) { a.settings.dumpMatches = true; }},
    };
    OptionSet options;
    options.take(kRows, *this);
    // Help returns before the arguments are parsed, so a missing output, reference or input is no
    // error in this mode.
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    const int rest = options.parseAll(name, argc, argv);
    if (rest >= argc) throw std::invalid_argument(name + ": missing output file");
    outputPath = argv[rest];  // further arguments are ignored
    if (!ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    // Refused here rather than after the walk, where the reader's message would not name the option.
    if (inputPath.empty()) throw std::invalid_argument(name + ": Missing input VCF (-v, --vcf)");
    declareOutput(outputPath, OutputKind::VCF);
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(outputPath.c_str(), GenomeIndex::Param{}));
    outputs.push_back(index->indexName(outputPath.c_str()));
    declareVcfInput(inputPath);
}

void Riftjoin::open() { Algo::open(); }

std::unique_ptr<Algo::Engine> Riftjoin::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

void Riftjoin::close() {
    load();
    solve();
    save();
}

void Riftjoin::report(JobInfo& info) {
    info["output file size"].push_back(std::to_string(IOHandle::file_size(outputPath.c_str())));
}

// ---- load ----

bool Riftjoin::startsWithTandemRepeat(const std::string& hap, const Settings& s) {
    // Tries each unit length k at the start of hap and counts the units equal to the first. The
    // division leaves out units too long to fit tandemMinCopies times, and needs that setting to
    // be above 0. An empty hap gives no unit to try and returns false.
    const size_t maxPeriod = std::min(s.tandemMaxPeriod, hap.size() / s.tandemMinCopies);
    for (size_t k = 1; k <= maxPeriod; ++k) {
        // A last piece cut short by limit still counts as a copy. With minimums of 3 copies and 10
        // bases, k = 3 gives limit 10 and pieces at 0, 3, 6 and 9, the last one base long; 4
        // copies count as 4 * 3 = 12 bases, which is enough.
        const size_t limit = std::min(hap.size(), std::max(s.tandemMinLength, s.tandemMinCopies * k));
        size_t copies = 0;
        for (size_t at = 0; at < limit; at += k) {
            const size_t n = std::min(k, limit - at);
            if (hap.compare(at, n, hap, 0, n) != 0) break;
            ++copies;
        }
        if (copies >= s.tandemMinCopies && copies * k >= s.tandemMinLength) return true;
    }
    return false;
}

// Returns whether b entered the map. solveChunk's invariant rests on the length test here, since
// its seed is never longer than minMatch. Of two breakends with the same contig, position, end and
// allele index, the first stays and the later one is dropped.
bool Riftjoin::admit(Breakend b) {
    if (startsWithTandemRepeat(b.hap, settings)) return false;
    if (b.hap.size() < settings.minMatch) return false;
    if (b.support < (int)settings.minSupport) return false;
    return breakends.emplace(std::move(b), nullptr).second;
}

// Gathers the single-breakend alleles of a record in found, completes them from INFO and then from
// the sample columns, and only then offers them to admit, whose tests need both the haplotype and
// the total support.
void Riftjoin::load() {
    static TimerStat* timer = getTimer("riftjoin_load");
    ScopedTimer t(timer);
    VCFCache cache(inputPath.c_str());
    VCFHeader header;
    cache.readHeader(&header);
    const int samples = cache.getSampleCount();
    std::vector<AltAllele> alts;
    std::vector<Breakend> found;
    std::vector<std::string> items;
    auto onRecord = [&](const VCFCache::Event& e) {
        splitAlt(e.ALT(), alts);
        found.clear();
        for (size_t i = 0; i < alts.size(); ++i) {
            if (!alts[i].breakend) continue;
            Breakend b;
            b.chrom = e.line;
            b.pos = e.pos;
            b.end = e.end;
            b.allele = alts[i].text;
            b.altIndex = (int)i;
            // Side 0 has its known sequence to the right of the position, side 1 to the left.
            b.side = alts[i].text.front() == '.' ? 0 : 1;
            found.push_back(std::move(b));
        }
        if (found.empty()) return;
        auto byIndex = [&](size_t j) -> Breakend* {
            for (Breakend& b : found)
                if ((size_t)b.altIndex == j) return &b;
            return nullptr;
        };
        for (VCFCache::FieldIterator it(&e, -1); it.index >= 0; it.next()) {
            if (!it.value || it.keyLength != 6 || std::strncmp(it.key, "BNDHAP", 6) != 0) continue;
            items.clear();
            split(std::string(it.value, (size_t)it.valueLength).c_str(), ",", items);
            // BNDHAP holds one item per ALT allele, so j is the allele index itself. A breakend
            // without an item keeps an empty haplotype, which admit turns down for its length when
            // minMatch is at least 1.
            for (size_t j = 0; j < items.size(); ++j) {
                Breakend* b = byIndex(j);
                if (!b) continue;
                std::string seq = items[j];
                const size_t bar = seq.find('|');
                if (bar != std::string::npos) {
                    b->cigar = seq.substr(bar + 1);
                    seq.resize(bar);
                }
                // Strips the dot at one end and the reference base at the other; "GTC." leaves
                // "TC".
                const std::string inserted = b->allele.substr(1, b->allele.size() - 2);
                // Both sides are brought into one orientation: inserted bases first, then the
                // anchored sequence leading away from the junction. For "GTC." with the item
                // "ACG", the reverse complement of "ACGTC" gives "GACGT", where "GA" is the
                // insertion. The matching and mateText depend on this layout.
                b->hap = b->side == 0 ? inserted + seq : reverseComplement(seq + inserted);
            }
        }
        for (int s = 0; s < samples; ++s) {
            for (VCFCache::FieldIterator it(&e, s); it.index >= 0; it.next()) {
                if (it.keyLength != 2 || std::strncmp(it.key, "AD", 2) != 0) continue;
                items.clear();
                split(std::string(it.value, (size_t)it.valueLength).c_str(), ",", items);
                // Item 0 of AD belongs to the reference allele, so item k is ALT allele k - 1. The
                // counts add up over all samples.
                for (size_t k = 1; k < items.size(); ++k) {
                    Breakend* b = byIndex(k - 1);
                    if (!b) continue;
                    // "." and other non-numbers add nothing; a huge count cannot wrap the total.
                    const long v = std::strtol(items[k].c_str(), nullptr, 10);
                    b->support = (int)std::clamp<long long>((long long)b->support + v, INT_MIN, INT_MAX);
                }
            }
        }
        for (Breakend& b : found) admit(std::move(b));
    };
    walkRecords(cache, [](const char*) {}, onRecord, [] {});
}

// ---- solve ----

std::string Riftjoin::reverseComplement(const std::string& text) {
    std::string out(text.size(), '=');
    for (size_t i = 0; i < text.size(); ++i) out[text.size() - 1 - i] = complement(text[i]);
    return out;
}

// Tells how far the reference position moves when n read bases are walked from the junction into
// the anchored sequence. The operation at the junction end is skipped, and the walk runs forward
// for side 0 and backward for side 1, whose result is negative. With "5S3M2D10M", side 0 and n =
// 4: 3M gives 3 and leaves n = 1, 2D makes it 5, and one base of 10M makes it 6. A CIGAR of fewer
// than two operations gives 0.
int Riftjoin::cigarShift(const Breakend& b, int n) {
    const Cigar cigar = parseCigar(b.cigar);
    // Op codes "MIDNSHP=XB": M I S = X take read bases, M D N = X reference bases.
    auto readOp = [](uint32_t op) { return op == 0 || op == 1 || op == 4 || op == 7 || op == 8; };
    auto refOp = [](uint32_t op) { return op == 0 || op == 2 || op == 3 || op == 7 || op == 8; };
    long r = 0;
    auto visit = [&](uint32_t e) {
        const uint32_t op = e & 0xf;
        const long len = (long)(e >> 4);
        if (readOp(op)) {
            // The comparison is strict, so a walk that ends exactly with an operation goes on. In
            // the example above n = 3 uses up 3M, still crosses 2D and returns 5.
            if (n < len) {
                if (refOp(op)) r += n;
                return false;
            }
            n -= (int)len;
        }
        if (refOp(op)) r += len;
        return true;
    };
    if (b.side == 0) {
        for (size_t i = 1; i < cigar.size(); ++i)
            if (!visit(cigar[i])) break;
    } else {
        for (size_t i = cigar.size(); i-- > 1;)
            if (!visit(cigar[i - 1])) break;
    }
    // The lower limit is -INT_MAX because INT_MIN could not be negated for side 1.
    r = std::clamp<long>(r, -INT_MAX, INT_MAX);
    return b.side == 0 ? (int)r : -(int)r;
}

void Riftjoin::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
    // Finds a seed of hap1's reverse complement in each hap2, then checks the whole diagonal the
    // hit lies on. The seed alone proves nothing; it only keeps the full comparison to few places.
    // Tasks run this at the same time, so it reads the shared map and writes only to out.
    static TimerStat* timer = getTimer("riftjoin_solve");
    ScopedTimer t(timer);
    const long seedLen = (long)std::min(settings.minMatch, settings.seedLengthCap);
    const long maxIns = (long)settings.maxInsertion, maxOvl = (long)settings.maxOverlap;
    const long minMatch = (long)settings.minMatch;
    std::vector<long> fail((size_t)seedLen);
    for (auto i1 = first; i1 != last; ++i1) {
        const Breakend& b1 = i1->first;
        const std::string& hap1 = b1.hap;
        if ((long)hap1.size() < seedLen)
            throw std::logic_error(name + ": broken invariant: b1.hap.size() >= seed_len");
        const long len1 = (long)hap1.size(), ins1 = (long)b1.inserted();
        // The seed ends at hap1's junction if the insertion is long enough, else it starts at base
        // 0 and runs extra bases past the junction. With a seed of 16, ins1 = 20 gives seedPos 4
        // and extra 0, and ins1 = 4 gives seedPos 0 and extra 12.
        const long extra = seedLen - std::min(seedLen, ins1);
        const long seedPos = ins1 - std::min(seedLen, ins1);
        const std::string pattern = reverseComplement(hap1.substr((size_t)seedPos, (size_t)seedLen));
        // Knuth-Morris-Pratt failure table of the pattern.
        fail[0] = 0;
        for (long i = 1, k = 0; i < seedLen; ++i) {
            while (k > 0 && pattern[(size_t)i] != pattern[(size_t)k]) k = fail[(size_t)k - 1];
            if (pattern[(size_t)i] == pattern[(size_t)k]) ++k;
            fail[(size_t)i] = k;
        }
        // Starting at i1 itself tries each unordered pair once and includes a breakend with
        // itself. The end is that of the whole map, not of the chunk, so pairs across chunks are
        // found.
        for (auto i2 = i1; i2 != breakends.end(); ++i2) {
            const Breakend& b2 = i2->first;
            const std::string& hap2 = b2.hap;
            const long len2 = (long)hap2.size(), ins2 = (long)b2.inserted();
            // These limits hold the extension between -maxInsertion and maxOverlap, unless a floor
            // at 0 cuts in. With ins2 = 10, maxIns = 4, maxOvl = 6, extra = 3, a seed of 16 and a
            // long hap2, lo is 6, hi is 16, and the text from 3 to 29 allows hits at 3 to 13,
            // which are extensions of -4 to 6.
            const long lo = std::max(0L, ins2 - maxIns);
            const long hi = std::min(ins2 + maxOvl, len2);
            const long from = lo - std::min(lo, extra);
            const long to = std::min(hi - std::min(hi, extra) + seedLen, len2);
            const char* text = hap2.data();
            for (long y = from, k = 0; y < to; ++y) {
                if (k == 0) {
                    // The automaton at its start only waits for the pattern's first base.
                    const void* at = std::memchr(text + y, pattern[0], (size_t)(to - y));
                    if (!at) break;
                    y = (const char*)at - text;
                }
                while (k > 0 && hap2[(size_t)y] != pattern[(size_t)k]) k = fail[(size_t)k - 1];
                if (hap2[(size_t)y] == pattern[(size_t)k]) ++k;
                if (k < seedLen) continue;
                const long hit = y + 1 - seedLen;
                // The automaton is set back before the checks below, so that each continue resumes
                // the scan in a valid state and overlapping hits are still found.
                k = fail[(size_t)k - 1];
                // On this diagonal base i of hap1 faces base d - 1 - i of hap2. With d = 30, len1
                // = 25 and len2 = 40, the haplotypes face each other from 5 to 30 in hap2, an
                // overlap of 25. A single mismatch there rejects the hit.
                const long d = hit + seedLen + seedPos;
                const long y0 = std::max(0L, d - len1);
                const long stop = std::min(len2, d);
                bool agree = true;
                for (long j = y0; j < stop && agree; ++j) agree = hap2[(size_t)j] == complement(hap1[(size_t)(d - 1 - j)]);
                if (!agree) continue;
                const long overlap = std::min(d - y0, len2 - y0);
                if (overlap < minMatch) continue;
                Adjacency a;
                a.overlap = (int)overlap;
                // Above 0, this is the number of bases that both anchored sequences claim; below
                // 0, the number of inserted bases between them that belong to neither; 0 is a
                // clean joint.
                a.extension = (int)(d - ins1 - ins2);
                if (a.extension > 0) {
                    a.shift1 = cigarShift(b1, a.extension);
                    a.shift2 = cigarShift(b2, a.extension);
                }
                // For the test below: a side 1 breakend at 99 and a side 0 breakend at 100 on one
                // contig, without shifts, give p1 = 99 = 100 - 1. These are neighbouring reference
                // bases, so the pair is no rearrangement and is dropped.
                const long p1 = (long)b1.pos + a.shift1, p2 = (long)b2.pos + a.shift2;
                // A pair that only joins the reference back to itself at one point.
                if (b1.chrom == b2.chrom && b1.side != b2.side && a.shift1 + a.shift2 == 0 &&
                    p1 == (long)b2.pos - 1 + 2 * b2.side)
                    continue;
                // A mate position before the contig's first base has no bracket text; the pair
                // stays unsolved.
                if (p1 < 0 || p2 < 0 || p1 >= (long)UINT32_MAX || p2 >= (long)UINT32_MAX) continue;
                a.first = &b1;
                a.second = &b2;
                out.push_back(a);
            }
        }
    }
}

// Chooses pairs greedily: candidates are sorted by falling overlap, and each is accepted only if
// both its breakends are still free. A breakend thus ends up in at most one pair.
void Riftjoin::solve() {
    adjacencies.clear();
    for (auto& [b, adj] : breakends) adj = nullptr;
    thread_coop* pool = context ? context->pool : nullptr;
    const size_t chunk = settings.chunkSize;
    if (pool && chunk != 0 && breakends.size() > chunk) {
        std::vector<std::pair<BreakendMap::const_iterator, BreakendMap::const_iterator>> ranges;
        for (auto it = breakends.cbegin(); it != breakends.cend();) {
            auto from = it;
            for (size_t n = 0; n < chunk && it != breakends.cend(); ++n) ++it;
            ranges.emplace_back(from, it);
        }
        // Each task fills its own part, so no lock is needed. The parts are joined in the order of
        // the ranges, not in the order in which tasks finish.
        std::vector<std::vector<Adjacency>> parts(ranges.size());
        std::vector<std::future<void>> futures;
        futures.reserve(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
            futures.push_back(pool->submit([this, &parts, &ranges, i] {
                solveChunk(parts[i], ranges[i].first, ranges[i].second);
            }));
        pool->wait_all(futures.begin(), futures.end());
        for (auto& p : parts) adjacencies.insert(adjacencies.end(), p.begin(), p.end());
    } else {
        solveChunk(adjacencies, breakends.cbegin(), breakends.cend());
    }
    // Ties of overlap and both breakends (one pair on two diagonals) keep the order of discovery,
    // which is the same with and without chunks.
    std::stable_sort(adjacencies.begin(), adjacencies.end(), [](const Adjacency& a, const Adjacency& b) {
        if (a.overlap != b.overlap) return a.overlap > b.overlap;
        if (a.first != b.first) return *a.first < *b.first;
        if (a.second != b.second) return *a.second < *b.second;
        return false;
    });
    auto slot = [this](const Breakend* b) -> const Adjacency*& { return breakends.find(*b)->second; };
    for (const Adjacency& a : adjacencies) {
        // Printed before the choice is made, so the listing also holds candidates that lose to a
        // longer overlap.
        if (settings.dumpMatches)
            std::fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.extension, a.first->chrom.c_str(),
                         a.first->pos + 1, a.first->side == 0 ? 'L' : 'R', a.first->support, a.second->chrom.c_str(),
                         a.second->pos + 1, a.second->side == 0 ? 'L' : 'R', a.second->support);
        const Adjacency*& s1 = slot(a.first);
        const Adjacency*& s2 = slot(a.second);
        if (s1 || s2) continue;
        // From here on the map points into adjacencies, so the vector must not be sorted or grown
        // again. For a breakend paired with itself both slots are the same one.
        s1 = &a;
        s2 = &a;
    }
}

// Builds the ALT text for self. Only the mate's position is shifted; self stays at its own POS, so
// bases claimed by both sides are not counted twice.
std::string Riftjoin::mateText(const Breakend& self, const Adjacency& adj) {
    const bool selfFirst = adj.first == &self;
    const Breakend& mate = selfFirst ? *adj.second : *adj.first;
    const int mateShift = selfFirst ? adj.shift2 : adj.shift1;
    const long ins = adj.extension;
    const long n = (long)self.inserted();
    std::string seq;
    if (ins >= 0) {
        // Base n of the haplotype is the first one after the insertion, the reference base at POS.
        // With no bases between the two sides, it is all that stands beside the bracket text.
        seq = self.hap.substr(std::min((size_t)n, self.hap.size()), 1);
    } else if (n + ins >= 0) {
        // Takes the -ins bases before the junction and the reference base. For "GTC." with
        // haplotype "GACGT", n = 2 and ins = -2 give "GAC", written as "GTC" for side 1; ins = -1
        // gives "AC" and so "GT".
        seq = self.hap.substr((size_t)(n + ins), (size_t)(1 - ins));
    } else {
        const long from = std::max(0L, (long)mate.inserted() + n + ins);
        seq = reverseComplement(mate.hap.substr(std::min((size_t)from, mate.hap.size()))) +
              self.hap.substr(0, (size_t)(n + 1));
    }
    // The bracket shows where the mate's sequence lies: '[' for one running right from its
    // position, ']' for one running left. A side 1 self with a side 0 mate at zero-based 500 on
    // chr2 reads like "G[chr2:501[".
    const char bracket = mate.side == 0 ? '[' : ']';
    const long position = (long)mate.pos + mateShift + 1;
    std::string text(1, bracket);
    text.append(mate.chrom).append(":").append(std::to_string(position)).append(1, bracket);
    if (self.side == 0) return text.append(seq);
    return reverseComplement(seq).append(text);
}

// ---- save ----

void Riftjoin::save() {
    static TimerStat* timer = getTimer("riftjoin_save");
    ScopedTimer t(timer);
    VCFCache cache(inputPath.c_str());
    VCFHeader header;
    cache.readHeader(&header);
    header.addInfoDef("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfoDef("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    VCFWriter writer(name);
    writer.param.format = "vcf";
    try {
        writer.open(outputPath.c_str());
        if (context && context->pool) writer.setThreadCoop(context->pool);
        writer.index->setContigs(cache.getContigs());
        writer.writeHeader(&header);
        std::vector<AltAllele> alts;
        std::vector<const Adjacency*> solved;
        // Reused for each lookup; just the four fields that operator< compares are filled in.
        Breakend key;
        auto checkWritten = [&] {
            if (writer.out->error())
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(),
                                                 outputPath.c_str(), writer.out->strerror()));
        };
        auto onContig = [&](const char* contig) { writer.beginContig(contig); };
        // A mate text must name a place of the reference: a mate on a contig it lacks, or moved
        // past its contig's end by its alignment, would be a breakend nothing can resolve.
        std::vector<Contig> refContigs;
        std::map<std::string, int> refPositions;
        if (context && context->reference) context->reference->getContigs(refContigs, refPositions);
        auto checkMate = [&](const VCFCache::Event& e, const Breakend& self, const Adjacency& a) {
            if (!context || !context->reference) return;
            const bool selfFirst = a.first == &self;
            const Breakend& mate = selfFirst ? *a.second : *a.first;
            const long position = (long)mate.pos + (selfFirst ? a.shift2 : a.shift1) + 1;
            auto at = refPositions.find(mate.chrom);
            if (at == refPositions.end())
                throw std::runtime_error(err_fmt("%s: the breakend mate of record %s:%ld (ID %s) is at %s:%ld, on a "
                                                 "contig the reference does not have",
                                                 name.c_str(), e.line, (long)e.pos + 1, e.ID(), mate.chrom.c_str(),
                                                 position));
            const uint32_t length = refContigs[(size_t)at->second].length;
            // position is one-based, so a mate on the contig's last base, where both values are
            // equal, is accepted.
            if (position > (long)length)
                throw std::runtime_error(err_fmt("%s: the breakend mate of record %s:%ld (ID %s) is at %s:%ld, past "
                                                 "the end of contig %s (%u bases in the reference)",
                                                 name.c_str(), e.line, (long)e.pos + 1, e.ID(), mate.chrom.c_str(),
                                                 position, mate.chrom.c_str(), length));
        };
        auto onRecord = [&](const VCFCache::Event& e) {
            splitAlt(e.ALT(), alts);
            solved.assign(alts.size(), nullptr);
            bool any = false;
            long low = 0, high = 0;
            std::string alt;
            for (size_t i = 0; i < alts.size(); ++i) {
                if (alts[i].breakend) {
                    key.chrom = e.line;
                    key.pos = e.pos;
                    key.end = e.end;
                    key.altIndex = (int)i;
                    auto it = breakends.find(key);
                    if (it != breakends.end() && it->second) {
                        const Adjacency& a = *it->second;
                        checkMate(e, it->first, a);
                        solved[i] = &a;
                        any = true;
                        alts[i].text = mateText(it->first, a);
                        if (a.extension > 0) {
                            // CIPOS is one pair for the whole record, so it spans 0 and the shifts
                            // of all its solved alleles with shared bases. A single shift of 6
                            // gives "0,6", one of -4 gives "-4,0".
                            const long shift = a.first == &it->first ? a.shift1 : a.shift2;
                            low = std::min(low, shift);
                            high = std::max(high, shift);
                        }
                    }
                }
                if (i) alt += ',';
                alt += alts[i].text;
            }
            std::string line;
            if (!any) {
                // A record without a solved breakend keeps its ALT and INFO text as read,
                // including any BNDOVL or CIPOS.
                line = lineOf(e, e.ALT(), e.INFO());
            } else {
                // Values this run works out replace any the input carried under the same keys.
                const bool cipos = low != 0 || high != 0;
                std::vector<const char*> replaced{"BNDOVL"};
                if (cipos) replaced.push_back("CIPOS");
                std::string info = infoWithout(e.INFO(), replaced);
                if (info == ".") info.clear();
                // Appended piece by piece: GCC 12 misreads operator+ chains on temporaries (-Wrestrict).
                if (cipos) {
                    if (!info.empty()) info += ';';
                    info.append("CIPOS=").append(std::to_string(low)).append(",").append(std::to_string(high));
                }
                info.append(info.empty() ? "BNDOVL" : ";BNDOVL");
                for (size_t i = 0; i < solved.size(); ++i) {
                    info += i ? ',' : '=';
                    // One value per ALT allele, with 0 for an allele that was not paired, so the
                    // count agrees with Number=A in the header.
                    info.append(std::to_string(solved[i] ? solved[i]->overlap : 0));
                }
                line = lineOf(e, alt, info);
            }
            writer.out->write(line.data(), line.size());
            writer.cache.add(e.pos, e.end);
            checkWritten();
        };
        auto onContigEnd = [&] {
            VCFWriter::Result r;
            writer.endContig(&r);
            // A contig without records adds nothing to the index.
            if (r.ci->count > 0) writer.index->addContigIndex(std::move(r.ci));
        };
        walkRecords(cache, onContig, onRecord, onContigEnd);
        writer.close();
    } catch (...) {
        // Any failure on the way, such as a mate outside the reference or a failed write, gives up
        // the output before the exception goes on to the caller.
        writer.abandon();
        throw;
    }
}

TemplateAlgoBuilder<Riftjoin> gRiftjoin("Riftjoin", "Riftjoin");
