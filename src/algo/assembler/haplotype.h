// The vocabulary of local assembly: genome spans, cigars, candidate haplotypes, the variant events a
// haplotype carries against the reference haplotype, and the de-duplicated set of haplotypes one
// assembly produces. Also the cigar operations the assemblers and the haplotype callers share, and
// the alignment of a candidate haplotype to the reference of its region.
//
// Nothing here is thread-aware: every object belongs to the one assembly task that made it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/smithwaterman/anchor_workspace.h"
#include "algo/smithwaterman/smith_waterman.h"
#include "base/base_code.h"

// Base code of a byte, either case (A/a 0 ... T/t 3, anything else 4). A base is called when its code
// is at most 3.
inline int baseCode(char c) { return anyCaseBaseCode(c); }
inline bool isCalledBase(char c) { return baseCode(c) <= 3; }

struct GenomeLoc {
    int32_t start = 0;
    int32_t end = 0;
    const char* contig = "";  // not owned; "" means unmapped

    // "%s:%d-%d" with the stored numbers, or "unmapped".
    std::string toString() const;
};

// Packed elements length << 4 | op, BAM operation codes "MIDNSHP=XB".
using Cigar = SMITHWATERMAN::Cigar;

enum CigarOp : uint32_t {
    OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_H = 5, OP_P = 6, OP_EQ = 7, OP_X = 8, OP_B = 9
};
inline uint32_t cigarOp(uint32_t e) { return e & 0xf; }
inline int cigarLen(uint32_t e) { return static_cast<int>(e >> 4); }
inline uint32_t cigarElem(int len, uint32_t op) { return static_cast<uint32_t>(len) << 4 | op; }
bool consumesReference(uint32_t op);
bool consumesQuery(uint32_t op);

inline int numCigarElements(const Cigar& c) { return static_cast<int>(c.size()); }
int getReadLength(const Cigar& c);
int getReferenceLength(const Cigar& c);
bool cigarHasSkip(const Cigar& c);
std::string cigarText(const Cigar& c);
// Appends an element, merged into the last one when the operation is the same; length <= 0 adds
// nothing.
void appendCigar(Cigar& c, uint32_t op, int len);

class Haplotype;

struct Event {
    enum Type : int32_t { SNP = 0, INS = 1, DEL = 2, SOFTCLIP = 3 };
    int32_t type = SNP;
    GenomeLoc loc;
    const Haplotype* hap = nullptr;  // not owned
    int32_t offset = 0;              // first haplotype base of the allele
    int32_t length = 0;              // allele length, anchor included

    std::string allele() const;
};

class Haplotype {
public:
    Haplotype() = default;
    // A view of bases owned elsewhere.
    Haplotype(const char* b, int n) : bases(b), len(n) {}
    virtual ~Haplotype() = default;
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;

    // An owning copy of every field (bases NUL-terminated).
    std::unique_ptr<Haplotype> clone() const;
    // Makes this haplotype own a copy of n bytes from b.
    void takeCopy(const char* b, int n);
    bool ownsBases() const { return storage_ != nullptr; }

    // "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", cut after 1,023 characters.
    std::string toString(bool withScore) const;
    // toString followed by ",events=EventMap{loc/allele,...}" against ref; no line end.
    void print(FILE* out, const Haplotype& ref, bool withScore) const;
    // Appends this haplotype's events against the reference haplotype ref.
    void getEvents(const Haplotype& ref, std::vector<Event>& out) const;

    const char* bases = nullptr;
    int32_t len = 0;
    GenomeLoc loc;
    bool isRef = false;
    double score = 0;
    Cigar cigar;

private:
    std::unique_ptr<char[]> storage_;
};

// Shorter first, then bytes over len; the same pointer equals itself.
struct HaplotypeSequenceLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
};

class AssemblyResultSet {
public:
    // Stores an owning copy unless an equal sequence is present (then false). A null h throws
    // std::runtime_error "input haplotype == NULL".
    bool add(const Haplotype* h);
    bool contains(const Haplotype* h) const { return set_.count(h) != 0; }

    std::vector<std::unique_ptr<Haplotype>> haplotypes;  // insertion order
    Haplotype* refHaplotype = nullptr;                    // first reference haplotype added

private:
    std::set<const Haplotype*, HaplotypeSequenceLess> set_;
};

// ---- cigar operations ----

// Malformed text gives an empty cigar.
Cigar parseCigar(const std::string& text);
// Keeps the query positions start..end (inclusive); throws std::runtime_error for N, H, P, B.
void trimCigar(Cigar& cigar, int start, int end);
// Read-to-reference cigar from a read-to-haplotype and a haplotype-to-reference cigar; returns the
// read's start on the reference relative to the haplotype's start.
int composeCigar(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int readStartOnHap);
// Moves every indel left within the single M stretch before it. out may be in. Throws
// std::runtime_error when the reference length changes.
void leftAlignCigarSequentially(const Cigar& in, const char* ref, int refLen, const char* read,
                                int readLen, int refIndex, int readIndex, Cigar& out,
                                bool strictInsertions);

// ---- haplotype-to-reference alignment ----

// The workspace of the buffered alignment, kept by an assembler between calls: the matrices of
// the anchored aligner and the padded texts.
struct AlignWorkspace {
    SMITHWATERMAN::AnchorWorkspace anchors;
    std::string paddedRef;
    std::string paddedHap;
    size_t capacity = 0;  // bytes the last reservation asked for (grown by half again)
};

// The rows the anchored aligner may reuse from the previous haplotype of a sorted batch.
struct AnchorRows {
    int reusedPrefixRows = 0;
    int forwardRows = 0;
    int reusedSuffixRows = 1;
    int suffixRows = 0;
};

// Aligns hap to ref; false when the alignment does not place the whole haplotype on the whole
// reference (out must then not be used).
// The rows for one haplotype of a sorted batch: what it may reuse from the previous one
// (reusedPrefix / reusedSuffix: 0 and 1 for the first haplotype and after a rejected one), and,
// through nextReuse / nextSuffix, what the next one may reuse from it. next is null for the last.
AnchorRows planAnchorRows(const char* cur, int curLen, const char* next, int nextLen,
                          int reusedPrefix, int reusedSuffix, int& nextReuse, int& nextSuffix);

bool alignHapToRef(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out);
bool alignHapToRefBuffered(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out,
                           AlignWorkspace& work, const AnchorRows& rows);
void reserveAlignWorkspace(AlignWorkspace& work, int refLen, int hapLen);
