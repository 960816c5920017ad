// Checks shared by the two binning indexes (.bai and .tbi) on what they load: the bins' places on
// the contig and the file ranges their chunks give. A damaged or foreign index that passes its
// own format checks would otherwise leave records out of every query without a word.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Whether two BGZF virtual offsets name the same place: the end of one block and the start of the
// next are the same place, and indexers write either.
bool sameBgzfPlace(uint64_t a, uint64_t b);

// The first position a bin of the 14/17/20/23/26-bit binning scheme covers; -1 for a number
// that is no bin of it (the pseudo-bin included).
int64_t binFirstPosition(uint32_t bin);

// The chunks of one contig (virtual offset ranges, end exclusive) taken together: every record of
// the contig lies in one of them, so they cover one range without a gap. Returns false when they
// leave a gap; sets lo and hi to the range covered (both 0 without chunks). Empty chunks are
// left out.
bool chunksCoverOneRange(std::vector<std::pair<uint64_t, uint64_t>> chunks, uint64_t* lo, uint64_t* hi);

// Whether a linear-index offset can be that of a window of the contig whose chunks cover
// [lo, hi): 0 (a window before the contig's first read) or a place inside the range.
bool windowInRange(uint64_t offset, uint64_t lo, uint64_t hi);
