/*
 * Writes an output header as SAM text and as the binary bam1_header_t. Contigs, @RG, @CO and other
 * lines come from the object's own lists, or from the merged input header where such a list is
 * empty. makeBamHeader picks its contigs by the same rule as text(), so the @SQ lines and the
 * target arrays agree in number and order.
 */
#include "readdata/bam/sam_header.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_bam_header.h"

std::string SamHeader::text() const {
    std::string t = hdLine.empty() ? "@HD\tVN:1.5\tSO:coordinate" : hdLine;
    t += '\n';
    const std::vector<Contig>& list = contigs.empty() && mergedHeader ? mergedHeader->contigs : contigs;
    for (const Contig& c : list) {
        t += "@SQ\tSN:";
        t += c.name;
        t += "\tLN:";
        t += std::to_string(c.length);
        if (mergedHeader) {
            auto it = mergedHeader->sqAttributes.find(c.name);
            if (it != mergedHeader->sqAttributes.end()) {
                for (const auto& [tag, value] : it->second.tags) {
                    // SN and LN were already written from the contig; taking them from the
                    // attributes too would put each tag on the line twice.
                    if (tag == "SN" || tag == "LN") continue;
                    t += '\t';
                    t += tag;
                    t += ':';
                    t += value;
                }
            }
        }
        t += '\n';
    }
    auto lines = [&](const std::vector<std::string>& own, const std::vector<std::string>* merged) {
        const std::vector<std::string>& src = own.empty() && merged ? *merged : own;
        for (const std::string& l : src) {
            t += l;
            t += '\n';
        }
    };
    const MergedBAMHeader* m = mergedHeader;
    lines(rgLines, m ? &m->rgLines : nullptr);
    // Program lines have no fallback: an empty pgLines yields no @PG lines, even over a merged
    // header.
    lines(pgLines, nullptr);
    lines(coLines, m ? &m->coLines : nullptr);
    lines(otherLines, m ? &m->otherLines : nullptr);
    return t;
}

bam1_header_t* SamHeader::makeBamHeader() const {
    const std::vector<Contig>& list = contigs.empty() && mergedHeader ? mergedHeader->contigs : contigs;
    std::string t = text();
    auto* h = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    if (!h) throw std::bad_alloc();
    size_t n = list.size();
    h->n_targets = (int32_t)n;
    // The spare element keeps calloc from being asked for zero bytes, where it may return null and
    // an empty contig list would look like lack of memory.
    h->target_name = (char**)calloc(n + 1, sizeof(char*));
    h->target_len = (uint32_t*)calloc(n + 1, sizeof(uint32_t));
    h->text = (char*)malloc(t.size() + 1);
    bool ok = h->target_name && h->target_len && h->text;
    for (size_t i = 0; ok && i < n; i++) {
        h->target_name[i] = strdup(list[i].name);
        h->target_len[i] = list[i].length;
        ok = h->target_name[i] != nullptr;
    }
    if (!ok) {
        bam_free_header(h);
        free(h);
        throw std::bad_alloc();
    }
    memcpy(h->text, t.c_str(), t.size() + 1);
    h->l_text = (uint32_t)t.size();
    return h;
}
