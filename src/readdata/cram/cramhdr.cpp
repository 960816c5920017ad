/*
 * Parses SAM header text line by line, keeping the text and picking out the @SQ and @RG lines;
 * other lines stay in the text only. The caller owns the result and hands it to cramhdr_release.
 */
#include "readdata/cram/cramhdr.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The value of tag key on a tab-separated header line, or false.
bool field(const std::string& line, const char* key, std::string& out) {
    size_t p = 0;
    while ((p = line.find('\t', p)) != std::string::npos) {
        p++;
        // A tag counts only right after a tab, so "SN:" in the middle of another value is not
        // taken for the tag.
        if (line.compare(p, 3, std::string(key) + ":") == 0) {
            size_t e = line.find('\t', p);
            out = line.substr(p + 3, e == std::string::npos ? std::string::npos : e - p - 3);
            return true;
        }
    }
    return false;
}

}  // namespace

cramhdr* cramhdr_parse(const char* text, size_t len) {
    auto h = std::make_unique<cramhdr>();
    h->text.assign(text, len);
    size_t nul = h->text.find('\0');
    if (nul != std::string::npos) h->text.resize(nul);
    size_t p = 0;
    const std::string& t = h->text;
    while (p < t.size()) {
        size_t e = t.find('\n', p);
        if (e == std::string::npos) e = t.size();
        std::string line = t.substr(p, e - p);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        p = e + 1;
        if (line.compare(0, 3, "@SQ") == 0) {
            std::string sn, ln;
            if (!field(line, "SN", sn) || !field(line, "LN", ln) || h->sq_index.count(sn)) {
                return nullptr;
            }
            char* end = nullptr;
            long long v = strtoll(ln.c_str(), &end, 10);
            // The length must be a number to its very end and not negative: "1000" passes, "1000x"
            // is refused.
            if (end == ln.c_str() || *end || v < 0) {
                return nullptr;
            }
            // The size before the push is the new entry's index: the third @SQ gets 2, which
            // cramhdr_name2ref returns.
            h->sq_index[sn] = (int)h->sq.size();
            h->sq.push_back({sn, v});
        } else if (line.compare(0, 3, "@RG") == 0) {
            std::string id;
            if (field(line, "ID", id)) h->rg.push_back(id);
        }
    }
    return h.release();
}

void cramhdr_release(cramhdr* h) { delete h; }

int cramhdr_name2ref(const cramhdr* h, const char* name) {
    auto it = h->sq_index.find(name);
    return it == h->sq_index.end() ? -1 : it->second;
}
