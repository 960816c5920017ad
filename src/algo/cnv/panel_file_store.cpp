#include "algo/cnv/panel_file_store.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <stdexcept>

namespace {

using MakeFn = PanelFileStore* (*)();

// Beside the running program first (the driver's bin folder), then the build's own bin folder
// (the test programs live elsewhere in the build).
std::string modulePath(std::string* tried) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
        std::string dir(exe, (size_t)n);
        dir = dir.substr(0, dir.rfind('/'));
        candidates.push_back(dir + "/morvatel_hdf5.so");
    }
#ifdef MORVATEL_MODULE_DIR
    candidates.push_back(std::string(MORVATEL_MODULE_DIR) + "/morvatel_hdf5.so");
#endif
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
        *tried += (tried->empty() ? "" : ", ") + c;
    }
    return "";
}

}  // namespace

std::unique_ptr<PanelFileStore> makePanelFileStore() {
    static std::once_flag once;
    static MakeFn make = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        std::string tried;
        const std::string path = modulePath(&tried);
        if (path.empty()) {
            failure = "CNV: the HDF5 module morvatel_hdf5.so is missing (looked for " + tried + ")";
            return;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            failure = std::string("CNV: cannot load the HDF5 module: ") + ::dlerror();
            return;
        }
        make = reinterpret_cast<MakeFn>(::dlsym(handle, "morvatelMakePanelFileStore"));
        if (!make) failure = "CNV: the HDF5 module " + path + " has no entry point";
    });
    if (!make) throw std::runtime_error(failure);
    return std::unique_ptr<PanelFileStore>(make());
}
