// Active-region trimming: shrinks an assembled region to the span its haplotypes' events need,
// chooses the padding to keep around it, and cuts every candidate haplotype (the reference one
// included) to that span, dropping duplicates. Keeps no state between calls.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/haplotype.h"

struct TrimmerSettings {
    int indelPadding = 150;
    int snpPadding = 20;
    int maxExtension = 25;
    bool markIndelFlanks = false;
    bool padForDeletions = false;
};

// out receives the trimmed haplotypes in sequence order (appended; the caller owns them). The two
// regions are written only when there is at least one event.
void trimActiveRegion(const TrimmerSettings& settings, const GenomeLoc& region, int maxPadding,
                      const Haplotype& ref, const std::vector<Haplotype*>& haps,
                      const std::vector<Event>& givenEvents, GenomeLoc& trimmedRegion,
                      GenomeLoc& trimmedPaddedRegion, std::vector<std::unique_ptr<Haplotype>>& out,
                      bool useCallableSpan, FILE* debugOut);
void trimActiveRegionNoEvents(const TrimmerSettings& settings, const GenomeLoc& region, int maxPadding,
                              const Haplotype& ref, const std::vector<Haplotype*>& haps,
                              GenomeLoc& trimmedRegion, GenomeLoc& trimmedPaddedRegion,
                              std::vector<std::unique_ptr<Haplotype>>& out, bool useCallableSpan,
                              FILE* debugOut);

// The part of h that covers the reference span [s, e): its bases and cigar. Throws
// std::runtime_error "aln_start < 0 || aln_end < 0" when the span cannot be cut, and
// "Unsupported cigar operator in trimCigar" for N, H, P or B.
std::unique_ptr<Haplotype> cutHaplotype(const Haplotype& h, int s, int e, const char* contig);
