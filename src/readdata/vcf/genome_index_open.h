// Choosing the index kind of a data file: GenomeIndex::create and createForOutput return the
// concrete index (tabix or linear) and so sit above every kind. They are declared in GenomeIndex and
// defined in genome_index_open.cpp, which keeps genome_index.h free of the indexes that derive
// from it.
#pragma once

#include "readdata/vcf/genome_index.h"
