// Opening a handle by name: IOHandle::create, create_gz and file_size choose the concrete handle
// (local file, HTTP or S3 object, BGZF over either) and so sit above all of them. They are declared
// in IOHandle and defined in iohandle_open.cpp, which keeps iohandle.h free of the handles that
// derive from it.
#pragma once

#include "readdata/io/iohandle.h"
