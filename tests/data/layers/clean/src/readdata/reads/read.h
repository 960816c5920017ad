#pragma once
#include "readdata/bam/record.h"
#include "readdata/vcf/variant.h"
