#include "algo/algo.h"
#include "algo/caller/caller.h"
