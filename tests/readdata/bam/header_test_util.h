// Inputs for header tests: BAM handles that carry a given header text and no file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"

namespace headertest {

// A header whose contig table is taken from the @SQ lines (SN and LN) of text.
inline bam1_header_t* makeHeader(const std::string& text) {
    // The header, its arrays and its strings all come from calloc and strdup, so they must be
    // released with free and not with delete.
    auto* h = (bam1_header_t*)calloc(1, sizeof(bam1_header_t));
    std::vector<std::pair<std::string, uint32_t>> contigs;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        // The last line may lack its newline; then the rest of the text is taken.
        std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
        p = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("@SQ\t", 0) != 0) continue;
        std::string sn;
        uint32_t ln = 0;
        size_t q = 0;
        // Steps from tab to tab: in "@SQ\tSN:c\tLN:10" the first field starts at 4 and ends before
        // the tab at 8.
        while ((q = line.find('\t', q)) != std::string::npos) {
            q++;
            size_t e = line.find('\t', q);
            std::string f = line.substr(q, e == std::string::npos ? std::string::npos : e - q);
            if (f.rfind("SN:", 0) == 0) sn = f.substr(3);
            if (f.rfind("LN:", 0) == 0) ln = (uint32_t)std::stoul(f.substr(3));
        }
        // A line without SN adds no contig but stays in the text, where the merge can still find
        // and report it.
        if (!sn.empty()) contigs.push_back({sn, ln});
    }
    h->n_targets = (int32_t)contigs.size();
    // The extra element keeps the size above zero when there are no contigs.
    h->target_name = (char**)calloc(contigs.size() + 1, sizeof(char*));
    h->target_len = (uint32_t*)calloc(contigs.size() + 1, sizeof(uint32_t));
    for (size_t i = 0; i < contigs.size(); i++) {
        h->target_name[i] = strdup(contigs[i].first.c_str());
        h->target_len[i] = contigs[i].second;
    }
    h->l_text = (uint32_t)text.size();
    h->text = strdup(text.c_str());
    return h;
}

// handles borrows from owned, in the same order. The objects are on the heap, so growth of the
// vectors leaves the pointers valid.
struct Inputs {
    std::vector<std::unique_ptr<BAMImpl>> owned;
    std::vector<BAMHandle*> handles;
    void add(const std::string& path, const std::string& text) {
        owned.emplace_back(new BAMImpl(path.c_str()));
        owned.back()->setHeader(makeHeader(text));
        handles.push_back(owned.back().get());
    }
};

inline const std::string kHd = "@HD\tVN:1.6\tSO:coordinate\n";

}  // namespace headertest
