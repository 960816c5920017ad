#pragma once
#include "readdata/vcf/variant.h"
