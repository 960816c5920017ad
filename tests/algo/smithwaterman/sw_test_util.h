// Helpers shared by the aligner tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "algo/smithwaterman/smith_waterman.h"
#include "base/sanitizers.h"

namespace swtest {

// An alignment's result as the tests compare it.
struct Outcome {
    std::string cigar;
    int offset, score, endRow, endColumn;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.cigar << " offset " << o.offset << " score " << o.score << " end (" << o.endRow
              << "," << o.endColumn << ")";
}

inline std::string cigarString(const SMITHWATERMAN::Cigar& cigar) {
    static const char ops[] = "MIDNSHP=X";
    std::string s;
    for (uint32_t w : cigar) s += std::to_string(w >> 4) + ((w & 0xf) < 9 ? ops[w & 0xf] : '?');
    return s;
}

// Read and reference letters consumed by a cigar (S counts as read letters).
inline void cigarSpan(const SMITHWATERMAN::Cigar& cigar, int& readLetters, int& refLetters) {
    readLetters = refLetters = 0;
    for (uint32_t w : cigar) {
        const int n = static_cast<int>(w >> 4);
        switch (w & 0xf) {
            case 0: readLetters += n; refLetters += n; break;
            case 1: case 4: readLetters += n; break;
            case 2: refLetters += n; break;
        }
    }
}

inline std::string randomSeq(std::mt19937& rng, int len, const char* letters = "ACGT") {
    const int k = static_cast<int>(std::char_traits<char>::length(letters));
    std::uniform_int_distribution<int> pick(0, k - 1);
    std::string s(len, 'A');
    for (auto& c : s) c = letters[pick(rng)];
    return s;
}

// A copy of s with random substitutions, insertions and deletions, so that pairs align with
// gaps and ties as real haplotypes do.
inline std::string mutate(std::mt19937& rng, const std::string& s, double rate,
                          const char* letters = "ACGT") {
    std::uniform_real_distribution<double> u(0, 1);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const double x = u(rng);
        if (x < rate / 3) {
            out += randomSeq(rng, 1, letters);
        } else if (x < 2 * rate / 3) {
            out += s[i];
            out += randomSeq(rng, 1 + static_cast<int>(u(rng) * 3), letters);
        } else if (x < rate) {
            i += static_cast<size_t>(u(rng) * 3);
        } else {
            out += s[i];
        }
    }
    if (out.empty()) out = randomSeq(rng, 1, letters);
    return out;
}

#if defined(MORVATEL_ASAN) || defined(MORVATEL_TSAN)
inline constexpr int kRandomPairs = 1000;
#else
inline constexpr int kRandomPairs = 10000;
#endif

}  // namespace swtest
