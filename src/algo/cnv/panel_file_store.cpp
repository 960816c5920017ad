/*
 * Loads the HDF5 module once per process and hands out new stores from its entry point; a null
 * entry is remembered, so later calls throw the same text without retrying.
 */
#include "algo/cnv/panel_file_store.h"

#include "base/module_loader.h"

#include <mutex>
#include <stdexcept>

namespace {

using MakeFn = PanelFileStore* (*)();

}  // namespace

std::unique_ptr<PanelFileStore> makePanelFileStore() {
    static std::once_flag once;
    static MakeFn make = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        make = reinterpret_cast<MakeFn>(
            loadModuleEntry("morvatel_hdf5.so", "morvatelMakePanelFileStore", "HDF5", "CNV: ", &failure));
    });
    if (!make) throw std::runtime_error(failure);
    return std::unique_ptr<PanelFileStore>(make());
}
