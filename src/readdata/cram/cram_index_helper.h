// CramIndexHelper: the indexes of a CRAM file being written. Entries (one per slice, in file
// order) become lines of the .crai and records of a .bai whose virtual offsets are container
// offset << 16 | slice number within the container. Both are written to temporary files beside
// their names and appear under them only through publish, after the CRAM file itself.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_writer.h"
#include "readdata/cram/cram_index.h"

class IOHandle;

class CramIndexHelper : public BamIndexBaseHelper {
public:
    // Entries are written out in batches of this many.
    static constexpr size_t kBatch = 1024;

    // `indexName` null: "<cram>.crai" and "<cram>.bai"; a name ending in ".bai": only that .bai; in
    // ".crai": only that .crai; "": no index. Any other name throws std::invalid_argument
    // "Invalid cram index file name %s\n".
    CramIndexHelper(const std::string& cramPath, int nRef, const char* indexName);
    ~CramIndexHelper() override;
    CramIndexHelper(const CramIndexHelper&) = delete;
    CramIndexHelper& operator=(const CramIndexHelper&) = delete;

    void add(const cram_index& e);
    void flush();
    // Writes the rest and closes both index files (still under their temporary names).
    void finish() override;
    // Puts `tmp` (the finished CRAM file; none when empty) in place under `path`, then the indexes
    // under theirs. An index name whose index was given up (a .bai out of range) is removed, so no
    // stale index describes the new file.
    void publish(const std::string& tmp, const std::string& path);

    void merge_one(const BamIndexBaseHelper*, int, uint64_t, int) override;
    void merge(const BamIndexBaseHelper*, uint64_t) override;

    const std::string& craiPath() const { return crai; }
    const std::string& baiPath() const { return bai; }

private:
    void dropBai();

    std::deque<cram_index> pending;
    std::string cram, crai, bai;
    std::string craiTmp;
    int nRef = 0;
    std::unique_ptr<IOHandle> craiOut;
    std::unique_ptr<BamIndex> baiIndex;
    std::unique_ptr<BamIndexHelper> baiHelper;
    IndexedOutput baiOutput;
    bool baiWanted = false;
    bool finished = false;
    int64_t lastVoffset = 0;
    int64_t lastContainer = -1;
    int lastSlice = -1;
    int sliceNumber = 0;
};
