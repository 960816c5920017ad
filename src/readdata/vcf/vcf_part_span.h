#pragma once
// Where the records of an indexed VCF file begin and end, found through its index without reading
// the whole file: the merge of a sharded run's parts compares these to refuse parts that repeat,
// overlap or come out of genome order.

#include <cstdint>
#include <string>
#include <vector>

struct VcfPartSpan {
    bool empty = true;           // no records at all
    // The contigs in genome order: those of the header's contig lines, else those of the index.
    std::vector<std::string> contigs;
    std::string firstContig, lastContig;
    int64_t firstPos = 0, lastPos = 0;  // POS (1-based) of the first and of the last record
    bool referenceBlocks = false;  // a gVCF: its header describes reference-block bands
    bool slice = false;            // written as a slice of a sharded run: "#FGQB" lines mark its edges
};

// Throws std::runtime_error "<name>: ..." naming the file when its index cannot be loaded or a
// record's position cannot be read.
VcfPartSpan readVcfPartSpan(const std::string& name, const char* file);

// Refuses (std::invalid_argument "<name>: part file ..." naming both parts) a list of a sharded
// run's parts in which a part repeats or overlaps the one before it, or comes before it in genome
// order, and gVCF parts that share a contig with their neighbour when either of the two is no
// slice of a sharded run: without its edge lines the merge cannot tell where such a part's range
// begins or ends, and would join its reference blocks wrongly. Parts without records are passed
// over.
void checkVcfPartOrder(const std::string& name, const std::vector<std::string>& parts);
