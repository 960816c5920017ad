// The one entry point of the HDF5 module morvatel_hdf5.so, looked up by name when the module is
// loaded (makePanelFileStore): a new store owned by the caller.
#pragma once

#include "algo/cnv/panel_file_store.h"

extern "C" PanelFileStore* morvatelMakePanelFileStore();
