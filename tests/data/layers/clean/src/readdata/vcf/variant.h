#pragma once
#include "readdata/reference/locus.h"
