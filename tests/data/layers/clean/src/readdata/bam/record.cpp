#include "readdata/bam/record.h"
#include "readdata/io/handle.h"
