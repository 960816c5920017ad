// Merging sorted pieces of VCF-like text into one sorted, indexed VCF file.
//
// A piece is a range [begin, end) of a file, plain or BGZF (positions are BGZF virtual offsets
// then; end <= 0 means to the end of the file), already in `VcfLineRecord` order. The pieces are
// read by max(1, threads / 2) read-ahead streams, each merging a slice of the pieces on its own
// thread, and one heap on the calling thread writes the records through a VCFWriter, which also
// builds the output's index. Records of contigs outside `contigs` and header lines are dropped.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class thread_coop;
class VCFHeader;
class VCFWriter;
struct Contig;

using VcfRanges = std::map<std::string, std::vector<std::pair<long, long>>>;

// Writes output from the ranges. Without a header the first path's header is written (none at
// all without ranges). With a pool the output's blocks are compressed on it. On failure the
// output is not left behind.
void mergeVcfRanges(const std::string& name, const std::vector<Contig>* contigs, const VcfRanges& ranges,
                    const char* output, VCFHeader* header, int threads, thread_coop* coop);
// The same for whole files, each one range (0, -1) in list order.
void mergeVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                   const char* output, VCFHeader* header, int threads, thread_coop* coop);
// Reads the header at the start of path (whatever VCFHeader::read finds there).
void readVcfHeader(const char* path, VCFHeader* header);
// Closes and removes the unfinished output of a writer whose work failed, and frees its index.
void abandonVcfWriter(VCFWriter& writer);
