/*
 * Loads a tab-separated transcript table into memory and answers which transcripts or genes have
 * an exon overlapping a range. Loading checks each data row, keeps only coding transcripts and
 * links each to its gene and contig; the gene lookup runs the transcript lookup and maps its hits
 * to genes. The table owns the transcripts, and lookups return plain pointers, so results are
 * valid only as long as the table lives.
 */
#include "readdata/reference/ref_gene.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/numbers.h"

namespace {

// A whole decimal 32-bit integer; false for anything else ("12x", "", a value past 32 bits).
bool wholeInt(const std::string& s, int* out) {
    long long v = 0;
    if (!readWholeInt(s.c_str(), INT32_MIN, INT32_MAX, &v)) return false;
    *out = (int)v;
    return true;
}

// Splits at every separator and keeps the first `count` pieces, each a whole integer; pieces past
// the count are not read, so the empty one after the usual trailing comma ("1,2,") is no error.
// False with *bad set to the first piece that is not a number.
bool commaList(const std::string& s, int count, std::vector<int>& out, std::string* bad) {
    out.clear();
    size_t p = 0;
    while ((int)out.size() < count) {
        const size_t q = s.find(',', p);
        const std::string piece = s.substr(p, q == std::string::npos ? std::string::npos : q - p);
        int v = 0;
        if (!wholeInt(piece, &v)) {
            *bad = piece;
            return false;
        }
        out.push_back(v);
        // A list that ends early still returns true with fewer pieces: "1" with count 2 gives {1},
        // so the caller must compare sizes.
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return true;
}

// The position in words is the stored code. The load drops codes below 2, so reordering the words
// would change which transcripts are kept; -1 marks an unknown word.
int cdsStat(const std::string& s) {
    static const char* const words[] = {"none", "unk", "incmpl", "cmpl"};
    for (int i = 0; i < 4; ++i)
        if (s == words[i]) return i;
    return -1;
}

}  // namespace

bool RefSeqTable::load(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path, std::strerror(errno));
        return false;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    long lineNumber = 0;
    while ((n = getdelim(&buf, &cap, '\n', f)) >= 1) {
        // Counted before the '#' test so that messages give the line's place in the file, comment
        // lines included.
        ++lineNumber;
        if (buf[0] == '#') continue;
        std::string line(buf, n);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<std::string> cols;
        size_t p = 0;
        for (;;) {
            size_t q = line.find('\t', p);
            cols.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        // The highest column read below is 15, so this bound keeps every index into cols valid. A
        // blank line has a single column and fails the load too.
        if (cols.size() < 16) {
            std::fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path);
            ok = false;
            break;
        }
        // A number that is not one must not become 0 or a wrapped value: the gene's place would
        // be wrong without a word.
        auto badNumber = [&](const char* column, const std::string& text) {
            std::fprintf(stderr, "Invalid %s \"%s\" at line %ld in RefSeq file %s\n", column, text.c_str(), lineNumber,
                         path);
            ok = false;
        };
        auto t = std::make_unique<RefSeqTranscript>();
        struct {
            int* field;
            int column;
            const char* name;
        } const numbers[] = {{&t->bin, 0, "bin"},         {&t->txStart, 4, "txStart"},
                             {&t->txEnd, 5, "txEnd"},     {&t->cdsStart, 6, "cdsStart"},
                             {&t->cdsEnd, 7, "cdsEnd"},   {&t->exonCount, 8, "exonCount"},
                             {&t->score, 11, "score"}};
        for (const auto& num : numbers)
            if (ok && !wholeInt(cols[num.column], num.field)) badNumber(num.name, cols[num.column]);
        if (ok && t->exonCount < 0) badNumber("exonCount", cols[8]);
        if (!ok) break;
        t->name = cols[1];
        t->strand = cols[3] == "+" ? -1 : 1;
        t->cdsStartStat = cdsStat(cols[13]);
        t->cdsEndStat = cdsStat(cols[14]);
        if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
            std::fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path);
            ok = false;
            break;
        }
        std::string bad;
        if (!commaList(cols[9], t->exonCount, t->exonStarts, &bad)) badNumber("exonStarts", bad);
        else if (!commaList(cols[10], t->exonCount, t->exonEnds, &bad)) badNumber("exonEnds", bad);
        else if (!commaList(cols[15], t->exonCount, t->exonFrames, &bad)) badNumber("exonFrames", bad);
        if (!ok) break;
        // A short list passes commaList, so this check secures what findTranscripts relies on:
        // each exon array has exactly exonCount entries.
        if ((int)t->exonStarts.size() != t->exonCount || (int)t->exonEnds.size() != t->exonCount ||
            (int)t->exonFrames.size() != t->exonCount) {
            std::fprintf(stderr,
                         "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                         line.c_str(), path);
            ok = false;
            break;
        }
        // Non-coding rows are dropped only after the checks above, so a malformed one still fails
        // the load. Dropping them before the gene is entered keeps genes without transcripts out
        // of the table.
        if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;

        auto [g, fresh] = genes.try_emplace(cols[12]);
        if (fresh) {
            // The new gene is already counted in size(), so the first gets 0 and the indexes have
            // no gaps, as geneList needs.
            g->second.index = (int)genes.size() - 1;
            g->second.name = cols[12];
        }
        auto c = contigs.try_emplace(cols[2]).first;
        // Entries of a std::map do not move when others are inserted, so the pointers to the
        // contig key and to the gene stay valid while the table grows.
        t->chrom = c->first.c_str();
        t->gene = &g->second;
        g->second.transcripts.push_back(t.get());
        c->second.push_back(t.get());
        owned.push_back(std::move(t));
    }
    std::free(buf);
    std::fclose(f);
    if (!ok) return false;
    geneList.assign(genes.size(), nullptr);
    // The map is ordered by name; the stored index restores the order of first appearance among
    // the kept rows.
    for (auto& [name, gene] : genes) geneList[gene.index] = &gene;
    numTranscripts = (int)owned.size();
    numExons = 0;
    for (const auto& t : owned) numExons += t->exonCount;
    return true;
}

bool RefSeqTable::findTranscripts(const char* contig, int start, int end,
                                  std::vector<const RefSeqTranscript*>& out) const {
    out.clear();
    // An empty range covers no base, so it overlaps no exon even when it lies inside one.
    if (start >= end) return false;
    auto it = contigs.find(contig);
    if (it == contigs.end()) return false;
    for (const RefSeqTranscript* t : it->second) {
        if (!(start < t->txEnd && end > t->txStart && t->exonCount > 0)) continue;
        // A range inside an intron finds nothing: with exons [100, 200) and [300, 400), the range
        // [200, 300) fails both tests, while [199, 300) meets the first. The break adds a
        // transcript once however many exons it hits.
        for (int i = 0; i < t->exonCount; ++i)
            if (end > t->exonStarts[i] && start < t->exonEnds[i]) {
                out.push_back(t);
                break;
            }
    }
    return !out.empty();
}

bool RefSeqTable::findGenes(const char* contig, int start, int end, std::vector<const RefSeqGene*>& out,
                            bool perTranscript) const {
    out.clear();
    std::vector<const RefSeqTranscript*> found;
    if (!findTranscripts(contig, start, end, found)) return false;
    std::set<const RefSeqGene*> seen;
    // Hits in genes A, A, B give A, B, or A, A, B with perTranscript, in the order of the
    // transcripts found.
    for (const RefSeqTranscript* t : found)
        if (seen.insert(t->gene).second || perTranscript) out.push_back(t->gene);
    return !out.empty();
}
