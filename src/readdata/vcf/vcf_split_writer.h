// A VCF output split by sample group: one main file with the columns all samples share and one
// VCF file per group with that group's sample columns. The shard engines write whole records into
// their parts as usual; the split happens when a part is appended, by re-reading its text. A
// record's pieces carry the same number in INFO "RECID" in every file, counted over the whole
// output, so that they can be joined again. Reference blocks written by the inherited gVCF logic
// go to the main file only, as records with one sample column.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/gvcf_writer.h"

class VCFSplitWriter : public GVCFWriter {
public:
    explicit VCFSplitWriter(const std::string& name);

    using VCFWriter::open;
    // Opens the main output on path and one plain VCFWriter per group on the group's path (the
    // map key), in map order; the vectors are the header positions of each group's samples.
    void open(const char* path, const std::map<std::string, std::vector<int>>& groups);
    // Splits ci's byte range of part into the main output and the group files.
    void copy(IOHandle* part, GenomeIndex::ContigIndex* ci) override;
    void close() override;
    // The main output gets the header without samples, each group file the header with its own.
    void writeHeader(VCFHeader* header) override;
    void setThreadCoop(thread_coop* coop) override;

    std::vector<std::string> paths;
    // Per header sample position: its group (-1 none); bit 30 marks the last sample of a group.
    std::vector<int> smgrps;
    std::vector<std::unique_ptr<VCFWriter>> writers;
    int64_t recid = 0;

    static constexpr int kLastOfGroup = 0x40000000;
};
