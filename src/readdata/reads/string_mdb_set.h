// A read-only (or writable) name set stored in an LMDB file: the names are the keys of its
// unnamed database.
#pragma once

#include <lmdb.h>

#include "readdata/reads/string_set.h"

class StringMdbSet : public StringSetBase {
public:
    StringMdbSet() = default;
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    // mode "r": read only; "w": writable with a 10 MiB map. Throws std::runtime_error
    // "mdb failed" after printing the failing call.
    void open(const std::string& path, const char* mode);
    bool contains(const char* name) const override;
    size_t size() const override;
    bool insert(const char* name) override;
    bool load(const std::string& file) override {
        open(file, "r");
        return true;
    }

private:
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    bool opened = false;
};
