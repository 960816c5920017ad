// Packing base text into the record's 4-bit codes (BAM_NT16_STR: '=' 0, 'A' 1, ... 'N' 15; every
// other byte, lower case included, 0), two bases a byte, the first in the high half and an odd
// last base's low half 0, and unpacking codes into text. The CRAM reader packs every base of
// every record it builds and reads unpack the bases of every record they are made from, so the
// plain loops have vector twins (bam_seq_pack_avx2.cpp) that packBases and unpackBases pick when
// the processor has AVX2; the tests hold both to the same bytes.
#pragma once

#include <cstdint>

// The base of each 4-bit code.
inline constexpr char BAM_NT16_STR[] = "=ACMGRSVTWYHKDBN";

// n bases of text into (n + 1) / 2 bytes at out, with the fastest engine this processor runs.
void packBases(uint8_t* out, const char* text, int n);
// The plain engine, the reference the vector one is held to.
void packBasesScalar(uint8_t* out, const char* text, int n);
// Whether the processor runs the AVX2 engines; only then may packBasesAvx2 and unpackBasesAvx2
// be called.
bool packBasesAvx2Usable();
// The AVX2 engine: 32 bases a step.
void packBasesAvx2(uint8_t* out, const char* text, int n);

// The n bases packed at codes as n characters at out (exactly n: nothing past them is written).
void unpackBases(char* out, const uint8_t* codes, int n);
void unpackBasesScalar(char* out, const uint8_t* codes, int n);
// 32 bases a step.
void unpackBasesAvx2(char* out, const uint8_t* codes, int n);
