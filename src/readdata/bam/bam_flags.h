// The bits of a BAM record's FLAG field. Code tests them by name; a mask of several bits is
// written as the OR of the names, so a reader sees which reads it keeps or drops.
#pragma once

#include <cstdint>

enum : uint16_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

// The FLAG field in a read's flags value, which carries bits of its own above the field's 16.
constexpr unsigned kBamFlagField = 0xffff;
