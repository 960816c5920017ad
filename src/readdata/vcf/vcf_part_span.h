#pragma once
// Where the records of a VCF file begin and end, read in order (not through an index, whose
// ranges depend on the program that wrote it): the merge of a sharded run's parts compares these
// to refuse parts that repeat, overlap or come out of genome order.

#include <cstdint>
#include <map>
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

// Throws std::runtime_error "<name>: ..." naming the file when it cannot be read or a record's
// position cannot be read.
VcfPartSpan readVcfPartSpan(const std::string& name, const char* file);

// Refuses (std::invalid_argument "<name>: part file ..." naming both parts) a list of a sharded
// run's parts in which a part repeats or overlaps the one before it, or comes before it in genome
// order, and gVCF parts that share a contig with their neighbour when either of the two is no
// slice of a sharded run: without its edge lines the merge cannot tell where such a part's range
// begins or ends, and would join its reference blocks wrongly. Parts without records are passed
// over.
void checkVcfPartOrder(const std::string& name, const std::vector<std::string>& parts);

// What a part's header says of it: the contigs it knows with their lengths, the callers named by
// its "##MorvatelCommandLine.<algo>" lines, whether it is a gVCF, and the stretches of the
// --shard run that wrote it (0-based [start, end), by contig; empty when the run had no --shard
// or its command line cannot be read).
struct VcfPartHeader {
    std::vector<std::pair<std::string, uint32_t>> contigs;  // in header order; length 0: not given
    std::vector<std::string> callers;
    bool gvcf = false;
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> loci;
    // The run also had --interval: it called only inside those, so its edges need not be the
    // stretches' edges.
    bool intervals = false;

    // Takes one header line (without its line end).
    void addLine(const std::string& line);
    // The length of a contig of the header; 0 when it has none.
    uint32_t contigLength(const std::string& contig) const;
    // The position of a contig in the header's order; -1 when absent.
    long contigRank(const std::string& contig) const;
    // The stretches on a contig, clipped to its length ("to the end of the contig" included).
    std::vector<std::pair<uint32_t, uint32_t>> stretches(const std::string& contig) const;
    // "c1:1-60000,c2": the stretches as the user writes them.
    std::string lociText() const;
};

// Reads the header lines of a part file; throws std::runtime_error "<name>: ..." naming the file
// when it cannot be read.
VcfPartHeader readVcfPartHeader(const std::string& name, const char* file);

// Refuses (std::invalid_argument "<name>: part file ...") the parts of a merge run by algo `name`
// that another caller wrote or that differ from the first part in output mode (gVCF or plain
// VCF), whose --shard stretches overlap, and a stretch that ends (or starts) inside a contig where
// no other part's stretch goes on (or ends), naming the missing stretch. Whole contigs that no part
// covers between the first part's and the last part's get one warning on stderr.
void checkVcfPartSet(const std::string& name, const std::vector<std::string>& parts,
                     const std::vector<VcfPartHeader>& headers);
