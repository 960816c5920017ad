// The primitive operations of the HDF5 file behind a panel of normals. They live in a module of
// their own (morvatel_hdf5.so, loaded on first use): the HDF5 library brings libcurl and OpenSSL
// with it, and a run that never reads or writes a panel must not load them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PanelFileStore {
public:
    enum Mode { CREATE, READ };

    virtual ~PanelFileStore() = default;
    // False (lastError set) on any failure; no method throws.
    virtual bool open(const std::string& path, Mode mode) = 0;
    virtual bool close() = 0;
    // 1 when every link of the path exists, 0 when one is missing, -1 on an error.
    virtual int exists(const char* path) = 0;
    virtual bool createGroup(const char* group) = 0;
    // A contiguous dataset of doubles of rank 1 or 2 (dims[0] x dims[1]), without time stamps.
    virtual bool writeDoubles(const char* dataset, const double* values, const uint64_t* dims, int rank) = 0;
    // A one-dimensional dataset of variable-length strings.
    virtual bool writeStrings(const char* dataset, const char* const* texts, size_t n) = 0;
    // A dataset of 64-bit IEEE doubles (either byte order) of the given rank; false when it is
    // missing, of another rank or type, or cannot be read.
    virtual bool readDoubles(const char* dataset, int rank, std::vector<uint64_t>& dims, std::vector<double>& values) = 0;
    // A one-dimensional dataset of variable-length strings, in the character set it was stored in.
    virtual bool readStrings(const char* dataset, std::vector<std::string>& out) = 0;
    // The library's own version, as major, minor and release.
    virtual void libraryVersion(unsigned& major, unsigned& minor, unsigned& release) = 0;
    virtual std::string lastError() const = 0;
};

// A new store from the module, loaded the first time; std::runtime_error naming the module when
// it cannot be loaded.
std::unique_ptr<PanelFileStore> makePanelFileStore();
