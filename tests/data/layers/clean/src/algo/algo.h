#pragma once
#include "readdata/reads/read.h"
#include "generated_version.h"
