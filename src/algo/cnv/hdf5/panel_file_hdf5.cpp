// The HDF5 side of the panel-of-normals file, built as the module morvatel_hdf5.so (see
// panel_file_store.h). HDF5's exceptions end here: every operation answers true or false.
#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "algo/cnv/hdf5/panel_file_hdf5.h"

namespace {

class Hdf5PanelFileStore : public PanelFileStore {
public:
    bool open(const std::string& path, Mode mode) override {
        H5::Exception::dontPrint();
        filePath = path;
        return attempt([&] { *file = H5::H5File(path, mode == CREATE ? H5F_ACC_TRUNC : H5F_ACC_RDONLY); });
    }

    bool close() override {
        if (attempt([&] { file->close(); })) return true;
        // A close that failed (a full disk) leaves the library's record of the file half torn
        // down, and closing it again, as the destructor would, crashes inside the library. The
        // record is left alone; the run ends with the error.
        (void)file.release();
        file = std::make_unique<H5::H5File>();
        return false;
    }

    int exists(const char* path) override {
        // Every parent link must exist before H5Lexists may be asked about the child.
        const std::string full(path);
        size_t from = 1;
        while (from <= full.size()) {
            const size_t slash = full.find('/', from);
            const htri_t r = H5Lexists(file->getId(), full.substr(0, slash).c_str(), H5P_DEFAULT);
            if (r < 0) {
                error = "cannot look up " + full;
                return -1;
            }
            if (r == 0) return 0;
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        return 1;
    }

    bool createGroup(const char* group) override {
        return attempt([&] { file->createGroup(group, 0); });
    }

    bool writeDoubles(const char* dataset, const double* values, const uint64_t* dims, int rank) override {
        return attempt([&] {
            hsize_t d[2] = {dims[0], rank > 1 ? dims[1] : 1};
            H5::DataSpace space(rank, d);
            H5::DataSet ds = file->createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space, properties());
            if (values && d[0] * (rank > 1 ? d[1] : 1) > 0) ds.write(values, H5::PredType::NATIVE_DOUBLE);
        });
    }

    bool writeStrings(const char* dataset, const char* const* texts, size_t n) override {
        return attempt([&] {
            hsize_t d[1] = {n};
            H5::DataSpace space(1, d);
            H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
            H5::DataSet ds = file->createDataSet(dataset, type, space, properties());
            ds.write(texts, type);
        });
    }

    bool readDoubles(const char* dataset, int rank, std::vector<uint64_t>& dims, std::vector<double>& values) override {
        if (exists(dataset) != 1) return false;
        bool ok = false;
        attempt([&] {
            H5::DataSet ds = file->openDataSet(dataset);
            H5::DataSpace space = ds.getSpace();
            // Exactly IEEE doubles: the library converts any float type it is given, so a type
            // whose fields were damaged would read as other numbers.
            const H5::DataType type = ds.getDataType();
            if (space.getSimpleExtentNdims() != rank ||
                !(type == H5::PredType::IEEE_F64LE || type == H5::PredType::IEEE_F64BE)) {
                error = std::string(dataset) + " is not a dataset of 64-bit IEEE floating-point numbers of rank " +
                        std::to_string(rank);
                return;
            }
            hsize_t d[2] = {0, 0};
            space.getSimpleExtentDims(d);
            // The values are in the file: damaged dimensions are not allowed to ask for more
            // memory than the file has bytes.
            const uint64_t limit = fileSize() / sizeof(double);
            const uint64_t cols = rank > 1 ? d[1] : 1;
            if (cols != 0 && d[0] > limit / cols) {
                error = std::string("the dimensions of ") + dataset + " exceed the file";
                return;
            }
            dims.assign(d, d + rank);
            values.assign(d[0] * cols, 0.0);
            if (!values.empty()) ds.read(values.data(), H5::PredType::NATIVE_DOUBLE);
            ok = true;
        });
        return ok;
    }

    bool readStrings(const char* dataset, std::vector<std::string>& out) override {
        out.clear();
        if (exists(dataset) != 1) return false;
        bool ok = false;
        attempt([&] {
            H5::DataSet ds = file->openDataSet(dataset);
            H5::DataSpace space = ds.getSpace();
            if (space.getSimpleExtentNdims() != 1 || ds.getTypeClass() != H5T_STRING ||
                !ds.getStrType().isVariableStr()) {
                error = std::string(dataset) + " is not a list of variable-length strings";
                return;
            }
            hsize_t d[1];
            space.getSimpleExtentDims(d);
            ok = readHeapStrings(ds, d[0], dataset, out);
        });
        if (!ok) out.clear();
        return ok;
    }

    void libraryVersion(unsigned& major, unsigned& minor, unsigned& release) override {
        H5get_libversion(&major, &minor, &release);
    }

    std::string lastError() const override { return error; }

private:
    template <typename F>
    bool attempt(F&& f) {
        try {
            f();
            return true;
        } catch (const H5::Exception& e) {
            error = e.getDetailMsg();
        }
        return false;
    }

    // Contiguous datasets without modification times, so that the same panel is the same bytes.
    static H5::DSetCreatPropList properties() {
        H5::DSetCreatPropList p;
        H5Pset_obj_track_times(p.getId(), false);
        return p;
    }

    // The library trusts the global-heap references of variable-length strings: a damaged panel
    // makes its heap reader copy past its buffers or loop for ever. So the references and the heap
    // collections they point into are read from the file here, every address, size and index
    // checked against the file before a byte is used.
    bool readHeapStrings(H5::DataSet& ds, uint64_t n, const char* dataset, std::vector<std::string>& out) {
        out.clear();
        if (n == 0) return true;
        size_t addrSize = 0, lengthSize = 0;
        hsize_t userBlock = 0;
        {
            H5::FileCreatPropList fcpl = file->getCreatePlist();
            fcpl.getSizes(addrSize, lengthSize);
            userBlock = fcpl.getUserblock();
        }
        const std::string where = std::string("the strings of ") + dataset;
        if (addrSize < 2 || addrSize > 8 || lengthSize < 2 || lengthSize > 8)
            return fail(where + ": unsupported address or length size");
        H5::DSetCreatPropList dcpl = ds.getCreatePlist();
        if (dcpl.getLayout() != H5D_CONTIGUOUS) return fail(where + " are not stored contiguously");
        const haddr_t offset = H5Dget_offset(ds.getId());
        const uint64_t elementSize = 4 + addrSize + 4;
        if (offset == HADDR_UNDEF || n > (1ull << 40) / elementSize) return fail(where + " have no storage");
        HeapFile f;
        if (!f.open(filePath)) return fail(where + ": cannot read " + filePath);
        std::vector<uint8_t> refs;
        if (ds.getStorageSize() != n * elementSize || !f.read(offset, n * elementSize, refs))
            return fail(where + " reach past the end of the file");
        std::map<uint64_t, Collection> collections;
        out.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* r = refs.data() + i * elementSize;
            const uint64_t length = le(r, 4);
            const uint64_t address = le(r + 4, addrSize);
            const uint64_t index = le(r + 4 + addrSize, 4);
            if (length == 0) {
                out.emplace_back();
                continue;
            }
            auto it = collections.find(address);
            if (it == collections.end()) {
                Collection c;
                if (address > f.size || !c.load(f, userBlock + address, lengthSize))
                    return fail(where + ": damaged global heap collection at " + std::to_string(address));
                it = collections.emplace(address, std::move(c)).first;
            }
            const auto obj = it->second.objects.find(index);
            if (obj == it->second.objects.end() || obj->second.second < length)
                return fail(where + ": string " + std::to_string(i) + " is not in its global heap collection");
            out.emplace_back(reinterpret_cast<const char*>(it->second.bytes.data() + obj->second.first), length);
        }
        return true;
    }

    static uint64_t le(const uint8_t* p, size_t n) {
        uint64_t v = 0;
        for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
        return v;
    }

    struct HeapFile {
        int fd = -1;
        uint64_t size = 0;
        ~HeapFile() {
            if (fd >= 0) ::close(fd);
        }
        bool open(const std::string& path) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) return false;
            size = static_cast<uint64_t>(st.st_size);
            return true;
        }
        bool read(uint64_t at, uint64_t n, std::vector<uint8_t>& to) const {
            if (at > size || n > size - at) return false;
            to.resize(n);
            uint64_t done = 0;
            while (done < n) {
                const ssize_t r = ::pread(fd, to.data() + done, n - done, static_cast<off_t>(at + done));
                if (r <= 0) return false;
                done += static_cast<uint64_t>(r);
            }
            return true;
        }
    };

    // One global heap collection ("GCOL", version 1): its bytes and, by object index, the
    // offset and size of each object, all inside the collection.
    struct Collection {
        std::vector<uint8_t> bytes;
        std::map<uint64_t, std::pair<uint64_t, uint64_t>> objects;

        bool load(const HeapFile& f, uint64_t at, size_t lengthSize) {
            const uint64_t headerSize = 8 + lengthSize;
            std::vector<uint8_t> head;
            if (!f.read(at, headerSize, head) || std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1) return false;
            const uint64_t total = le(head.data() + 8, lengthSize);
            if (total < headerSize || !f.read(at, total, bytes)) return false;
            const uint64_t objectHead = 8 + lengthSize;
            uint64_t pos = headerSize;
            while (total - pos >= objectHead) {
                const uint8_t* o = bytes.data() + pos;
                const uint64_t index = le(o, 2);
                if (index == 0) break;  // the free space runs to the end
                const uint64_t size = le(o + 8, lengthSize);
                pos += objectHead;
                if (size > total - pos) return false;
                if (!objects.emplace(index, std::make_pair(pos, size)).second) return false;
                const uint64_t padded = (size + 7) & ~uint64_t{7};
                if (padded > total - pos) break;
                pos += padded;
            }
            return true;
        }
    };

    uint64_t fileSize() const {
        struct stat st;
        return ::stat(filePath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    bool fail(const std::string& why) {
        error = why;
        return false;
    }

    std::unique_ptr<H5::H5File> file = std::make_unique<H5::H5File>();
    std::string filePath;
    std::string error;
};

}  // namespace

extern "C" PanelFileStore* morvatelMakePanelFileStore() { return new Hdf5PanelFileStore(); }
