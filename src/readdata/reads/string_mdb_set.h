// A read-only (or writable) name set stored in an LMDB file: the names are the keys of its
// unnamed database, with empty values. A writable set grows its memory map (doubling it) whenever
// a write finds it full, so any number of names fits; only one thread may write at a time.
#pragma once

#include <lmdb.h>

#include <string>
#include <vector>

#include "readdata/reads/string_set.h"

class StringMdbSet : public StringSetBase {
public:
    StringMdbSet() = default;
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    static constexpr size_t kInitialMapSize = 10485760;

    // mode "r": read only; "w": writable with a map of mapSize bytes (10 MiB unless set before).
    // Throws std::runtime_error "mdb failed" after printing the failing call.
    void open(const std::string& path, const char* mode);
    bool contains(const char* name) const override;
    size_t size() const override;
    // A failed write (other than a full map, which grows the map and retries) throws as above.
    bool insert(const char* name) override;
    // All names in one write transaction; a full map grows and the whole list is written again.
    virtual bool insertAll(const std::vector<const char*>& names);
    bool load(const std::string& file) override {
        open(file, "r");
        return true;
    }

    size_t mapSize = kInitialMapSize;

private:
    void close();
    // Doubles the map of a writable set: the environment is closed and opened again.
    void grow();

    std::string path;
    std::string mode;
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool opened = false;
};
