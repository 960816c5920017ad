// The one entry point of the OpenCV module morvatel_opencv.so, looked up by this name when the module
// is loaded (forestLibrary): the module's library, which lives as long as the process.
#pragma once

#include "algo/models/forest/forest_library.h"

extern "C" ForestLibrary* morvatelForestLibrary();
