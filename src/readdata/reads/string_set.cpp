#include "readdata/reads/string_set.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include "readdata/io/iohandle.h"

StringHashSet::StringHashSet() { names.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() = default;

bool StringHashSet::insert(const char* name) {
    const int32_t n = (int32_t)std::strlen(name);
    if (!block || blockCap < used + n + 1) {
        // A name longer than a standard block gets a block of its own size.
        blockCap = std::max(blockSize, n + 1);
        blocks.emplace_back(new char[blockCap]);
        block = blocks.back().get();
        used = 0;
    }
    char* copy = block + used;
    std::memcpy(copy, name, (size_t)n + 1);
    names.insert(copy);
    used += n + 1;
    return true;
}

bool StringHashSet::load(const std::string& file) {
    std::unique_ptr<IOHandle> h(IOHandle::create(file.c_str(), "r"));
    if (!h) return false;
    std::vector<char> buf(65536);
    ssize_t got;
    bool first = true;
    while ((got = h->read_until(buf.data(), 65535, '\n')) > 0) {
        // A BAM, a compressed list or any other binary file given by mistake would otherwise be
        // taken as names that match nothing, and the run would pass for a good one.
        const bool gzipMagic = first && got >= 2 && (unsigned char)buf[0] == 0x1f && (unsigned char)buf[1] == 0x8b;
        if (gzipMagic || std::memchr(buf.data(), 0, (size_t)got))
            throw std::runtime_error("File " + file + " is not a list of read names: it holds binary data" +
                                     (gzipMagic ? " (gzip or BGZF compressed, as a BAM file is)" : ""));
        first = false;
        if (buf[0] == '#') continue;
        buf[got] = '\0';
        char* s = buf.data();
        char* e = s + got;
        while (s < e && isspace((unsigned char)*s)) ++s;
        while (e > s && isspace((unsigned char)e[-1])) --e;
        *e = '\0';
        insert(s);
    }
    return got == 0;  // -1: a read error, errno the reason
}
