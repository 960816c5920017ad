/*
 * Turns locus text into 0-based half-open ranges, cuts table lines into fields and joins interval
 * names. Parsing and splitting work inside the caller's buffer and return pointers into it, so the
 * buffer must outlive the results.
 */
#include "readdata/reference/locus.h"

#include <cctype>
#include <cstdio>
#include <cstring>


namespace {

void skipBlanks(const char*& p) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
}

// Reads the digits at *p (at least one, blanks before them allowed) as a position no larger than
// LOCUS_END and moves *p past them.
bool readPosition(const char*& p, uint64_t* out) {
    skipBlanks(p);
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap however many digits follow.
        if (v > LOCUS_END) return false;
    }
    *out = v;
    return true;
}

}  // namespace

bool parseLocus(Interval& out, char* text) {
    out = {text, 1, LOCUS_END};
    // The last ':' is the separator, so a contig name may itself hold colons when a range follows
    // it.
    char* colon = std::strrchr(text, ':');
    if (!colon) {
        out.start = 0;
        return true;
    }
    size_t nameLen = colon - text;
    if (nameLen == std::strlen(NO_COOR) && std::memcmp(text, NO_COOR, nameLen) == 0) {
        *colon = '\0';
        out.start = 0;
        out.end = LOCUS_END;
        return true;
    }
    // Positions are read whole and range-checked: "-5", "100x" or a number past 32 bits is an
    // error, never a wrapped or truncated position.
    const char* p = colon + 1;
    skipBlanks(p);
    Locus start = 0, end = LOCUS_END;
    if (*p != '\0') {
        uint64_t s = 0;
        if (!readPosition(p, &s) || s == 0) return false;
        // The 1-based position becomes 0-based, and alone it covers one base: "chr1:100" gives
        // [99, 100).
        start = static_cast<Locus>(s - 1);
        end = static_cast<Locus>(s);
        if (*p == '-' || *p == '+') {
            const char sep = *p++;
            end = LOCUS_END;
            skipBlanks(p);
            if (*p != '\0') {
                uint64_t e = 0;
                if (!readPosition(p, &e)) return false;
                // After '+' comes a length, after '-' an inclusive last base: "100+50" gives [99,
                // 149), "100-200" gives [99, 200).
                const uint64_t last = sep == '+' ? uint64_t(start) + e : e;
                if (last > LOCUS_END) return false;
                end = static_cast<Locus>(last);
            }
        }
        skipBlanks(p);
        if (*p != '\0') return false;
    }
    // "100-50" gives 99 and 50 and is refused, while "100-99" passes as the empty range [99, 99).
    if (end < start) return false;
    *colon = '\0';
    out.start = start;
    out.end = end;
    return true;
}

int splitFields(char* line, std::vector<char*>& fields) {
    while (*line && std::isspace(static_cast<unsigned char>(*line))) ++line;
    if (!*line) return 0;
    char* tail = line + std::strlen(line);
    while (tail > line && std::isspace(static_cast<unsigned char>(tail[-1]))) *--tail = '\0';
    int count = 0;
    char* p = line;
    for (;;) {
        size_t len = std::strcspn(p, "\t ");
        if (len == 0) break;
        char sep = p[len];
        // Fields are appended without clearing the vector, so the returned count equals its size
        // only if it came in empty.
        fields.push_back(p);
        ++count;
        if (sep == '\0') break;
        p[len] = '\0';
        p += len + 1;
        if (sep == ' ')
            while (*p == ' ') ++p;
    }
    return count;
}

void appendName(std::string& names, const std::string& name) {
    if (name.empty()) return;
    if (names.empty()) {
        names = name;
    } else {
        names += '|';
        names += name;
    }
}
