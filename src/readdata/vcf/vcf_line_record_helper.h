// Buffers the VCF-like lines one worker produces and writes them as sorted runs into a part file
// of its own; the runs of all workers are merged afterwards with mergeVcfRanges, which reads the
// `parts` map as it stands. One helper belongs to one thread.
//
// Lines are packed into blocks of at least 1 MiB, so buffering costs one copy and no allocation
// per line. When the buffered bytes reach the limit the records are sorted and written as one
// run; by default every run of a helper goes into one part file (the next run begins where the
// last ended), with vcf_merge_one_file_per_worker=0 every run is a part file of its own.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/vcf_line_record.h"

class IOHandle;

class VcfLineRecordHelper {
public:
    VcfLineRecordHelper(const std::string& name, const std::string& file, const std::string& tempDir, long limitBytes);
    ~VcfLineRecordHelper();
    VcfLineRecordHelper(const VcfLineRecordHelper&) = delete;
    VcfLineRecordHelper& operator=(const VcfLineRecordHelper&) = delete;

    // Buffers line (len bytes followed by a NUL, ending with its newline); contig and pos must
    // match its first two columns. The caller may reuse its buffer at once.
    void add(int contig, int pos, const char* line, int len);
    // Writes the buffered lines as one sorted run.
    void sort();
    // The last run, then the part is closed; `parts` is complete afterwards.
    void close();

    std::string name;
    std::string file;
    std::string tempDir;
    std::string partPath;
    long limitBytes;
    std::deque<VcfLineRecord> records;
    long bufferedBytes = 0;
    std::unique_ptr<IOHandle> part;
    long rangeStart = 0;
    // Part path -> its runs as (begin, end) positions of the part's reader, in write order.
    std::map<std::string, std::vector<std::pair<long, long>>> parts;

private:
    void closePart();
    void releaseBlocks();

    char* block = nullptr;
    long blockUsed = 0;
    long blockBytes = 0;
    std::deque<char*> blocks;
};
