// Ordered output of one engine's reads with their mate fields brought in line. Realignment moves
// reads and changes their cigars, so the mate position, "MC", "MQ" and template length of their
// mates must follow. The fixer buffers the reads in coordinate order, pairs the two reads of a
// pair by name while both are at hand, rewrites the mate fields of both from their current
// records, and writes a read once the input has moved 400 bases past it (and past its awaited
// mate). Only reads whose position lies inside the engine's shard are written.
//
// The buffered records are the read source's own (never modified: written through a copy) or
// realigned rebuilds the entries own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "readdata/bam/bam_record.h"
#include "readdata/reference/locus.h"

struct MateFixEntry {
    // An entry over rec's own fields; owns rec when owns is true (it is then freed with the entry).
    MateFixEntry(bam1_t* rec, bool owns);
    ~MateFixEntry();
    MateFixEntry(const MateFixEntry&) = delete;
    MateFixEntry& operator=(const MateFixEntry&) = delete;

    // Fixes the mate fields of this entry (the earlier mate) and later from their current records.
    void pairWith(MateFixEntry& later);
    // Replaces a record this entry does not own by an owned copy.
    void ownCopy();
    const char* name() const { return bam_get_qname(record); }

    bam1_t* record;
    int position;
    int matePosition;
    int templateLength;
    uint16_t bin;
    uint8_t mateMapQ = 0;
    bool noMateQual = false;
    bool mateFixed = false;
    std::string mateCigar;
    bool isModified = false;
    bool ownsRecord;
    bool inBuffer = false;
    bool kept = false;
};

// Total order of entries: contig (unmapped last), position, strand, name, flag, mapping quality,
// mate contig, mate position, template length, bin, then cigar, sequence and quality bytes.
int compareMateFixEntries(const MateFixEntry& a, const MateFixEntry& b);

class RealignMateFixer {
public:
    using Sink = std::function<void(const bam1_t*)>;

    void init(Sink sink, int insertSizeLimit, int emitDistance = 200, size_t bufferLimit = 150000);
    // New shard [shardStart, shardEnd): drops everything held; entries before p are discarded.
    void reset(Locus p, Locus shardStart, Locus shardEnd);
    void addRead(std::unique_ptr<MateFixEntry> entry, bool canFlush);
    void flushAtShardEnd();
    void setTrace(FILE* f) { trace = f; }

    uint32_t lastMateFixLoc = 0;
    int lastForcedFlush = -1;  // position of the last forced flush of this shard, -1 none
    size_t buffered() const { return buffer.size(); }

private:
    struct Less {
        bool operator()(const MateFixEntry* a, const MateFixEntry* b) const { return compareMateFixEntries(*a, *b) < 0; }
    };
    bool wouldRegister(const MateFixEntry& e) const;
    void writeOut(MateFixEntry* e);
    void eraseMate(const std::string& name);
    void release(MateFixEntry* e) { owned.erase(e); }

    Sink sink;
    int limit = 3000;
    int emitDistance = 200;
    size_t bufferLimit = 150000;
    FILE* trace = nullptr;
    Locus shardStart = 0, shardEnd = 0;
    std::multiset<MateFixEntry*, Less> buffer;
    std::unordered_map<std::string, MateFixEntry*> forMateMatching;
    std::unordered_map<const MateFixEntry*, std::unique_ptr<MateFixEntry>> owned;
    uint64_t added = 0;
};
