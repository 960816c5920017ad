// One read carried through the realignment of a target: its soft-clip counts, the scores of its
// input alignment, the new start and cigar it may get from the best consensus, and the rebuilt
// record written in place of the input record. The input read is never modified.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "readdata/bam/bam_record.h"

class Read;

class AlignedRead {
public:
    AlignedRead(Read* read, int headClip, int tailClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // New cigar = the input cigar without its leading and trailing clip elements (S, H, P).
    void setCoreCigar();
    // New cigar = core with the input cigar's leading and trailing clip elements around it.
    void setCigarWithClips(const std::vector<uint32_t>& core);
    // Whether the new alignment differs from the input one and moves the read at most maxShift
    // bases; sets the new start to the input start when none was set.
    bool isChanged(int maxShift);
    // The edit distance of the new alignment against the window text starting at windowStart.
    void computeNM(std::string_view window, int64_t windowStart);
    // The record to write: the input record, or one rebuilt with the new alignment, "OC", "OP",
    // the new "NM" and without "MD". Built once; with release the caller owns it.
    bam1_t* getRecord(bool release);

    int64_t start() const;  // the new start, or the input start
    const std::vector<uint32_t>& cigarInUse() const;

    Read* read;
    int headClip;
    int tailClip;
    int NM = 0;
    int64_t newStart = -1;
    std::vector<uint32_t> newCigar;
    int realignedMapQ;
    int mismatchScore = 0;
    int alignedScore = 0;

private:
    struct RecordDeleter {
        void operator()(bam1_t* b) const { bam_destroy1(b); }
    };
    std::unique_ptr<bam1_t, RecordDeleter> record;
    std::vector<uint32_t> inputCigar;
};

inline bool isClipOp(int op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }
