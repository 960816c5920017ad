/*
 * Turns the slice entries of a CRAM being written into lines of a gzipped .crai and records of a
 * .bai. Entries queue up and flush drains them in the order they were added, which lets it number
 * slices by comparing each entry with the one before. finish drains the rest and closes both
 * outputs; publish calls it and then moves the files to their final names. A refused .bai is given
 * up alone, while a failed .crai write throws.
 */
#include "readdata/cram/cram_index_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/gzip_handle.h"
#include "readdata/io/iohandle.h"

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int nRef_, const char* indexName)
    : cram(cramPath), nRef(nRef_) {
    if (!indexName) {
        crai = cram + ".crai";
        bai = cram + ".bai";
    } else {
        std::string name = indexName;
        if (name.ends_with(".bai")) bai = name;
        else if (name.ends_with(".crai")) crai = name;
        else if (!name.empty()) throw std::invalid_argument(err_fmt("Invalid cram index file name %s\n", indexName));
    }
    if (!crai.empty()) {
        craiTmp = uniqueFileBeside(crai, ".tmp_");
        // Cleared so that a null handle with errno still 0 is reported as out of memory, not as an
        // older error.
        errno = 0;
        IOHandle* inner = IOHandle::create(craiTmp.c_str(), "wx");
        if (inner) craiOut.reset(new GzipHandle(inner, -1));
        if (!craiOut || craiOut->error()) {
            const int err = craiOut && craiOut->error() ? craiOut->error() : errno;
            craiOut.reset();
            // The destructor does not run when a constructor throws, so the temporary file is
            // removed here.
            TempFiles::remove(craiTmp);
            throw std::runtime_error(
                err_fmt("Failed to open file %s, %s\n", crai.c_str(), err ? strerror(err) : " Out of memory"));
        }
    }
    if (!bai.empty()) {
        baiWanted = true;
        baiIndex = std::make_unique<BamIndex>(bai.c_str(), nRef, true);
    }
}

CramIndexHelper::~CramIndexHelper() {
    // The helper writes into the index when destroyed, so it must go before the index.
    baiHelper.reset();
    baiIndex.reset();
    craiOut.reset();
    if (!craiTmp.empty()) TempFiles::remove(craiTmp);
}

void CramIndexHelper::merge_one(const BamIndexBaseHelper*, int, uint64_t, int) {
    throw std::runtime_error("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::merge(const BamIndexBaseHelper*, uint64_t) {
    throw std::runtime_error("CramIndexHelper::merge not implemented");
}

void CramIndexHelper::add(const cram_index& e) {
    pending.push_back(e);
    if (pending.size() >= kBatch) flush();
}

void CramIndexHelper::dropBai() {
    // The .bai cannot describe this file: its message, and no .bai (the .crai goes on).
    baiHelper.reset();
    baiIndex->state = -2;
    baiOutput.writeIndex(*baiIndex, bai);
    // A null index makes flush and finish skip the .bai from here on; baiWanted stays true, so
    // publish still goes through baiOutput.
    baiIndex.reset();
}

void CramIndexHelper::flush() {
    for (const cram_index& e : pending) {
        if (craiOut) {
            char line[128];
            int n = snprintf(line, sizeof line, "%d\t%d\t%d\t%" PRId64 "\t%d\t%d\n", e.refid, e.start + 1, e.span,
                             e.offset, e.slice, e.len);
            if (craiOut->write(line, (size_t)n) != n)
                throw std::runtime_error(err_fmt("Failed to write to file %s, %s\n", crai.c_str(),
                                                 strerror(craiOut->error() ? craiOut->error() : EIO)));
        }
        if (!baiIndex) continue;
        // Offset/landmark pairs 1000/200, 1000/200, 1000/900, 5000/150 get slice numbers 0, 0, 1,
        // 0: a repeated landmark is the same slice again.
        if (e.offset != lastContainer) sliceNumber = 0;
        else if (e.slice != lastSlice) sliceNumber++;
        lastContainer = e.offset;
        lastSlice = e.slice;
        // Container offset 1000 and slice number 1 give 1000 * 65536 + 1 = 65536001.
        lastVoffset = e.offset * 65536 + sliceNumber;
        if (!baiHelper) baiHelper = std::make_unique<BamIndexHelper>(baiIndex.get(), (uint64_t)lastVoffset);
        if (baiHelper->bi_add(e.refid, e.start, e.start + e.span, 0, (uint64_t)lastVoffset, nullptr) == -2) dropBai();
    }
    pending.clear();
}

void CramIndexHelper::finish() {
    if (finished) return;
    flush();
    // Set before the close, so a later call returns at once even if the close throws.
    finished = true;
    if (craiOut) {
        int r = craiOut->close();
        int err = craiOut->error();
        craiOut.reset();
        if (r != 0 || err)
            throw std::runtime_error(
                err_fmt("Failed to write to file %s, %s\n", crai.c_str(), strerror(err ? err : EIO)));
    }
    if (baiIndex) {
        if (!baiHelper) baiHelper = std::make_unique<BamIndexHelper>(baiIndex.get(), (uint64_t)lastVoffset);
        baiHelper->closeChunks((uint64_t)lastVoffset, 0);
        baiHelper.reset();  // stores its count of entries without coordinate in the index
        baiOutput.writeIndex(*baiIndex, bai);
        baiIndex.reset();
    }
}

void CramIndexHelper::publish(const std::string& tmp, const std::string& path) {
    finish();
    if (baiWanted) baiOutput.publish(tmp, path);
    else if (!tmp.empty()) commitFile(tmp, path);
    if (!craiTmp.empty()) {
        commitFile(craiTmp, crai);
        // Emptied so that the destructor has nothing to remove.
        craiTmp.clear();
    }
}
