// One VCF 4.2 data line in memory, and the symbolic-allele codes shared by every allele view.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

class IOHandle;
struct GQBlock;

// A view of allele or haplotype bytes that never owns them. A one-byte allele whose byte is below
// 32 is a symbolic-allele code (see encodeSymbolicAllele).
struct Allele {
    const char* bases = nullptr;  // not NUL-terminated
    int32_t len = 0;
    int32_t isRef = 0;  // non-zero only for the reference haplotype of likelihood input

    bool operator==(const Allele& o) const {
        return len == o.len && (len == 0 || std::memcmp(bases, o.bases, len) == 0);
    }
};

// The code byte of the symbolic allele whose text is the len bytes at text (code 14 for
// "<NON_REF>", 4 for "<*:DEL>"), or the code byte 0 when no entry has that text.
const char* encodeSymbolicAllele(const char* text, int len);
// The allele's text: the symbolic text of a set code, else its bytes.
std::string alleleToString(const Allele& a);
// The table text of a code (null for an empty entry or a code out of range).
const char* symbolicAlleleText(int code);

extern const Allele EMPTY_ALLELE;
extern const Allele STAR_ALLELE;
extern const Allele NON_REF_ALLELE;

struct VCFRecord {
    Allele REF;
    std::vector<Allele> ALT;
    std::string CHROM;
    int32_t pos = 0;
    int32_t end = 0;  // exclusive; not written, used for the output index
    std::string ID;
    std::set<std::string> FILTER;
    double QUAL = NAN;
    std::map<std::string, std::vector<std::string>> INFO;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> samples;

    VCFRecord() = default;
    // The reference-block record of a non-empty gVCF block; REF views the block's first base.
    VCFRecord(const GQBlock& block, const std::string& contig, const std::string& sample);

    // Empties everything but REF, which callers always assign again.
    void clear();
    // One line; errors stay in the handle for the caller to check.
    void write(IOHandle* out, const std::vector<std::string>& sampleNames) const;

    void setInfoFlag(const std::string& key, bool on);
    void addInfoV(const std::string& key, const char* fmt, va_list args);
    void addInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void addInfo(const std::string& key, int v);
    void addInfo(const std::string& key, long v);
    void addInfo(const std::string& key, size_t v);
    void addInfo(const std::string& key, double v);
    void addFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list args);
    void addFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void addFormat(const std::string& sample, const std::string& key, int v);
    void addFormat(const std::string& sample, const std::string& key, long v);
    void addFormat(const std::string& sample, const std::string& key, size_t v);
    void addFormat(const std::string& sample, const std::string& key, double v);
    // The values of FORMAT key of the sample; a shared empty list when either is absent.
    const std::vector<std::string>& getFormat(const std::string& sample, const std::string& key) const;
};
