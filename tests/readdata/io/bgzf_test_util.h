// Shared by the BGZF tests: data that compresses like real records, and the block layout of a
// BGZF file read without the handle under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bgzftest {

// Text that compresses like real records: repetitive but not trivially so.
inline std::string recordText(size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    static const char bases[] = "ACGT";
    while (s.size() < n) {
        s += "chr" + std::to_string(rng() % 22 + 1) + "\t" + std::to_string(rng() % 100000000) + "\t";
        for (int i = 0; i < 40; ++i) s += bases[rng() % 4];
        s += "\t60\tPASS\n";
    }
    s.resize(n);
    return s;
}

struct RawBlock {
    size_t at, size, isize;
};

// The block layout of a BGZF file, read independently of the handle.
inline std::vector<RawBlock> blocksOf(const std::string& file) {
    std::vector<RawBlock> v;
    size_t at = 0;
    while (at + 18 <= file.size()) {
        size_t size = (uint8_t)file[at + 16] + ((uint8_t)file[at + 17] << 8) + 1;
        size_t isize = 0;
        for (int i = 0; i < 4; ++i) isize |= (size_t)(uint8_t)file[at + size - 4 + i] << (8 * i);
        v.push_back({at, size, isize});
        at += size;
    }
    return v;
}

}  // namespace bgzftest
