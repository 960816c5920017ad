// The SAM header of a CRAM file: its text and the parts the decoder needs (@SQ names and lengths in
// order, @RG IDs in order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct cramhdr {
    std::string text;
    struct SQ {
        std::string name;
        int64_t len = 0;
    };
    std::vector<SQ> sq;
    std::map<std::string, int> sq_index;
    std::vector<std::string> rg;  // @RG IDs in header order
};

// Parses SAM header text; null when an @SQ line lacks SN or LN or repeats a name.
cramhdr* cramhdr_parse(const char* text, size_t len);
void cramhdr_release(cramhdr* h);
// The index of the @SQ named name, or -1.
int cramhdr_name2ref(const cramhdr* h, const char* name);
