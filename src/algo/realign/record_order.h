// Output order of the records of one window, cheaply: contig and position decide almost always,
// then strand and name, so those are sorted as plain numbers (a few name bytes, past the prefix the
// names at one position share), and the whole-record comparison (`bam_compare_records`, level 4:
// tags included) runs only among records those numbers cannot tell apart.
#pragma once

#include <cstddef>

#include "readdata/bam/bam_record.h"

// Sorts records[0, n) stably by bam_compare_records(a, b, 4, 0, 0): the order a stable sort by
// that comparison gives.
void sortInRecordOrder(bam1_t** records, size_t n);
