/*
 * Loads genomic intervals from strings and from Picard, BED or plain locus files, and reshapes
 * them. A contig name gets a position when first seen, and its intervals are kept in the vector at
 * that position. A file is first scanned to settle its kind, then rewound and handed to the
 * matching loader. The reshaping methods work contig by contig and drop the target map, a sorted
 * copy built again on request. The shard functions at the end parse and merge in the same manner,
 * but into a map of their own.
 */
#include "readdata/reference/interval_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/err_fmt.h"

namespace {

// fgets keeps one byte for the NUL: a line of 1022 characters and its '\n' just fits, and a longer
// one arrives in pieces.
constexpr int kLine = 1024;

// Reads one line into buf (at most kLine - 1 characters). Returns false at the end of the file.
// full tells whether the whole line (up to its '\n' or the end of the file) is in buf.
bool readLine(FILE* f, char* buf, bool& full) {
    if (!std::fgets(buf, kLine, f)) return false;
    size_t n = std::strlen(buf);
    full = (n > 0 && buf[n - 1] == '\n') || std::feof(f);
    return true;
}

// Reads and drops the rest of a line whose first piece did not hold all of it.
void skipRest(FILE* f) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
}

// BED coordinates are plain decimal numbers: a leading zero does not switch to octal, and a field
// with anything after its digits is not a number. Statuses as the number parsers: 0, 22 or 34
// (value clamped to the largest Locus).
int parseCoordinate(const char* text, unsigned* out) {
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // strtoull skips blanks and takes a sign of its own, so "--5" or "+ 5" would pass without this
    // test. An empty field stops here too.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return EINVAL;
    errno = 0;
    char* end;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (*end) return EINVAL;
    // The sign was consumed above, so a negative value is told by the flag: "-0" is accepted as 0
    // while "-5" is out of range. Trailing characters were refused before this, so "5x" is never a
    // range error.
    if (errno == ERANGE || v > LOCUS_END || (negative && v != 0)) {
        *out = LOCUS_END;
        return ERANGE;
    }
    *out = (unsigned)v;
    return 0;
}

// A Picard column: a whole decimal number within [min, max].
bool parseColumn(const char* text, long min, long max, long& out) {
    // strtol turns an empty text into 0 with nothing left over, which would pass as a number
    // wherever min is 0.
    if (!*text) return false;
    errno = 0;
    char* end;
    long v = std::strtol(text, &end, 10);
    if (*end || errno == ERANGE || v < min || v > max) return false;
    out = v;
    return true;
}

// Removes the whole run of line-end characters, so a line ended by "\r\n" gives the same text as
// one ended by '\n'.
void stripNewline(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

// Finds the position of a contig, giving a new name the next free one, so positions run from 0 in
// order of first sight. The vector of intervals is grown to match, which lets callers index it at
// once. key is set to the stored copy of the name, not to the caller's text.
int IntervalList::contigPosition(const char* name, const char** key) {
    auto it = contigIndex.find(name);
    if (it == contigIndex.end()) it = contigIndex.emplace(name, (int)contigIndex.size()).first;
    if ((int)intervals.size() <= it->second) intervals.resize(it->second + 1);
    *key = it->first.c_str();
    return it->second;
}

// The interval must carry the stored key: the loaders pass a name that lies in their line buffer,
// which the next line overwrites.
void IntervalList::append(const char* contig, Locus start, Locus end, uint8_t strand, std::string name) {
    const char* key;
    int pos = contigPosition(contig, &key);
    intervals[pos].push_back({key, start, end, strand, std::move(name)});
}

// Parses comma separated loci on a private copy, since each comma is overwritten with a NUL to end
// its piece. Pieces before a bad one have already been added when this returns false. A piece that
// parses to an empty contig name adds nothing.
bool IntervalList::addString(const char* text) {
    std::string copy(text);
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back('\0');
    char* p = buf.data();
    for (;;) {
        char* comma = std::strchr(p, ',');
        if (comma) *comma = '\0';
        Interval iv;
        if (!parseLocus(iv, p)) {
            std::fprintf(stderr, "Failed to parse interval string %s\n", p);
            return false;
        }
        if (*iv.contig) append(iv.contig, iv.start, iv.end, 0, std::string());
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

bool IntervalList::load(const char* file) {
    path = file;
    // A pipe or device (an endless one like /dev/zero) is no interval file.
    struct stat st;
    // When stat itself fails the test is passed over, and fopen reports the reason.
    if (::stat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Failed to open file %s: not a regular file\n", file);
        return false;
    }
    FILE* f = std::fopen(file, "r");
    if (!f) {
        std::fprintf(stderr, "Failed to open file %s: %s\n", file, std::strerror(errno));
        return false;
    }
    if (!detectIntervalFileKind(f)) {
        std::fclose(f);
        return false;
    }
    // The scan for the kind has read part or all of the file; the loaders need it from the top,
    // both for the header and for correct line numbers.
    std::rewind(f);
    bool ok;
    switch (kind) {
        case PICARD:
            ok = loadPicard(f);
            if (!ok) std::fprintf(stderr, "Failed to load Picard style interval list %s\n", file);
            break;
        case BED:
            ok = loadBed(f);
            if (!ok) std::fprintf(stderr, "Failed to load BED file %s\n", file);
            break;
        default:
            ok = loadLoci(f);
            if (!ok) std::fprintf(stderr, "Failed to load intervals from file %s\n", file);
            break;
    }
    std::fclose(f);
    if (!ok) return false;
    // Counted over the whole list, as a load adds to the intervals already held instead of
    // replacing them.
    size = 0;
    for (const auto& v : intervals) size += v.size();
    return true;
}

// Settles the kind from the first line that decides it. An "@HD" line followed by a tab means
// Picard; other '@' lines and '#' lines are passed over. A "browser" or "track" line, or a line
// with a tab or blank in its first piece, means BED. Lines such as "chr1:100-200" decide nothing,
// so LOCI is the answer only once the end of the file is reached, and an empty file gets it too.
bool IntervalList::detectIntervalFileKind(FILE* f) {
    char buf[kLine];
    int line = 0;
    bool full;
    while (readLine(f, buf, full)) {
        ++line;
        if (!full) skipRest(f);
        if (buf[0] == '#') continue;
        if (buf[0] == '@') {
            if (startsWith(buf, "@HD\t")) {
                kind = PICARD;
                return true;
            }
            continue;
        }
        if (startsWith(buf, "browser") || startsWith(buf, "track") || std::strpbrk(buf, "\t ")) {
            kind = BED;
            return true;
        }
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "Failed to read header at line %d: %s\n", line, std::strerror(errno));
        return false;
    }
    kind = LOCI;
    return true;
}

bool IntervalList::loadLoci(FILE* f) {
    char buf[kLine];
    int line = 0;
    bool full;
    while (readLine(f, buf, full)) {
        ++line;
        if (!full) skipRest(f);
        size_t n = std::strlen(buf);
        if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
        if (buf[0] == '#') continue;
        // The message shows this copy, because parseLocus is handed the buffer itself as writable
        // text.
        char text[kLine];
        std::memcpy(text, buf, sizeof text);
        Interval iv;
        if (!parseLocus(iv, buf)) {
            std::fprintf(stderr, "Failed to parse string %s at line %d\n", text, line);
            return false;
        }
        if (*iv.contig) append(iv.contig, iv.start, iv.end, 0, std::string());
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, std::strerror(errno));
        return false;
    }
    return true;
}

// Reads on after a bad line so that one run reports them all, but returns false in the end. failed
// is never reset, and from the first bad line on nothing more is appended.
bool IntervalList::loadBed(FILE* f) {
    char buf[kLine];
    int line = 0;
    bool failed = false, full;
    std::vector<char*> fields;
    while (readLine(f, buf, full)) {
        ++line;
        if (buf[0] == '#' || startsWith(buf, "browser") || startsWith(buf, "track")) {
            if (!full) skipRest(f);
            continue;
        }
        char copy[kLine];
        // splitFields works on buf itself, so the messages take the line from this copy.
        std::memcpy(copy, buf, sizeof copy);
        stripNewline(copy);
        fields.clear();
        int n = splitFields(buf, fields);
        std::string name = n >= 4 ? fields[3] : "";
        // A name longer than the line buffer continues in the following pieces of the line.
        if (!full) {
            bool extend = n == 4;
            char piece[kLine];
            bool pieceFull = false;
            // Runs to the end of the line even when the name takes no more text; a piece left
            // unread would be taken as the next line.
            while (!pieceFull && readLine(f, piece, pieceFull)) {
                if (!extend) continue;
                std::vector<char*> more;
                if (splitFields(piece, more) == 1)
                    name += more[0];
                else
                    extend = false;
            }
        }
        // A blank line is passed over, but only after the pieces of a long one have been consumed.
        if (n == 0) continue;
        if (n < 3) {
            std::fprintf(stderr, err_str("BED: Invalid line \"%s\" at line %d\n"), copy, line);
            failed = true;
            continue;
        }
        unsigned se[2];
        bool bad = false;
        for (int i = 0; i < 2 && !bad; ++i) {
            // A negative value is refused with its own message. One that is too large, such as
            // 99999999999, comes back clamped to LOCUS_END and is kept, so it reaches as far as a
            // position can.
            int rc = parseCoordinate(fields[1 + i], &se[i]);
            if (rc == ERANGE && fields[1 + i][0] == '-') {
                std::fprintf(stderr, err_str("BED: %s %s is below 0 for line \"%s\" at line %d\n"),
                             i == 0 ? "chromStart" : "chromEnd", fields[1 + i], copy, line);
                bad = true;
            } else if (rc == EINVAL) {
                std::fprintf(stderr, err_str("%s: Invalid %s value %s\n"), "BED", "locus", fields[1 + i]);
                bad = true;
            } else if (rc == ERANGE && se[i] != LOCUS_END) {
                std::fprintf(stderr, err_str("%s: %s val %s is out of range [%s, %s]\n"), "BED", "locus", fields[1 + i], "0", "UINT_MAX");
                bad = true;
            }
        }
        // Equal coordinates pass: the interval is empty and is kept until sortAndMerge drops it.
        if (!bad && se[1] < se[0]) {
            std::fprintf(stderr, err_str("BED: chromStart > chromEnd for line \"%s\" at line %d\n"), copy, line);
            bad = true;
        }
        if (bad) {
            failed = true;
            continue;
        }
        // BED is already 0-based with an exclusive end, so the numbers are stored as they stand.
        // The strand is always 0 here, as no strand column is read.
        if (!failed) append(fields[0], se[0], se[1], 0, std::move(name));
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, std::strerror(errno));
        return false;
    }
    return !failed;
}

// Reads the '@' header first, then the body. Header errors are collected so that all of them are
// printed before the load fails, while the first bad body line ends it. The first body line has to
// be read to see that the header is over, so it is left in buf for the second loop.
bool IntervalList::loadPicard(FILE* f) {
    char buf[kLine];
    int line = 0;
    bool full, headerError = false, inBody = false;
    while (!inBody && readLine(f, buf, full)) {
        ++line;
        if (!full) skipRest(f);
        if (buf[0] == '#') continue;
        if (buf[0] != '@') {
            inBody = true;
            break;
        }
        stripNewline(buf);
        char* tab = std::strchr(buf, '\t');
        if (!tab) continue;
        if (std::string(buf + 1, tab) != "SQ") continue;
        std::map<std::string, std::string> tags;
        char* p = tab + 1;
        for (;;) {
            char* next = std::strchr(p, '\t');
            if (next) *next = '\0';
            // Split at the first colon only, so a value may hold colons itself: "UR:file:x" gives
            // the tag UR with the value "file:x". A tag given twice keeps its last value.
            const char* colon = std::strchr(p, ':');
            if (colon)
                tags[std::string((const char*)p, colon)] = colon + 1;
            else
                tags[p] = "";
            if (!next) break;
            p = next + 1;
        }
        auto sn = tags.find("SN"), ln = tags.find("LN");
        if (sn == tags.end()) {
            std::fprintf(stderr, "Missing SN in @SQ header at line %d\n", line);
            headerError = true;
            continue;
        }
        if (ln == tags.end()) {
            std::fprintf(stderr, "Missing LN in @SQ header at line %d\n", line);
            headerError = true;
            continue;
        }
        uint32_t length = (uint32_t)std::strtol(ln->second.c_str(), nullptr, 10);
        // A repeated @SQ line adds no second contig; it only has to agree in length with the
        // first.
        auto it = contigIndex.find(sn->second);
        if (it == contigIndex.end()) {
            const char* key;
            contigPosition(sn->second.c_str(), &key);
            headerContigs.push_back({key, 0, length});
        } else {
            auto hc = std::find_if(headerContigs.begin(), headerContigs.end(),
                                   [&](const Contig& c) { return sn->second == c.name; });
            if (hc != headerContigs.end() && hc->length != length) {
                std::fprintf(stderr, "Inconsistent LN in @SQ header at line %d\n", line);
                headerError = true;
            }
        }
    }
    if (!inBody && std::ferror(f)) {
        std::fprintf(stderr, "Failed to read header at line %d: %s\n", line, std::strerror(errno));
        return false;
    }
    if (headerError) return false;
    if (intervals.size() < headerContigs.size()) intervals.resize(headerContigs.size());
    // A file with a header and no body is valid and gives no intervals.
    if (!inBody) return true;

    // The first round takes the line left in buf by the header loop, already counted and with its
    // rest skipped; later rounds read their own.
    for (bool first = true; first || readLine(f, buf, full); first = false) {
        if (!first) {
            ++line;
            if (!full) skipRest(f);
        }
        if (buf[0] == '#') continue;
        char* s = buf;
        while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
        char* e = s + std::strlen(s);
        while (e > s && std::isspace(static_cast<unsigned char>(e[-1]))) *--e = '\0';
        std::vector<char*> cols;
        for (char* p = s;;) {
            cols.push_back(p);
            char* tab = std::strchr(p, '\t');
            if (!tab) break;
            *tab = '\0';
            p = tab + 1;
        }
        // A blank line is not passed over: it splits into one empty column and fails here.
        if (cols.size() != 5) {
            std::fprintf(stderr, "5 tab separated columns expected, got %d at line %d\n", (int)cols.size(), line);
            return false;
        }
        // The body cannot introduce a contig; its name must be known by now, normally from an @SQ
        // line.
        auto it = contigIndex.find(cols[0]);
        if (it == contigIndex.end()) {
            std::fprintf(stderr, "Cannot find contig %s at line %d\n", cols[0], line);
            return false;
        }
        // Positions are 1-based inclusive; an end one below the start is an empty interval.
        long start, end;
        if (!parseColumn(cols[1], 1, (long)LOCUS_END, start)) {
            std::fprintf(stderr, "Invalid %s value %s at line %d\n", "start", cols[1], line);
            return false;
        }
        if (!parseColumn(cols[2], 0, (long)LOCUS_END, end)) {
            std::fprintf(stderr, "Invalid %s value %s at line %d\n", "end", cols[2], line);
            return false;
        }
        uint8_t strand;
        if (std::strcmp(cols[3], "-") == 0)
            strand = 1;
        else if (std::strcmp(cols[3], "+") == 0)
            strand = 0;
        else {
            std::fprintf(stderr, "Invalid strand flag %s at line %d\n", cols[3], line);
            return false;
        }
        int pos = it->second;
        // An end past the contig only warns, and the interval is stored unclipped.
        if (pos < (int)headerContigs.size() && end > (long)headerContigs[pos].length)
            std::fprintf(stderr, "Warning: target out of bound at line %d\n", line);
        if ((int)intervals.size() <= pos) intervals.resize(pos + 1);
        // Only the start shifts on the way to 0-based, end-exclusive form: columns 100 and 200
        // become [99, 200), the same 101 bases.
        intervals[pos].push_back({it->first.c_str(), Locus(start - 1), Locus(end), strand, cols[4]});
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "Failed to read file at line %d: %s\n", line, std::strerror(errno));
        return false;
    }
    return true;
}

// Widens intervals by n on both sides, or narrows them when n is negative. pad(10) turns [5, 20)
// into [0, 30), and pad(-10) turns [100, 200) into [110, 190). Neighbours may overlap afterwards,
// as nothing is merged here.
void IntervalList::pad(int n) {
    if (n != 0) {
        for (auto& v : intervals)
            for (auto& iv : v) {
                // An empty interval stays empty; padding would otherwise make bases out of
                // nothing.
                if (iv.start >= iv.end) continue;
                if (n > 0) {
                    Locus m = (Locus)n;
                    // Locus is unsigned, so each limit is tested before the arithmetic;
                    // subtracting first would wrap a small start to a huge one.
                    iv.start = iv.start < m ? 0 : iv.start - m;
                    iv.end = iv.end > LOCUS_END - m ? LOCUS_END : iv.end + m;
                } else {
                    // Negated in 64 bits, because the smallest int has no positive counterpart in
                    // 32. An interval narrowed past its middle ends with its start at or beyond
                    // its end, which the other methods treat as empty.
                    Locus m = (Locus)(-(int64_t)n);
                    iv.start = iv.start > LOCUS_END - m ? LOCUS_END : iv.start + m;
                    iv.end = iv.end < m ? 0 : iv.end - m;
                }
            }
    }
    targets.clear();
}

// Sorts each contig and joins intervals that overlap or touch, dropping empty ones. A joined
// interval keeps the strand of its first member and gathers the names through appendName.
void IntervalList::sortAndMerge() {
    for (auto& v : intervals) {
        std::sort(v.begin(), v.end(), IntervalOrder());
        std::vector<NamedInterval> merged;
        merged.reserve(v.size());
        for (auto& iv : v) {
            if (iv.start >= iv.end) continue;
            // Comparing with the last kept interval alone is enough only because the list was
            // sorted first. Touching counts: [10, 20) and [20, 30) become [10, 30).
            if (!merged.empty() && iv.start <= merged.back().end) {
                merged.back().end = std::max(merged.back().end, iv.end);
                appendName(merged.back().name, iv.name);
            } else {
                merged.push_back(std::move(iv));
            }
        }
        v = std::move(merged);
    }
    targets.clear();
}

// Gives each base of an overlap between neighbours to one of them by cutting at the middle. Just
// adjacent entries are compared, so the list is expected in order.
void IntervalList::splitOverlaps() {
    for (auto& v : intervals)
        for (size_t i = 0; i + 1 < v.size(); ++i)
            // Neighbours out of order may not overlap at all; only a real overlap is cut.
            if (v[i].end > v[i + 1].start && v[i + 1].end > v[i].start) {
                // The middle is rounded up: [10, 20) and [15, 30) meet at (20 + 15 + 1) / 2 = 18
                // and become [10, 18) and [18, 30). The sum is taken in 64 bits, as two positions
                // can exceed 32.
                Locus mid = Locus(((uint64_t)v[i].end + v[i + 1].start + 1) / 2);
                v[i].end = mid;
                v[i + 1].start = mid;
            }
    targets.clear();
}

// Cuts intervals of at least twice binSize into nearly equal pieces and leaves shorter ones whole.
// Pieces keep the strand, and a named interval numbers them name_0, name_1 and so on.
void IntervalList::splitLong(unsigned long binSize) {
    // A bin size of 0 has no pieces to cut; the list stays as it is.
    if (binSize == 0) return;
    for (auto& v : intervals) {
        std::vector<NamedInterval> out;
        for (auto& iv : v) {
            uint64_t length = iv.start < iv.end ? iv.end - iv.start : 0;
            if (length < 2 * (uint64_t)binSize) {
                out.push_back(std::move(iv));
                continue;
            }
            // The length is shared over as many bins as fit. For 350 bases and a bin of 100 that
            // is 350 / 3 = 116, giving [0, 116), [116, 232) and [232, 350).
            uint64_t step = length / (length / binSize);
            uint64_t s = iv.start;
            for (int i = 0;; ++i) {
                // What remains becomes the last piece once it is under two bins, so the rounding
                // remainder goes there and no short tail is left over.
                uint64_t e = iv.end - s < 2 * (uint64_t)binSize ? iv.end : s + step;
                out.push_back({iv.contig, Locus(s), Locus(e), iv.strand,
                               iv.name.empty() ? std::string() : iv.name + "_" + std::to_string(i)});
                if (e == iv.end) break;
                s = e;
            }
        }
        v = std::move(out);
    }
    targets.clear();
}

// Checks the list against contigs, with a strictness that depends on where both come from. Without
// a header, only a reference is checked, and it must hold the contigs the intervals name. With a
// header, a reference must match it exactly, while the contigs of input files may be a part of it.
bool IntervalList::checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const {
    if (headerContigs.empty()) {
        if (fromInputs || contigIndex.empty()) return true;
        bool ok = true;
        for (const auto& [name, pos] : contigIndex) {
            if (name == NO_COOR) continue;
            bool found = std::any_of(contigs.begin(), contigs.end(), [&name = name](const Contig& c) { return name == c.name; });
            if (found) continue;
            // The search goes on after a miss, so the user sees every absent contig at once.
            ok = false;
            if (!path.empty())
                std::fprintf(stderr, err_str("Interval: Contig %s from file %s is not present in reference\n"), name.c_str(), path.c_str());
            else
                std::fprintf(stderr, err_str("Interval: Contig %s is not present in reference\n"), name.c_str());
        }
        return ok;
    }
    // Compared index by index, so the same contigs in another order also fail.
    if (!fromInputs) {
        if (headerContigs.size() != contigs.size()) {
            std::fprintf(stderr, "interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                         (long)headerContigs.size(), (long)contigs.size());
            return false;
        }
        for (size_t i = 0; i < contigs.size(); ++i) {
            if (std::strcmp(headerContigs[i].name, contigs[i].name) != 0) {
                std::fprintf(stderr,
                             "interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                             (int)i, headerContigs[i].name, contigs[i].name);
                return false;
            }
            if (headerContigs[i].length != contigs[i].length) {
                std::fprintf(stderr, "interval list header and ref contigs have different length for contig %s, %d vs %d\n",
                             contigs[i].name, (int)headerContigs[i].length, (int)contigs[i].length);
                return false;
            }
        }
        return true;
    }
    // Inputs may leave contigs out but not reorder them. Against a header A, B, C, the inputs A, C
    // pass; C, A fail because position 0 follows position 2.
    int previous = -1;
    for (const Contig& c : contigs) {
        auto hc = std::find_if(headerContigs.begin(), headerContigs.end(),
                               [&](const Contig& h) { return std::strcmp(h.name, c.name) == 0; });
        if (hc == headerContigs.end()) {
            std::fprintf(stderr, "Contig %s in bam files is not in interval list file header\n", c.name);
            return false;
        }
        int pos = int(hc - headerContigs.begin());
        if (pos < previous) {
            std::fprintf(stderr, "Contig %s in bam files is out of order compared to interval list file header\n", c.name);
            return false;
        }
        previous = pos;
        if (hc->length != c.length) {
            std::fprintf(stderr, "Contig %s in bam file has different size then in the interval list file header\n", c.name);
            return false;
        }
    }
    return true;
}

// Adds the intervals to out by contig name, without their names and strands. contigIndex maps
// names to positions, so it is first turned round into a table from position to name.
void IntervalList::indexContigs(std::map<std::string, std::vector<Interval>>& out) const {
    std::vector<const std::string*> names(contigIndex.size());
    for (const auto& [name, pos] : contigIndex)
        if (pos < (int)names.size()) names[pos] = &name;
    for (size_t pos = 0; pos < intervals.size() && pos < names.size(); ++pos) {
        if (!names[pos]) continue;
        // An entry already in out is kept and added to, and a contig without intervals still gets
        // an empty one. The intervals point at the key in out, so they do not depend on this list
        // staying alive.
        auto entry = out.try_emplace(*names[pos]).first;
        for (const auto& iv : intervals[pos]) entry->second.push_back({entry->first.c_str(), iv.start, iv.end});
    }
}

// Returns the intervals by contig name, each vector sorted, while the list itself keeps its order.
// The map is built once and reused until a reshaping method clears it, so reshaping belongs before
// the reference is handed out.
const std::map<std::string, std::vector<NamedInterval>>& IntervalList::buildTargetMap() {
    if (kind != PICARD && kind != BED) throw std::runtime_error(err_str("Interval list has no target information"));
    // Algos open at the same time on the pool and several may ask for the driver's one list: the
    // first builds the map, the others wait for it instead of reading a half-built map.
    static std::mutex building;
    std::lock_guard<std::mutex> lock(building);
    // A map already filled is returned as it is. With no contigs there is nothing to build, and
    // the empty map is the answer.
    if (!targets.empty() || contigIndex.empty()) return targets;
    for (const auto& [name, pos] : contigIndex) {
        // The entry is made even for a contig that has no intervals, so a lookup by name finds an
        // empty vector.
        auto& v = targets[name];
        if (pos < (int)intervals.size()) v = intervals[pos];
        std::sort(v.begin(), v.end(), IntervalOrder());
    }
    return targets;
}

// Works like addString but cuts the caller's text in place, so text does not survive the call.
// Loci of the same contig collect under one entry, in the order given.
bool parseShardString(char* text, ShardList& shards) {
    char* p = text;
    for (;;) {
        char* comma = std::strchr(p, ',');
        if (comma) *comma = '\0';
        Interval iv;
        if (!parseLocus(iv, p)) {
            std::fprintf(stderr, "Failed to parse interval string %s\n", p);
            return false;
        }
        if (*iv.contig) {
            auto entry = shards.try_emplace(iv.contig).first;
            // The interval takes its contig name from the map key, as iv is gone after this round.
            entry->second.push_back({entry->first.c_str(), iv.start, iv.end});
        }
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

// Sorts and merges the ranges of each contig and returns how many are left in total. The ranges
// [20, 30), [5, 10) and [10, 12) of one contig become [5, 12) and [20, 30) and count as 2.
long ShardList::normalize() {
    long count = 0;
    for (auto it = begin(); it != end();) {
        auto& v = it->second;
        if (v.empty()) {
            // erase returns the next entry, so the loop advances by itself only when nothing was
            // removed.
            it = erase(it);
            continue;
        }
        std::sort(v.begin(), v.end(), IntervalOrder());
        std::vector<Interval> merged;
        for (const Interval& iv : v) {
            if (iv.start >= iv.end) continue;
            if (!merged.empty() && iv.start <= merged.back().end)
                merged.back().end = std::max(merged.back().end, iv.end);
            else
                merged.push_back(iv);
        }
        v = std::move(merged);
        count += (long)v.size();
        ++it;
    }
    return count;
}
