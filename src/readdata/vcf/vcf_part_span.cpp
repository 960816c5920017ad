/*
 * Checks whether the part files of a sharded run can be merged, from two independent sources. One
 * check reads every record of the parts and compares the first and last locus of neighbours. The
 * other works on header lines alone: it recovers the stretches from the recorded command line and
 * tests that they tile each contig they touch. Coordinates taken from headers are 0-based and
 * half-open, while record positions stay 1-based. Refusals are exceptions that name the part; a
 * whole contig left out between covered ones gets only a warning.
 */
#include "readdata/vcf/vcf_part_span.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_line_record.h"

namespace {

// The POS of a data line: its second column.
int64_t linePos(const std::string& name, const char* file, const char* text) {
    const char* tab = std::strchr(text, '\t');
    char* end = nullptr;
    const long long v = tab ? std::strtoll(tab + 1, &end, 10) : 0;
    // The test for a missing tab must come first, because `end` is set only when strtoll ran. A
    // column without digits leaves `end` at its start, and "12x" leaves it on the x, so both are
    // refused, as is a line that ends right after POS.
    if (!tab || end == tab + 1 || *end != '\t' || v < 1)
        throw std::runtime_error(err_fmt("%s: Corrupted vcf file %s: a record without a position\n", name.c_str(),
                                         file));
    return v;
}

}  // namespace

// Read in order, not through the index: the ranges an index gives depend on the program that
// wrote it (tabix's take the "#FGQB" lines around them in), and a part must merge as it was
// written whatever index it carries.
VcfPartSpan readVcfPartSpan(const std::string& name, const char* file) {
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(file, "r"));
    if (!in) throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(errno)));
    VcfPartSpan span;
    std::vector<char> buf;
    std::vector<std::string> seen;  // the contigs of the records, in the file's order
    long n;
    while ((n = readWholeLine(in.get(), buf)) > 0) {
        // Header lines are recognised anywhere in the file, not just at its top, so "#FGQB" lines
        // between records are seen here and never reach the position parser.
        if (buf[0] == '#') {
            static const char kContig[] = "##contig=<ID=";
            if (std::strncmp(buf.data(), "##GVCFBlock", 11) == 0) span.referenceBlocks = true;
            if (std::strncmp(buf.data(), "#FGQB\t", 6) == 0) span.slice = true;
            if (std::strncmp(buf.data(), kContig, sizeof kContig - 1) != 0) continue;
            const char* id = buf.data() + sizeof kContig - 1;
            // The id ends at the first comma or closing bracket: "##contig=<ID=c1,length=5000>"
            // gives "c1".
            span.contigs.emplace_back(id, std::strcspn(id, ",>\n"));
            continue;
        }
        const size_t len = std::strcspn(buf.data(), "\t\n");
        // Only the previous contig is compared, so memory grows with the changes of contig, not
        // with the records. A contig that comes back later is listed again; the fallback at the
        // end drops such repeats.
        if (seen.empty() || seen.back().compare(0, std::string::npos, buf.data(), len) != 0)
            seen.emplace_back(buf.data(), len);
        // Overwritten by each record, so after the loop it holds the position of the last record
        // in the file, which is not necessarily the largest one.
        span.lastPos = linePos(name, file, buf.data());
        if (span.empty) {
            span.empty = false;
            span.firstContig = seen.back();
            span.firstPos = span.lastPos;
        }
    }
    if (n < 0) throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
    // `seen` has an entry whenever a record was read, so back() is valid under this test.
    if (!span.empty) span.lastContig = seen.back();
    // The header's contig lines give the genome order; without them, the file's order.
    if (span.contigs.empty())
        for (const std::string& c : seen)
            if (std::find(span.contigs.begin(), span.contigs.end(), c) == span.contigs.end()) span.contigs.push_back(c);
    return span;
}

// The parts of a sharded run hold disjoint stretches of the genome and must come in genome order:
// a part given twice, or two parts that overlap, would repeat records, and parts out of order
// would give an unsorted output that no index can serve.
void checkVcfPartOrder(const std::string& name, const std::vector<std::string>& parts) {
    // The contig order is built up over the parts: each part appends the contigs not yet known.
    // Nothing is inserted in between, so a rank once given to a listed contig stays the same for
    // later parts.
    std::vector<std::string> order;
    auto rank = [&](const std::string& contig) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == contig) return (long)i;
        // An unlisted contig ranks after all known ones; the loop below also uses this value as
        // the sign that a contig has to be added.
        return (long)order.size();
    };
    auto locus = [](const std::string& contig, int64_t pos) { return contig + ":" + std::to_string(pos); };
    const std::string* prevPath = nullptr;
    VcfPartSpan prev;
    for (const std::string& p : parts) {
        VcfPartSpan span = readVcfPartSpan(name, p.c_str());
        // An empty part leaves `prev` alone, so the parts on either side of it are compared with
        // each other.
        if (span.empty) continue;
        for (const std::string& c : span.contigs)
            if (rank(c) == (long)order.size()) order.push_back(c);
        if (prevPath) {
            // Loci are compared as (rank, position) pairs, contig first: with the order c1, c2 the
            // locus c1:900 becomes (0, 900) and sorts before c2:10, which is (1, 10).
            const std::pair<long, int64_t> first{rank(span.firstContig), span.firstPos},
                last{rank(span.lastContig), span.lastPos}, prevFirst{rank(prev.firstContig), prev.firstPos},
                prevLast{rank(prev.lastContig), prev.lastPos};
            const std::string where = " (its records run from " + locus(span.firstContig, span.firstPos) + " to " +
                                      locus(span.lastContig, span.lastPos) + ", those of " + *prevPath + " from " +
                                      locus(prev.firstContig, prev.firstPos) + " to " +
                                      locus(prev.lastContig, prev.lastPos) + ")";
            if (first == prevFirst && last == prevLast)
                throw std::invalid_argument(name + ": part file " + p + " repeats part file " + *prevPath + where);
            // This has to be tested before the overlap: a part lying wholly before its predecessor
            // also satisfies first <= prevLast and would be reported as overlapping.
            if (last < prevFirst)
                throw std::invalid_argument(name + ": part file " + p + " comes before part file " + *prevPath +
                                            " in genome order; give the parts in genome order" + where);
            // Equality counts as overlap because both ends are positions of real records. If the
            // previous part ends at c1:900, this one may start at c1:901 but not at c1:900.
            if (first <= prevLast)
                throw std::invalid_argument(name + ": part file " + p + " overlaps part file " + *prevPath + where);
            // A shared contig is accepted for plain VCF parts. As soon as one of the two has
            // reference blocks, both must carry edge lines; the message names the one that lacks
            // them, or the earlier part if both do.
            if (span.firstContig == prev.lastContig && (span.referenceBlocks || prev.referenceBlocks) &&
                !(span.slice && prev.slice))
                throw std::invalid_argument(name + ": part file " + p + " and part file " + *prevPath +
                                            " share contig " + span.firstContig + ", but " +
                                            (prev.slice ? p : *prevPath) +
                                            " is no slice of a sharded run, so the merge cannot tell where its "
                                            "reference blocks begin or end; make the parts with --shard, not "
                                            "--interval" + where);
        }
        // The pointer refers to an element of the caller's vector, not to a copy, so it stays
        // valid in the next round.
        prevPath = &p;
        prev = std::move(span);
    }
}

namespace {

// The value of key="..." in a header line, unescaped (\" and \\ as themselves, \xHH as the byte).
bool quotedValue(const std::string& line, const std::string& key, std::string& out) {
    const size_t at = line.find(key + "=\"");
    if (at == std::string::npos) return false;
    out.clear();
    // Starts behind the key, the equals sign and the opening quote, hence the 2.
    for (size_t i = at + key.size() + 2; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return true;
        if (c != '\\' || i + 1 >= line.size()) {
            out += c;
        } else if (line[i + 1] == 'x' && i + 3 < line.size()) {
            // For \x2C the two digits are turned into one byte, a comma. Adding 3 here and 1 in
            // the loop header passes all four characters.
            out += (char)std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        } else {
            out += line[++i];
        }
    }
    // No closing quote was found. `out` may hold a partial value by now, so callers must go by the
    // return value.
    return false;
}

// The --shard stretches of a driver command line: the values of "--shard X" and "--shard=X"
// among the driver's own arguments (those before the algo's).
void shardLoci(const std::string& commandLine, VcfPartHeader& h) {
    const size_t algo = commandLine.find(" --algo ");
    std::vector<std::string> words;
    for (size_t p = 0, e; p < algo && p != std::string::npos; p = e + 1) {
        // Without " --algo " `algo` is npos and the whole line is searched. Otherwise the cut
        // falls on the space before it, which ends the last driver argument.
        e = std::min(commandLine.find(' ', p), algo);
        if (e > p) words.push_back(commandLine.substr(p, e - p));
        if (e == algo) break;
    }
    ShardList shards;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string value;
        // The option must match in full or up to its equals sign, so a longer option that merely
        // starts with the same letters does not set the flag.
        if (words[i] == "--interval" || words[i].compare(0, 11, "--interval=") == 0) h.intervals = true;
        if (words[i] == "--shard" && i + 1 < words.size())
            value = words[++i];
        else if (words[i].compare(0, 8, "--shard=") == 0)
            value = words[i].substr(8);
        else
            continue;
        // Splits the value at commas: "c1:1-60000,c2" is handled as two loci, the last one being
        // the rest of the string.
        for (size_t a = 0, c;; a = c + 1) {
            c = value.find(',', a);
            std::string one = value.substr(a, c == std::string::npos ? c : c - a);
            // parseLocus is given a writable, NUL-terminated copy, so `value` is untouched while
            // the split goes on.
            std::vector<char> text(one.begin(), one.end());
            text.push_back('\0');
            Interval iv;
            // The driver refused such a run: a command line that reads otherwise says nothing.
            if (!parseLocus(iv, text.data())) return;
            if (*iv.contig) {
                auto entry = shards.try_emplace(iv.contig).first;
                // The stored interval points at the map key's text rather than at iv.contig,
                // because `text` is gone after this pass.
                entry->second.push_back({entry->first.c_str(), iv.start, iv.end});
            }
            if (c == std::string::npos) break;
        }
    }
    // Loci reach `h` only after every argument has parsed; an unreadable one returns earlier and
    // leaves no partial set of stretches.
    shards.normalize();
    for (const auto& [contig, list] : shards)
        for (const Interval& iv : list)
            if (contig != NO_COOR) h.loci[contig].emplace_back(iv.start, iv.end);
}

}  // namespace

void VcfPartHeader::addLine(const std::string& line) {
    static const std::string kContig = "##contig=<ID=", kCommand = "##MorvatelCommandLine.";
    if (line.compare(0, 11, "##GVCFBlock") == 0) {
        gvcf = true;
    } else if (line.compare(0, kContig.size(), kContig) == 0) {
        const size_t end = line.find_first_of(",>", kContig.size());
        const std::string id = line.substr(kContig.size(), end == std::string::npos ? end : end - kContig.size());
        uint32_t length = 0;
        const size_t at = line.find(",length=");
        if (at != std::string::npos) {
            const long long v = std::strtoll(line.c_str() + at + 8, nullptr, 10);
            // A missing, non-positive or too large length stays 0, which the checks treat as
            // unknown.
            if (v > 0 && v < (long long)LOCUS_END) length = (uint32_t)v;
        }
        contigs.emplace_back(id, length);
    } else if (line.compare(0, kCommand.size(), kCommand) == 0) {
        const size_t eq = line.find('=', kCommand.size());
        // Returns before anything is reset, so a malformed line keeps the loci of an earlier
        // caller.
        if (eq == std::string::npos) return;
        // The caller's name is the text between the prefix and the first equals sign.
        callers.push_back(line.substr(kCommand.size(), eq - kCommand.size()));
        std::string commandLine;
        // The loci of the run of the caller named last (the part's own run, after any copied).
        loci.clear();
        intervals = false;
        if (quotedValue(line, "CommandLine", commandLine)) shardLoci(commandLine, *this);
    }
}

uint32_t VcfPartHeader::contigLength(const std::string& contig) const {
    for (const auto& [name, length] : contigs)
        if (name == contig) return length;
    return 0;
}

long VcfPartHeader::contigRank(const std::string& contig) const {
    for (size_t i = 0; i < contigs.size(); ++i)
        if (contigs[i].first == contig) return (long)i;
    return -1;
}

std::vector<std::pair<uint32_t, uint32_t>> VcfPartHeader::stretches(const std::string& contig) const {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    auto it = loci.find(contig);
    if (it == loci.end()) return v;
    const uint32_t length = contigLength(contig);
    for (auto [s, e] : it->second) {
        // `s` and `e` are copies, so `loci` keeps the unclipped values. With length 5000, (0,
        // 9000) becomes (0, 5000), while (6000, 7000) ends before it starts and is dropped. An
        // unknown length clips nothing.
        if (length) e = std::min(e, length);
        if (s < e) v.emplace_back(s, e);
    }
    return v;
}

std::string VcfPartHeader::lociText() const {
    std::string text;
    for (const auto& [contig, list] : loci) {
        (void)list;
        for (auto [s, e] : stretches(contig)) {
            if (!text.empty()) text += ',';
            text += contig;
            // A stretch over the whole contig is written as the bare name. With an unknown length
            // the range is always written, since no stretch ends at 0.
            if (s != 0 || e != contigLength(contig)) {
                text += ':';
                text += std::to_string(s + 1);
                text += '-';
                text += std::to_string(e);
            }
        }
    }
    return text;
}

VcfPartHeader readVcfPartHeader(const std::string& name, const char* file) {
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(file, "r"));
    if (!in) throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(errno)));
    VcfPartHeader h;
    std::vector<char> buf;
    long n;
    // Stops at the first record or edge line too, so a file without a "#CHROM" line is not read to
    // its end.
    while ((n = readWholeLine(in.get(), buf)) > 0 && buf[0] == '#' && std::strncmp(buf.data(), "#FGQB\t", 6) != 0) {
        std::string line(buf.data(), (size_t)n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        h.addLine(line);
        if (line.compare(0, 6, "#CHROM") == 0) break;
    }
    if (n < 0) throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
    return h;
}

namespace {

std::string stretchText(const std::string& contig, uint32_t s, uint32_t e) {
    // Only the start is shifted: the half-open (0, 60000) is the 1-based inclusive range 1-60000.
    return contig + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
}

// Refuses a part that another caller wrote, or of another output mode than the first part.
void checkCallerAndMode(const std::string& name, const std::vector<std::string>& parts,
                        const std::vector<VcfPartHeader>& headers) {
    auto mode = [](const VcfPartHeader& h) { return h.gvcf ? "a gVCF" : "a plain VCF"; };
    for (size_t i = 0; i < parts.size(); ++i) {
        const VcfPartHeader& h = headers[i];
        if (h.callers.empty())
            throw std::invalid_argument(name + ": part file " + parts[i] +
                                        " does not say which caller wrote it (its header has no "
                                        "##MorvatelCommandLine line); merge only the parts of " + name + " runs");
        // One matching caller line among several is enough. The message names the last one, which
        // exists because the empty list was refused above.
        if (std::find(h.callers.begin(), h.callers.end(), name) == h.callers.end())
            throw std::invalid_argument(name + ": part file " + parts[i] + " was written by " + h.callers.back() +
                                        ", not by " + name + "; merge only the parts of " + name + " runs");
        if (h.gvcf != headers[0].gvcf)
            throw std::invalid_argument(name + ": part file " + parts[i] + " is " + mode(h) + ", but part file " +
                                        parts[0] + " is " + mode(headers[0]) +
                                        "; merge only the parts of runs of one output mode");
    }
}

}  // namespace

// The --shard stretches of the parts must tile each contig they touch: a stretch that ends inside
// a contig where no part goes on would leave its records out of the merged file without a word.
void checkVcfPartSet(const std::string& name, const std::vector<std::string>& parts,
                     const std::vector<VcfPartHeader>& headers) {
    // `headers` must run parallel to `parts`, since both are read with the same index.
    checkCallerAndMode(name, parts, headers);
    if (parts.empty()) return;
    struct Piece {
        uint32_t s, e;
        size_t part;
    };
    std::map<long, std::vector<Piece>> byContig;  // by the first part's contig order
    const VcfPartHeader& first = headers[0];
    bool allSliced = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        // A part without stretches takes no part in the tiling, but it turns off the final
        // warning, as its coverage is unknown.
        if (headers[i].loci.empty()) allSliced = false;
        for (const auto& [contig, list] : headers[i].loci) {
            (void)list;
            // Parts may list contigs differently, so the first part's order serves for all and its
            // contigs must include those the others cover.
            const long rank = first.contigRank(contig);
            if (rank < 0)
                throw std::invalid_argument(name + ": part file " + parts[i] + " covers contig " + contig +
                                            ", which part file " + parts[0] + " does not have");
            for (auto [s, e] : headers[i].stretches(contig)) byContig[rank].push_back({s, e, i});
        }
    }
    for (auto& [rank, pieces] : byContig) {
        const std::string& contig = first.contigs[rank].first;
        const uint32_t length = first.contigs[rank].second;
        // Equal starts may come in either order: stretches are never empty, so two of them overlap
        // and are refused below.
        std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.s < b.s; });
        auto missing = [&](uint32_t s, uint32_t e, size_t part) {
            throw std::invalid_argument(name + ": no part covers " + stretchText(contig, s, e) + ", next to part file " +
                                        parts[part] + " (its stretches: " + headers[part].lociText() +
                                        "); give the part of that stretch, or shard whole contigs");
        };
        // The lambda always throws, so the code after a call to it runs only when there was no
        // gap.
        if (pieces.front().s > 0) missing(0, pieces.front().s, pieces.front().part);
        for (size_t k = 1; k < pieces.size(); ++k) {
            const Piece &a = pieces[k - 1], &b = pieces[k];
            // Comparing neighbours is enough, because any overlap ends the check and the ends
            // therefore rise with the starts. Stretches may touch: (0, 60000) followed by (60000,
            // 100000) passes both this test and the gap test.
            if (b.s < a.e)
                throw std::invalid_argument(name + ": part file " + parts[b.part] + " overlaps part file " +
                                            parts[a.part] + " (their stretches " + stretchText(contig, b.s, b.e) +
                                            " and " + stretchText(contig, a.s, a.e) + ")");
            if (a.e < b.s) missing(a.e, b.s, a.part);
        }
        // The last piece has the largest end. With no length in the first part's header, a missing
        // tail cannot be detected and is not tested.
        if (length && pieces.back().e < length) missing(pieces.back().e, length, pieces.back().part);
    }
    // The map can be empty even when every part has loci, if clipping removed them all; begin()
    // and rbegin() below need an entry.
    if (!allSliced || byContig.empty()) return;
    // Whole contigs between the first and the last covered one: a user may shard only some
    // contigs on purpose, so this is only said.
    std::string skipped;
    for (long r = byContig.begin()->first; r < byContig.rbegin()->first; ++r)
        if (!byContig.count(r)) skipped += (skipped.empty() ? "" : ", ") + first.contigs[r].first;
    // Contig ids are cut at their first comma when the header is read, so a comma in this list
    // means more than one contig and selects the plural wording.
    if (!skipped.empty())
        std::fprintf(stderr, "Warning: %s: no part covers contig%s %s, which lie%s between the parts' first and last "
                             "contigs; the merged file has no records of %s\n",
                     name.c_str(), skipped.find(',') == std::string::npos ? "" : "s", skipped.c_str(),
                     skipped.find(',') == std::string::npos ? "s" : "", skipped.find(',') == std::string::npos ? "it" : "them");
}
