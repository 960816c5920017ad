// The haplotype BAM of the haplotype-based callers: for every active region, each candidate
// haplotype as a pseudo-read (HapRead) and each read of the region aligned through the haplotype
// it fits best (RealignedRead, readdata/reads/read.h).
//
// How the writer is used. The algo owns one main HapBamWriter, made in its constructor from the
// merged input header and its output header model, opened on the user's path in open(). Every
// engine holds a copy (copy constructor): at each shard start the copy opens a fresh temporary
// part (a whole BAM file with header, no index); while it walks the regions it calls
// flushBefore(region start - 100) and then addRecord for the region's records, which wait in a
// heap until no later region can put a record before them; at the shard's stop it closes the part
// (the rest of the heap is written) and passes the part's name in its result. The algo's
// accumulate (merge thread, genome order) hands each part to merge() on the main instance, which
// appends its records and drops, at the start of the part, the records of regions that the
// previous part already wrote (a region crossing a shard edge is processed by both shards).
// close() on the main instance finishes the file and its .bai.
//
// Every record carries a "ZH" tag "A<region start>_<region end>_H<haplotype index>"; merge() reads
// the region span from it.
//
// Threads: each copy belongs to its engine's thread; the main instance is used by open,
// accumulate and close, which never run at the same time. The copies share the main instance's
// BAM header read-only, so the main instance must outlive them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

class BamWriter;
class Haplotype;
class MergedBAMHeader;
class SamHeader;

// A candidate haplotype shown as a read: name "HAPLOTYPE", mapping quality 60, flag 0x40, the
// haplotype's bases and cigar at its start, the shared block of 'N' qualities. It views the
// haplotype, which must outlive it; contig, mate contig, input and read group come from the model
// read (the region's first read).
class HapRead : public Read {
public:
    HapRead(const Haplotype& hap, const Read& model);
};

// Edit distance of a record's alignment to the reference (mismatches plus inserted and deleted
// bases), the NM value readers expect; -1 when the alignment leaves [refStart, refEnd). refAt
// points at the base of position 0 (refAt + refStart is the window's first base).
int alignmentEditDistance(const bam1_t* rec, const char* refAt, Locus refStart, Locus refEnd);

// One record of the haplotype BAM: the read (a HapRead or a realigned read) standing alone, its
// pairing fields cleared (a mate may lie in no region or be realigned elsewhere, and a haplotype
// has none); MAPQ replaced when mapq >= 0; a haplotype's record (readIndex < 0) with the model
// read's read group; NM against the reference window [refStart, refEnd) (refAt indexed by
// position); ZH "A<start>_<end>_H<hap>" of the region [regionStart, regionEnd) and, for a read,
// ZR "A<start>_<end>_H<hap>_R<readIndex>".
struct BamRecordFree {
    void operator()(bam1_t* rec) const { bam_destroy1(rec); }
};
using HapBamRecordPtr = std::unique_ptr<bam1_t, BamRecordFree>;
HapBamRecordPtr hapBamRecord(Read& r, int hap, int readIndex, int mapq, const Read& model, const char* refAt,
                          Locus refStart, Locus refEnd, Locus regionStart, Locus regionEnd);

class HapBamWriter {
public:
    // The main instance: the output header is `model` (which already holds the caller's @PG line)
    // with the merged input header's read groups.
    HapBamWriter(const MergedBAMHeader* merged, SamHeader& model, const std::map<std::string, std::string>& options);
    // An engine's copy: same header (not owned), same options, empty heap, nothing open.
    HapBamWriter(const HapBamWriter& other);
    HapBamWriter& operator=(const HapBamWriter&) = delete;
    virtual ~HapBamWriter();

    // Opens `path` (a file made by createUniqueFile, or "-"): the main instance builds a .bai,
    // copies do not. Option "bam_compression" sets the level.
    void open(const char* path);
    // Takes a finished record (allocated with bam_init1). A record before the last position given
    // to flushBefore on its contig, or before a record already written, would make the file
    // unsorted: std::logic_error.
    void addRecord(bam1_t* rec);
    // Writes, in record order, the buffered records that start before pos.
    void flushBefore(int pos);
    // Finishes the file (a copy writes its whole heap first).
    void close();
    // Main instance: appends part `path` (made by a copy) and deletes it.
    void merge(const char* path);

    bool isOpen() const { return writer != nullptr; }
    bam1_header_t* bamHeader() const { return header; }

    // Record order: contig, position, forward strand first, name, flag, MAPQ, mate contig, mate
    // position, insert size, then the record's bytes, so that equal keys keep one order.
    static bool recordLess(const bam1_t* a, const bam1_t* b);

private:
    struct HeapOrder {
        bool operator()(const bam1_t* a, const bam1_t* b) const { return recordLess(b, a); }
    };
    void writeRecord(const bam1_t* rec);

    std::vector<bam1_t*> heap;
    bam1_header_t* header = nullptr;  // owned by the main instance only
    std::map<std::string, std::string> options;
    std::unique_ptr<BamWriter> writer;
    bool copy = false;
    int lastContig = -2;
    int lastRegionEnd = 0;
    // What addRecord must not go before: the last flushBefore position, on the contig of the
    // record added last before it, and the last record written.
    int addedContig = -1;
    int boundContig = -1;
    int boundPos = 0;
    int writtenContig = -1;
    int writtenPos = 0;
};
