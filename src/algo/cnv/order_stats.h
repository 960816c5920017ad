// Medians and percentiles of arrays of doubles for the copy-number analysis. Every median of the
// family goes through the same quickselect, so the same data gives the same number everywhere
// (matrix caches, panel QC thresholds, segment statistics).
#pragma once

// Rearranges values[lo..hi] (both ends included) around values[pivotIndex]; returns the final
// position of a value equal to the pivot, nothing greater before it and nothing smaller after it.
// A pivot index outside [lo, hi] throws std::invalid_argument; a NaN pivot returns pivotIndex
// untouched; lo >= hi returns hi.
int partitionRange(double* values, int lo, int hi, int pivotIndex);
// The k-th smallest (0-based) of values[first..end-1]; the range is reordered.
double selectKth(double* values, int first, int end, int k);
// n >= 1. With inPlace clear the caller's array is left as it was.
double median(double* values, int n, bool inPlace);
// p in percent; linear interpolation at p * (n + 1) / 100, clamped to the extremes.
double percentile(double* values, int n, bool inPlace, double p);
// Sample standard deviation: 0 for n = 0, NaN for n = 1.
double standardDeviation(const double* values, int n);
