// Sorting VCF-like lines that arrive in any order into one VCF file in `VcfLineRecord` order,
// with its index.
//
// Lines never wait in memory while they are added: each goes straight to the open chunk file of
// its contig group (consecutive contigs form a group; at most `maxLines` lines per chunk). At
// the end every group, as a task of the pool, sorts its chunks one at a time in memory, merges
// them into one BGZF group file with its index, and appends that file to the output when its
// turn comes: groups work in parallel, only the appends (copies of whole blocks) go in contig
// order, one group after the other. Chunk and group files are new unique files, removed after a
// failure too.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_line_record.h"

class thread_coop;
class VCFHeader;
class VCFWriter;
struct Contig;

class VcfSorter {
public:
    struct Chunk {
        FILE* file = nullptr;  // open while the chunk is being filled
        std::string path;
        int lines = 0;
    };
    // One group's work item, consumed by its task.
    class Data {
    public:
        virtual ~Data() = default;
        int group = 0;
        VCFWriter* writer = nullptr;  // the output, not owned
    };

    VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output, int maxLines,
              int groups);
    // Finishes the output if that has not happened (a failure then is dropped) and removes every
    // temporary file left. After a failed addFile, or while an exception unwinds, it writes no
    // output: it would look whole without being so.
    virtual ~VcfSorter();
    VcfSorter(const VcfSorter&) = delete;
    VcfSorter& operator=(const VcfSorter&) = delete;

    virtual void setHeader(const VCFHeader& h);
    // Takes every line of an open stream; the caller closes it. A last line without its newline
    // (a file cut short) and a #CHROM line other than the first one met are refused (runtime_error
    // naming the file and line).
    virtual void addFile(FILE* f);
    virtual void addFile(const char* path);
    // Whether a #CHROM line was among the lines added.
    bool sawColumnLine() const { return !columnLine.empty(); }
    // Writes the output from everything added so far.
    virtual void merge();
    // Merges once when that has not happened yet; later calls do nothing.
    virtual void finish();

    void sortGroup(Data* data);

    thread_coop* coop = nullptr;  // runs the group tasks; null: on the caller's thread
    std::string tempDir;          // of the temporary files; empty: beside the output

private:
    void addStream(FILE* f, const char* source);
    void checkLine(const char* source, long lineNumber, const char* text, long n);
    // Throws naming the file, the line, the contig and the position when a data line's position
    // is past kMaxVcfPosition.
    void checkPosition(const char* source, long lineNumber, const char* text, long n);
    void addLine(const char* text, long n);
    void sortChunk(const Chunk& chunk);
    void removeTemporaries();

    std::string name;
    const std::vector<Contig>* contigs;
    std::string output;
    std::vector<std::vector<Chunk>> groups;
    std::vector<int> contigGroup;
    VcfContigMap contigIndex;
    int maxLines;
    std::unique_ptr<VCFHeader> header;
    int turn = 0;
    bool failed = false;     // a group failed: later groups skip their appends
    bool lostLines = false;  // an addFile failed part-way
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<char> line;
    std::string columnLine, columnSource;  // the first #CHROM line added, and its file
};

// Sorts the lines of all the files into output (the files are not changed). The header written
// is the given one, else the first file's.
void sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* coop);

// As sortVcfFiles, with `maxLines` lines per chunk.
void sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* coop,
                  int maxLines);
