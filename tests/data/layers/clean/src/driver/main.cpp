#include "algo/caller/caller.h"
#include "base/log.h"
