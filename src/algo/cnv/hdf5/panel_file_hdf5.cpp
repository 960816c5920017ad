// The HDF5 side of the panel-of-normals file, built as the module morvatel_hdf5.so (see
// panel_file_store.h). HDF5's exceptions end here: every operation answers true or false.
#include <H5Cpp.h>

#include "algo/cnv/hdf5/panel_file_hdf5.h"

namespace {

class Hdf5PanelFileStore : public PanelFileStore {
public:
    bool open(const std::string& path, Mode mode) override {
        H5::Exception::dontPrint();
        return attempt([&] { file = H5::H5File(path, mode == CREATE ? H5F_ACC_TRUNC : H5F_ACC_RDONLY); });
    }

    bool close() override {
        return attempt([&] { file.close(); });
    }

    int exists(const char* path) override {
        // Every parent link must exist before H5Lexists may be asked about the child.
        const std::string full(path);
        size_t from = 1;
        while (from <= full.size()) {
            const size_t slash = full.find('/', from);
            const htri_t r = H5Lexists(file.getId(), full.substr(0, slash).c_str(), H5P_DEFAULT);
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
        return attempt([&] { file.createGroup(group, 0); });
    }

    bool writeDoubles(const char* dataset, const double* values, const uint64_t* dims, int rank) override {
        return attempt([&] {
            hsize_t d[2] = {dims[0], rank > 1 ? dims[1] : 1};
            H5::DataSpace space(rank, d);
            H5::DataSet ds = file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space, properties());
            if (values && d[0] * (rank > 1 ? d[1] : 1) > 0) ds.write(values, H5::PredType::NATIVE_DOUBLE);
        });
    }

    bool writeStrings(const char* dataset, const char* const* texts, size_t n) override {
        return attempt([&] {
            hsize_t d[1] = {n};
            H5::DataSpace space(1, d);
            H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
            H5::DataSet ds = file.createDataSet(dataset, type, space, properties());
            ds.write(texts, type);
        });
    }

    bool readDoubles(const char* dataset, int rank, std::vector<uint64_t>& dims, std::vector<double>& values) override {
        if (exists(dataset) != 1) return false;
        bool ok = false;
        attempt([&] {
            H5::DataSet ds = file.openDataSet(dataset);
            H5::DataSpace space = ds.getSpace();
            if (space.getSimpleExtentNdims() != rank || ds.getTypeClass() != H5T_FLOAT) return;
            hsize_t d[2] = {0, 0};
            space.getSimpleExtentDims(d);
            dims.assign(d, d + rank);
            values.assign(rank > 1 ? d[0] * d[1] : d[0], 0.0);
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
            H5::DataSet ds = file.openDataSet(dataset);
            H5::DataSpace space = ds.getSpace();
            if (space.getSimpleExtentNdims() != 1 || ds.getTypeClass() != H5T_STRING) return;
            H5::StrType stored = ds.getStrType();
            if (!stored.isVariableStr()) return;
            hsize_t d[1];
            space.getSimpleExtentDims(d);
            std::vector<char*> buf(d[0], nullptr);
            // Read in the stored character set: h5py writes UTF-8 strings, we write ASCII.
            if (d[0]) ds.read(buf.data(), stored);
            for (char* s : buf) out.emplace_back(s ? s : "");
            if (d[0]) H5::DataSet::vlenReclaim(buf.data(), stored, space);
            ok = true;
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

    H5::H5File file;
    std::string error;
};

}  // namespace

extern "C" PanelFileStore* morvatelMakePanelFileStore() { return new Hdf5PanelFileStore(); }
