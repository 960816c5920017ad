/*
 * Embeds the prebuilt table image in the executable and hands out typed pointers into it. The
 * accessors only add an offset from the header to the start symbol, so nothing is computed or
 * copied at run time.
 */
#include "base/const_tables.h"

// The image made by the build step (tools/make_const_tables.cpp), placed in the read-only data of
// the program.
#ifndef MORVATEL_CONST_TABLES_FILE
#error "MORVATEL_CONST_TABLES_FILE must name the built table image"
#endif

// The 64-byte alignment of the start makes the header's 64-byte offsets real address alignment.
asm(".pushsection .rodata\n"
    ".balign 64\n"
    ".globl morvatel_const_tables_begin\n"
    ".type morvatel_const_tables_begin, @object\n"
    "morvatel_const_tables_begin:\n"
    ".incbin \"" MORVATEL_CONST_TABLES_FILE "\"\n"
    ".globl morvatel_const_tables_end\n"
    "morvatel_const_tables_end:\n"
    ".popsection\n");

extern "C" const uint8_t morvatel_const_tables_begin[];
extern "C" const uint8_t morvatel_const_tables_end[];

namespace const_tables {

namespace {
template <class T>
const T* at(size_t offset) {
    // For example, 80001 doubles take 640008 bytes, so the float table after them starts at
    // 640064. No check is made that the image matches these offsets.
    return reinterpret_cast<const T*>(morvatel_const_tables_begin + offset);
}
}  // namespace

const double* log10Add() { return at<double>(kLog10AddOffset); }
const float* log10AddFloat() { return at<float>(kLog10AddFloatOffset); }
const double* err() { return at<double>(kErrOffset); }
const float* errFloat() { return at<float>(kErrFloatOffset); }
const double* pair() { return at<double>(kPairOffset); }
const float* pairFloat() { return at<float>(kPairFloatOffset); }
size_t embeddedBytes() { return static_cast<size_t>(morvatel_const_tables_end - morvatel_const_tables_begin); }

}  // namespace const_tables
