// AssemblerBase::evaluateHaps: ranking candidate haplotypes by the sequences they explain.
//
// A sequence is explained by a haplotype when its bases occur in the haplotype as a substring.
// The ranking removes, one at a time, the haplotype whose removal loses the fewest sequences that
// nothing else explains; the last one standing is the best. Everything is decided by counts and
// indices, so the order never depends on memory layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/assembler/local_assembler.h"

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                                 std::vector<HapCoverInfo>& ordered) {
    ordered.clear();
    const size_t nR = reads.sequences.size();
    const size_t nH = haps.size();
    if (nH == 0) return;
    const size_t words = (nR + 63) / 64;
    std::vector<uint64_t> cover(nH * words, 0);
    auto covers = [&](size_t h, size_t r) { return (cover[h * words + r / 64] >> (r % 64)) & 1; };
    std::vector<int> readCovCnt(nR, 0);
    std::vector<int> oCover(nH, 0);
    for (size_t h = 0; h < nH; ++h) {
        const std::string_view hap(haps[h], std::strlen(haps[h]));
        for (size_t r = 0; r < nR; ++r) {
            const GRAPH::ReadSequence& s = reads.sequences[r];
            const std::string_view text(s.bases + s.start, static_cast<size_t>(std::max(0, s.stop - s.start)));
            if (hap.find(text) == std::string_view::npos) continue;
            cover[h * words + r / 64] |= uint64_t{1} << (r % 64);
            ++readCovCnt[r];
            ++oCover[h];
        }
    }
    std::vector<int> distinct(nH, 0);
    for (size_t r = 0; r < nR; ++r) {
        if (readCovCnt[r] != 1) continue;
        for (size_t h = 0; h < nH; ++h)
            if (covers(h, r)) {
                ++distinct[h];
                break;
            }
    }
    const std::vector<int> oDistinct = distinct;
    std::vector<char> removed(nH, 0);
    for (size_t round = 0; round < nH; ++round) {
        int worst = -1;
        for (size_t h = 0; h < nH; ++h) {
            if (removed[h]) continue;
            if (worst < 0 || distinct[h] < distinct[worst] ||
                (distinct[h] == distinct[worst] && oCover[h] < oCover[worst]))
                worst = static_cast<int>(h);
        }
        if (worst < 0) throw std::logic_error("evaluateHaps: worst_iH >= 0");
        const size_t w = static_cast<size_t>(worst);
        removed[w] = 1;
        ordered.push_back({worst, oCover[w], oDistinct[w], distinct[w], 0});
        for (size_t r = 0; r < nR; ++r) {
            if (!covers(w, r)) continue;
            if (--readCovCnt[r] != 1) continue;
            for (size_t h = 0; h < nH; ++h)
                if (!removed[h] && covers(h, r)) {
                    ++distinct[h];
                    break;
                }
        }
    }
    for (size_t r = 0; r < nR; ++r)
        if (readCovCnt[r] >= 2) throw std::logic_error("evaluateHaps: readCovCnt[iR] < 2");
    std::reverse(ordered.begin(), ordered.end());
    int sum = 0;
    for (HapCoverInfo& c : ordered) {
        sum += c.p_distinct;
        c.p_cover = sum;
    }
}
