// Reference genome access: a FASTA file read through its .fai index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"

class IOHandle;

// One contig of the .fai index.
struct FaiEntry {
    uint32_t index;      // line of the entry in the .fai, from 0
    uint32_t length;     // bases of the contig
    uint32_t lineBases;  // bases on each full line
    uint32_t lineBytes;  // bytes of each full line, line end included
    uint64_t offset;     // byte offset of the first base in the FASTA
};

struct FaiIndex {
    std::vector<std::string> names;  // file order
    std::map<std::string, FaiEntry, std::less<>> entries;
};

// The reference reader. The handle built from a path owns the index; copies made for other threads
// share it and read through a stream of their own, so their positions never disturb each other.
// A handle is used by one thread at a time.
class FAHandle {
public:
    // Opens the FASTA, checks the lines before the first '>' and loads the existing index
    // ("<fasta>.fai", else the FASTA name with its extension replaced by ".fai").
    // Throws std::invalid_argument on failure.
    explicit FAHandle(const char* path);
    FAHandle(const FAHandle& other);
    FAHandle& operator=(const FAHandle&) = delete;
    ~FAHandle();

    // Writes the upper-cased bases of [start, end) of the contig to out (no NUL) and returns their
    // number: end is clipped to the contig, an empty or out-of-contig range gives 0. Returns -1 for
    // an unknown contig (silently) or after printing an error; the handle stays usable.
    int fetch(const char* contig, Locus start, Locus end, char* out);

    // Appends the index's contigs not yet in positions, in index order, recording each name's
    // position in out. Returns the number of index entries. Names point into the shared index.
    long getContigs(std::vector<Contig>& out, std::map<std::string, int>& positions) const;

    // Fills an empty index from a .fai file; 0 on success, -1 after printing why.
    static int loadFai(FaiIndex& index, const char* path);

    const std::string& getPath() const { return path; }
    const FaiIndex& getIndex() const { return *index; }
    bool copy() const { return isCopy; }

private:
    std::string path;
    std::shared_ptr<const FaiIndex> index;
    std::unique_ptr<IOHandle> file;
    bool isCopy = false;
};
