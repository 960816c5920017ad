#include "readdata/io/handle.h"
#include "readdata/io/bgzf.h"
