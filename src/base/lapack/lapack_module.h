// The one entry point of the LAPACK module morvatel_lapack.so, looked up by this name when the
// module is loaded (lapackLibrary): the table of routines, which lives as long as the process.
#pragma once

#include "base/lapack_library.h"

extern "C" const LapackLibrary* morvatelLapackLibrary();
