#include "readdata/reference/locus.h"

#include <cctype>
#include <cstdio>
#include <cstring>


bool parseLocus(Interval& out, char* text) {
    out = {text, 1, LOCUS_END};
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
    unsigned s = 0, e = 0;
    char c = 0;
    int n = std::sscanf(colon + 1, "%u%c%u", &s, &c, &e);
    Locus start, end = LOCUS_END;
    if (n == 0) return false;
    if (n == EOF) {
        start = 0;
    } else if (n == 1) {
        if (s == 0) return false;
        start = s - 1;
        end = s;
    } else {
        if ((c != '-' && c != '+') || s == 0) return false;
        start = s - 1;
        if (n == 3) end = c == '+' ? start + e : e;
    }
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
