// Finding where two byte ranges first differ, eight bytes at a time. Read encoders compare a
// read's bases with the reference it is aligned to, where almost every base matches: a word
// compare skips the matching stretches instead of looking at each base.
#pragma once

#include <cstddef>

// Index of the first byte where a and b differ, or n when the n bytes are equal.
size_t first_difference(const char* a, const char* b, size_t n);
