// One VCF-like text line in memory, and the one order of every sort and merge of such lines.
//
// A VCF-like line is tab-separated text whose first column names a contig of the run and whose
// second is a 1-based decimal position; lines that begin with '#' are header lines. Sorting and
// merging drop header lines and lines of contigs outside the run's contig list.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct Contig;

// The largest position column a line may hold: records keep it in an int.
constexpr long kMaxVcfPosition = 2147483647;

struct VcfLineRecord {
    int contig = 0;          // index in the run's contig list
    int pos = 0;             // the position column as written (1-based)
    int len = 0;             // bytes of the line with its newline, without the NUL
    int span = 1;            // reference bases covered in an index entry, from pos
    char* text = nullptr;    // the NUL-terminated line; who owns it depends on where the record lives
};

// Contig index, then position, then the bytes of the whole line. Lines equal under it are
// identical, so any sort by it gives the same bytes.
inline bool operator<(const VcfLineRecord& a, const VcfLineRecord& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return std::strcmp(a.text, b.text) < 0;
}

// A buffer size from the environment's text: a number of bytes, optionally followed by K, M or G
// (either case). Missing, malformed or non-positive values give 1048576. Values of 2 GiB or more
// would not fit the 32-bit sizes of the readers and are capped to 1 GiB. A value that is not used
// as given is reported on standard error (envSize's rule).
long parseBufferSize(const char* text);

// VCF_MAX_LEN, read once: the initial size of line buffers and text blocks. Lines longer than
// it are still read whole; the buffers grow for them.
int vcfMaxLen();

// Contig name to index in the run's contig list, searchable without building a std::string.
using VcfContigMap = std::map<std::string, int, std::less<>>;
VcfContigMap makeVcfContigMap(const std::vector<Contig>& contigs);

// The contig index of a line's first column (up to `tab`), or -1 for a name not in the map.
inline int lookupVcfContig(const VcfContigMap& map, const char* line, const char* tab) {
    auto it = map.find(std::string_view(line, (size_t)(tab - line)));
    return it == map.end() ? -1 : it->second;
}

// The reference extent of a data line for its index entry, as tabix -p vcf gives it: from POS
// to INFO END when present, else over REF. Returns the span in bases from POS (at least 1), or
// -1 when the line has fewer than four columns or its POS is not a number from 1 up.
long vcfLineSpan(const char* line, size_t len);

// Reads one whole line (with its newline, when it has one) into buf, growing it as needed; buf
// is NUL-terminated after the line. Returns the line's length, 0 at the end of input, -1 on a
// read error (the handle keeps the reason).
class IOHandle;
long readWholeLine(IOHandle* in, std::vector<char>& buf);
