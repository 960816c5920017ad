/*
 * Turns one cached VCF line into a VCFRecord. Site columns are copied first, then the INFO items
 * and each sample's FORMAT values, both walked with the same field iterator. A "." column is left
 * out of the record, or becomes NAN for QUAL. Alleles stay views into existing text, whereas the
 * other lists are cut into strings that the record owns.
 */
#include "algo/models/vcf_record_copy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An allele view; a known symbolic allele ("<NON_REF>") becomes its one-byte code. An unknown
// one keeps its text.
Allele alleleView(const char* text, int len) {
    // The length test leaves a bare "<>" as plain text, since there is no name between its
    // brackets.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') {
        const char* code = encodeSymbolicAllele(text, len);
        if (code[0] != 0) return Allele{code, 1, 0};
    }
    return Allele{text, len, 0};
}

// Keeps empty pieces, so positions in a list stay aligned: "a,,b" gives "a", "", "b", and empty
// text gives one empty string.
std::vector<std::string> cut(const char* text, size_t len, char sep) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
        const void* hit = std::memchr(text + p, sep, len - p);
        const size_t q = hit ? (size_t)(static_cast<const char*>(hit) - text) : len;
        out.emplace_back(text + p, q - p);
        if (!hit) break;
        p = q + 1;
    }
    return out;
}

}  // namespace

VCFRecord& copyVcfRecordForModel(const VCFCache::Event& ev, const VCFHeader& header, VCFRecord& rec) {
    rec.clear();
    rec.REF = Allele();
    rec.CHROM = ev.line;
    rec.pos = (int32_t)ev.pos;
    rec.end = (int32_t)ev.end;
    if (std::strcmp(ev.ID(), ".") != 0) rec.ID = ev.ID();
    rec.REF = alleleView(ev.REF(), (int)std::strlen(ev.REF()));
    const char* alt = ev.ALT();
    if (std::strcmp(alt, ".") != 0) {
        const size_t len = std::strlen(alt);
        size_t p = 0;
        // Walks the commas in place instead of calling cut, whose strings would be temporaries:
        // the allele views must point into ev's own text.
        for (;;) {
            const char* c = static_cast<const char*>(std::memchr(alt + p, ',', len - p));
            const size_t q = c ? (size_t)(c - alt) : len;
            rec.ALT.push_back(alleleView(alt + p, (int)(q - p)));
            if (!c) break;
            p = q + 1;
        }
    }
    rec.QUAL = std::strcmp(ev.QUAL(), ".") == 0 ? NAN : std::strtod(ev.QUAL(), nullptr);
    if (std::strcmp(ev.FILTER(), ".") != 0)
        for (std::string& f : cut(ev.FILTER(), std::strlen(ev.FILTER()), ';')) rec.FILTER.insert(std::move(f));
    // Column -1 is INFO; the sample columns further down count from 0.
    for (VCFCache::FieldIterator it(&ev, -1); it.index >= 0; it.next()) {
        const std::string key(it.key, (size_t)it.keyLength);
        if (key == ".") continue;
        // An item without "=" has a null value and is stored as a flag.
        if (it.value)
            rec.INFO[key] = cut(it.value, (size_t)it.valueLength, ',');
        else
            rec.setInfoFlag(key, true);
    }
    for (size_t i = 0; i < header.samples.size(); ++i) {
        // A line with fewer sample columns ends the walk of the missing ones at once.
        for (VCFCache::FieldIterator it(&ev, (int)i); it.index >= 0; it.next()) {
            // "." and a value left off the end of the column are both missing.
            if (it.valueLength == 0 || (it.valueLength == 1 && it.value[0] == '.')) continue;
            rec.samples[header.samples[i]][std::string(it.key, (size_t)it.keyLength)] =
                cut(it.value, (size_t)it.valueLength, ',');
        }
    }
    return rec;
}
