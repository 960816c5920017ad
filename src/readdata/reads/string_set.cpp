#include "readdata/reads/string_set.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "readdata/io/iohandle.h"

StringHashSet::StringHashSet() { names.max_load_factor(1.0f); }

StringHashSet::~StringHashSet() {
    for (char* b : blocks) delete[] b;
}

bool StringHashSet::insert(const char* name) {
    const int32_t n = (int32_t)std::strlen(name);
    if (!block || blockCap < used + n + 1) {
        // A name longer than a standard block gets a block of its own size.
        blockCap = std::max(blockSize, n + 1);
        block = new char[blockCap];
        blocks.push_back(block);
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
    while ((got = h->read_until(buf.data(), 65535, '\n')) > 0) {
        if (buf[0] == '#') continue;
        buf[got] = '\0';
        char* s = buf.data();
        char* e = s + got;
        while (s < e && isspace((unsigned char)*s)) ++s;
        while (e > s && isspace((unsigned char)e[-1])) --e;
        *e = '\0';
        insert(s);
    }
    return true;
}
