#include "readdata/reference/locus.h"

#include "algo/algo.h"
