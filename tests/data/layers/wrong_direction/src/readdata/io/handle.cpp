#include "readdata/reads/read.h"
