// A view of an allele or haplotype sequence.
#pragma once

#include <cstring>

struct Allele {
    const char* bases = nullptr;
    int len = 0;
    int flag = 0;  // for haplotypes: non-zero marks the reference haplotype

    bool operator==(const Allele& o) const {
        return len == o.len && (len == 0 || std::memcmp(bases, o.bases, len) == 0);
    }
};
