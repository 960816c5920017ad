// One aligned read as every algo sees it: the decoded header fields of an alignment record and a
// few virtual operations. The read source turns each record it keeps into a BAMRead, which owns a
// private copy of the record with room for the decoded bases behind its data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reference/locus.h"

struct ReadGroupInfo;
struct ReadClip;

// Extended read flags (read flags value = extFlags << 16 | flag).
enum : unsigned {
    READ_EXT_BAD_MATE = 1,   // paired, mate mapped on another contig
    READ_EXT_MALFORMED = 2,
    READ_EXT_MAPQ255 = 4,
    READ_EXT_MAPQ0 = 8,
    READ_EXT_BAD_CIGAR = 16,
};

// The extended bits in a read flags value, and the masks of reads the algos leave out by default.
enum : unsigned {
    READ_FLAG_BAD_MATE = READ_EXT_BAD_MATE << 16,
    READ_FLAG_MALFORMED = READ_EXT_MALFORMED << 16,
    READ_FLAG_MAPQ255 = READ_EXT_MAPQ255 << 16,
    READ_FLAG_MAPQ0 = READ_EXT_MAPQ0 << 16,
    READ_FLAG_BAD_CIGAR = READ_EXT_BAD_CIGAR << 16,
};
// Unmapped, secondary, QC-fail, duplicate, MAPQ 255: the callers' default read_flag_mask.
constexpr unsigned kCallerReadFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP | READ_FLAG_MAPQ255;
// The callers' mask and reads whose mate maps elsewhere: the pileup caller's default read_flag_mask.
constexpr unsigned kPileupReadFlagMask = kCallerReadFlagMask | READ_FLAG_BAD_MATE;
// Unmapped, QC-fail, MAPQ 255: reads no read_flag_mask of a caller lets through.
constexpr unsigned kCallerFixedReadFlags = BAM_FUNMAP | BAM_FQCFAIL | READ_FLAG_MAPQ255;

// The extended flags (READ_EXT_*) a read made of a record with these fixed fields carries.
unsigned readExtFlagsOf(const bam1_core_t& core);

// Writes the letters of a read flags value into out (at least 22 bytes): 12 letters for values
// below 0x10000, else 21, highest bit first, '-' for a clear bit.
void formatReadFlags(unsigned value, char* out);

// The cigar as text ("5S10M2I10M"); "" for no elements. Elements may be unaligned in memory.
std::string cigarToString(int n, const uint32_t* cigar);

class Read {
public:
    enum BlockType : int {
        SNP = 1,
        INS = 2,
        DEL = 4,
        SOFTCLIP = 16,
        OTHER = (int)0x80000000u,
    };

    // A cursor over the alignment blocks of one read inside a reference window.
    struct AlignIter {
        Locus refBlockStart = 0;
        Locus refPos = 0;
        Locus windowStart = 0;
        Locus windowEnd = 0;
        int32_t readBlockStart = 0;
        int32_t readPos = 0;
        int32_t op = 0;
        int32_t index = 0;
        int32_t mask = 0;
        int32_t type = 0;
        int32_t prevType = 0;
        int32_t nextType = 0;
    };

    Read() = default;
    virtual ~Read() = default;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    virtual const char* getBases() { return bases; }
    virtual const uint8_t* getQuals() { return quals; }
    // Base insertion / deletion qualities as phred+33 text, at least `length` bytes.
    virtual const char* getInsQuals();
    virtual const char* getDelQuals();
    virtual void addIndelQuals() {}
    virtual void toBam(bam1_t* out);
    // Makes this read a view of rec's data; the caller keeps rec alive.
    virtual void fromBam(const bam1_t* rec);

    // The half-open read interval of the bases aligned to the reference window [start, end);
    // false when the window does not overlap the read.
    bool getAlignment(Locus start, Locus end, int& qstart, int& qend) const;
    void initAlignIter(AlignIter& it, Locus start, Locus end, int mask) const;
    bool nextAlignBlock(AlignIter& it) const;
    std::string getCigarString() const { return cigarToString(nCigar, cigar); }
    void countClippedBases(int& head, int& tail, uint8_t minQual) const;

    // Clips of this read (read_clip.h); false when no part of the read is left.
    // The plain window clip: a leading (trailing) soft clip is kept when the window starts (ends)
    // at the read's start (end).
    bool clip(Locus start, Locus end, ReadClip* out);
    // The window clip after trimming the low-quality ends. flags bit 0: only the aligned part
    // (else the soft clips count as placed on the reference); bit 1: cut properly oriented pairs
    // at the mate's end (adapter read-through).
    bool clipByQuality(Locus start, Locus end, uint8_t minQual, ReadClip* out, unsigned flags);
    // The pileup caller's clip around pos with margin, ends of quality <= maxLowQual trimmed.
    bool clipAdapter(Locus start, Locus end, Locus pos, int margin, uint8_t maxLowQual, ReadClip* out);
    const char* getContigName() const;
    const char* getMateContigName() const;
    // Order of two reads at the same position: forward strand first, then name, flag, mapping
    // quality, mate contig, mate position, template length.
    int compare(const Read* other) const;
    unsigned readFlags() const { return (unsigned)extFlags << 16 | flag; }
    uint32_t cigarAt(int i) const { return bam_cigar_get(cigar, i); }

    const char* name = nullptr;
    const char* bases = nullptr;
    const uint8_t* quals = nullptr;
    int32_t length = 0;
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    Locus start = 0;
    Locus end = 0;
    int32_t mtid = -1;
    Locus mpos = 0;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr;
    int32_t nCigar = 0;
    int32_t input = 0;
    const ReadGroupInfo* readGroup = nullptr;

protected:
    // The fields of rec (data pointers into rec's data), extended flags included.
    void takeFields(const bam1_t* rec);
};

class BAMRead : public Read {
public:
    BAMRead(const bam1_t* rec, const ReadGroupInfo* rg, bool addIndelQuals, int input);
    // Takes rec's data buffer instead of copying it when it has room for the decoded bases (the
    // record reader reserves that room); rec is then left without data or cigar. For records
    // that are read and handed over once, as the read source does.
    struct TakeData {};
    BAMRead(bam1_t* rec, const ReadGroupInfo* rg, bool addIndelQuals, int input, TakeData);
    ~BAMRead() override;
    // The object and its record buffer come from the thread's recycle bin (read_recycle_bin.h).
    static void* operator new(size_t n);
    static void operator delete(void* p, size_t n);

    const char* getBases() override;
    const char* getInsQuals() override;
    const char* getDelQuals() override;
    void addIndelQuals() override;
    void toBam(bam1_t* out) override;

    const bam1_t& record() const { return rec; }

private:
    void init(const bam1_t* src, const ReadGroupInfo* rg, bool addIndel, int input, bam1_t* giver);
    bam1_t rec{};
    int32_t biOffset = 0;
    int32_t bdOffset = 0;
};

// A read cut to a clip, either only cut to the clip's windows or realigned (to a haplotype, or
// anew against the reference): the clip's bases and qualities, viewed in the original read (which
// must outlive this one), with a cigar of its own. Its record carries its read group's ID as "RG".
// With edgeInsToSoftClip, an insertion at either end of the new cigar becomes a soft clip.
class RealignedRead : public Read {
public:
    // The clip's read cut to the clip's windows, not realigned (haplotype index -1). A leading
    // (trailing) soft clip inside the clip is placed on the reference before (after) the aligned
    // part as a match, moving the clip's window start (end) down to where its bases then lie.
    RealignedRead(ReadClip clip, bool edgeInsToSoftClip);
    // The clip's bases aligned at pos with cigar (BAM packing), realigned to haplotype hapIndex.
    // Deletions before the first kept operation move the start instead. The clip is updated to
    // describe the new read: windows [start, end) and [0, length).
    RealignedRead(ReadClip& clip, Locus pos, const std::vector<uint32_t>& cigar, int hapIndex, bool edgeInsToSoftClip);
    // The clip's bases at start with the cigar as given (no haplotype index); the clip is left as
    // it is. For callers that tidy the cigar and update the clip themselves.
    RealignedRead(const ReadClip& clip, Locus start, std::vector<uint32_t> cigar);
    void toBam(bam1_t* out) override;

    // The candidate haplotype the read was realigned to; -1 when none.
    int hapIndex = -1;

private:
    void copyFields(const Read& src);
    void edgeInsertionsToSoftClips();
    void takeBases(Read& src, const ReadClip& clip);
    void appendOp(int op, int64_t len);
    // A soft clip of the read offsets [q0, q1) that lie inside [soff, eoff).
    void appendSoftClip(int64_t q0, int64_t q1, int64_t soff, int64_t eoff);

    std::vector<uint32_t> ownCigar;
};
