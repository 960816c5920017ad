#pragma once
// Small pieces the read-metrics algos share: switch options and reads without qualities.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

// A read stored without qualities ('*') holds 255 in every quality byte: such a read adds no
// quality anywhere, while its read and base counts still count.
inline bool hasQuals(const Read* r) { return r->length > 0 && r->quals && r->quals[0] != 255; }

// The value of a switch option: exactly "true" or "false" (OptionRefused otherwise).
inline bool switchValue(const OptionValue& value) {
    const std::string v = value.text;
    if (v == "true") return true;
    if (v == "false") return false;
    throw OptionRefused(std::string("set true or false for argument ") + value.name);
}

// Second end: paired and second of pair.
inline bool isSecondEnd(const Read* r) { return (r->flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2); }
