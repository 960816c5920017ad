// Two-bit codes of the nucleotides: A 0, C 1, G 2, T 3, and 4 for every other byte. One table takes
// upper-case letters only (a soft-masked or otherwise unusual letter counts as unknown); the other
// takes either case.
#pragma once

#include <array>
#include <cstdint>

namespace base_code_detail {

constexpr std::array<uint8_t, 256> makeBaseCodes(bool anyCase) {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = 4;
    const char letters[] = "ACGT";
    for (int i = 0; i < 4; ++i) {
        t[(uint8_t)letters[i]] = (uint8_t)i;
        if (anyCase) t[(uint8_t)(letters[i] - 'A' + 'a')] = (uint8_t)i;
    }
    return t;
}

}  // namespace base_code_detail

inline constexpr std::array<uint8_t, 256> kUpperBaseCode = base_code_detail::makeBaseCodes(false);
inline constexpr std::array<uint8_t, 256> kAnyCaseBaseCode = base_code_detail::makeBaseCodes(true);

inline int upperBaseCode(char c) { return kUpperBaseCode[(uint8_t)c]; }
inline int anyCaseBaseCode(char c) { return kAnyCaseBaseCode[(uint8_t)c]; }
