// Name sets: the interface every set of read names offers, and the in-memory set filled from the
// options or from text files. The LMDB-backed set is in string_mdb_set.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

class StringSetBase {
public:
    virtual ~StringSetBase() = default;
    virtual bool contains(const char* name) const = 0;
    virtual size_t size() const = 0;
    virtual bool insert(const char* name) = 0;
    virtual bool load(const std::string& file) = 0;
};

// Names copied into 1 MiB arena blocks (a longer name gets a block of its own size), with a hash
// set of pointers into the arena.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    ~StringHashSet() override;
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    bool contains(const char* name) const override { return names.count(name) != 0; }
    size_t size() const override { return names.size(); }
    bool insert(const char* name) override;
    // One name per line ('#' lines skipped, blanks around a name stripped); false (errno the
    // reason) when the file cannot be opened or read. A binary file (a NUL byte, or the gzip magic
    // at its start) throws std::runtime_error naming it.
    bool load(const std::string& file) override;

private:
    struct Hash {
        size_t operator()(const char* s) const {
            size_t h = 0;
            for (; *s; ++s) h = h * 131 + (size_t)(long)(signed char)*s;
            return h;
        }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
    };

    int32_t blockSize = 0x100000;
    int32_t used = 0;
    int32_t blockCap = 0;
    char* block = nullptr;
    std::deque<std::unique_ptr<char[]>> blocks;
    std::unordered_set<const char*, Hash, Equal> names;
};
