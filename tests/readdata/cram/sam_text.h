#pragma once
// `samtools view` text made comparable: each record's tags sorted as a set; with dropMdNm the MD
// and NM tags are left out (they are checked against samtools calmd on their own).

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace cramtest {

inline std::string normaliseSam(const std::string& text, bool dropMdNm) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '@') continue;
        std::vector<std::string> f;
        size_t p = 0;
        for (;;) {
            size_t t = line.find('\t', p);
            f.push_back(line.substr(p, t == std::string::npos ? t : t - p));
            if (t == std::string::npos) break;
            p = t + 1;
        }
        std::vector<std::string> tags;
        for (size_t i = 11; i < f.size(); i++)
            if (!(dropMdNm && (f[i].compare(0, 3, "MD:") == 0 || f[i].compare(0, 3, "NM:") == 0))) tags.push_back(f[i]);
        std::sort(tags.begin(), tags.end());
        for (size_t i = 0; i < std::min<size_t>(11, f.size()); i++) out += (i ? "\t" : "") + f[i];
        for (const auto& t : tags) out += "\t" + t;
        out += "\n";
    }
    return out;
}

}  // namespace cramtest
