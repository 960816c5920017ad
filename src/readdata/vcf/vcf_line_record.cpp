/*
 * Helpers for handling VCF lines as raw text: they set the line buffer size, number contigs by
 * list position, measure the reference span of a line and read lines of unlimited length.
 */
#include "readdata/vcf/vcf_line_record.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/numbers.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"

long parseBufferSize(const char* text) { return (long)sizeSetting("VCF_MAX_LEN", text, 1048576, 1, 1u << 30); }

int vcfMaxLen() {
    static const int size = (int)parseBufferSize(std::getenv("VCF_MAX_LEN"));
    return size;
}

VcfContigMap makeVcfContigMap(const std::vector<Contig>& contigs) {
    VcfContigMap map;
    for (size_t i = 0; i < contigs.size(); ++i) map[contigs[i].name] = (int)i;
    return map;
}

long vcfLineSpan(const char* line, size_t len) {
    // Only the columns up to INFO matter; the parse writes NULs, so it works on a copy.
    thread_local std::string scratch;
    const char* stop = line + len;
    const char* p = line;
    int tabs = 0;
    while (tabs < 8) {
        const char* t = (const char*)std::memchr(p, '\t', (size_t)(stop - p));
        if (!t) break;
        ++tabs;
        p = t + 1;
    }
    if (tabs < 3) return -1;
    // Eight tabs mean that INFO is complete, and p - 1 is the tab after it, so sample columns are
    // not copied.
    size_t n = tabs == 8 ? (size_t)(p - 1 - line) : len;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    scratch.assign(line, n);
    VCFCache::Event e;
    if (e.parse(scratch.data()) != 0) return -1;
    return e.end > e.pos ? (long)(e.end - e.pos) : 1;
}

long readWholeLine(IOHandle* in, std::vector<char>& buf) {
    // Two bytes are the least that work: one to read into and one for the NUL. A zero-length read
    // would look like the end of input.
    if (buf.size() < 2) buf.resize((size_t)vcfMaxLen() < 2 ? 2 : (size_t)vcfMaxLen());
    size_t have = 0;
    for (;;) {
        ssize_t n = in->read_until(buf.data() + have, buf.size() - 1 - have, '\n');
        if (n < 0) return -1;
        have += (size_t)n;
        // Testing n first matters: on empty input have is 0 and buf[have - 1] would lie before the
        // buffer.
        if (n == 0 || buf[have - 1] == '\n') break;
        if (have == buf.size() - 1) buf.resize(buf.size() * 2);
    }
    buf[have] = 0;
    return (long)have;
}
