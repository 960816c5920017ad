// The segment table of a copy-number calling run: one header line, then per segment
// "Sample Chromosome Start End Num_Probes Segment_Mean Segment_Call" by tabs, Start 1-based,
// End inclusive, the mean on the linear scale ("%f") and the call "+", "-" or "0". Rows go contig
// by contig in the order of the contig list handed to the writer. Dosecall reads the table back
// over its own targets and signal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segments.h"

// Written under a temporary name and published complete; failures throw std::runtime_error
// naming the file.
void writeSegmentTable(const Segments& segs, const char* path, const char* sampleName,
                       const std::vector<std::string>& contigs);
struct SampleSegments {
    const Segments* segs;
    const char* sampleName;
};
// Several samples in one table, sample after sample.
void writeSegmentTable(const std::vector<SampleSegments>& samples, const char* path,
                       const std::vector<std::string>& contigs);
// Rows must cover the targets in order from the first one. A missing file throws
// std::invalid_argument; a malformed row, another sample, or a row that does not match the targets
// (or points past them) throws std::runtime_error.
std::unique_ptr<Segments> readSegmentTable(const std::string& sampleName, const char* path,
                                           const std::vector<NamedInterval*>& targets, const double* signal);
