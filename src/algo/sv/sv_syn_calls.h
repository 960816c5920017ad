// Synthetic-mode inversion, deletion and duplication calls. In synthetic mode the stages call these
// variants straight from nearby soft-clip breakpoint records of one contig, without reads: the pair
// loops offer candidate records to callInversion and callDelDup, which check that the clipped bases
// agree as the variant predicts, mark the records used and remember the junctions as called. A
// call whose records map well is written at once as an imprecise typed record; one whose records
// map poorly (mean MAPQ below 5) waits in one of four lists for the external aligner, which moves
// it to where its sequences align (sv_realign.h) before it is written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "algo/sv/sv_realign_coverage.h"
#include "algo/sv/sv_stage_data.h"

class SvVcfWriter;

// One call waiting for the realignment.
struct SVCallRecord {
    std::string seqA;    // first sequence sent to the aligner
    std::string contig;  // contig of the call (the aligner may move it)
    std::string seqB;    // second sequence (lists ID and DD only)
    int reads = 0;
    uint32_t posA = 0, posB = 0;
    int offsetA = 0, offsetB = 0;  // breakpoints in the sequences (DS/DD: the shift the records matched at)
    int orient = 0;                // -1, 0 or 1: which side the sequences stand for
    double mapq1 = 0, mapq2 = 0, mapq3 = 0, mapq4 = 0;
    float ratioA = -1, ratioB = -1;  // tumour/normal coverage ratios near the breakpoints
    std::vector<float> coverageA, coverageB;
    char ref = 'N';
};

// The four lists, named after their FASTQ tags: inversions with one (IS) and two (ID) sequences,
// deletions/duplications with one (DS) and two (DD).
struct SynCallLists {
    std::vector<SVCallRecord> IS, ID, DS, DD;
    bool empty() const { return IS.empty() && ID.empty() && DS.empty() && DD.empty(); }
};

// What the synthetic calls and the realignment share over one run of the stages.
struct SynCallContext {
    PointMtMap* records = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    SvVcfWriter* writer = nullptr;
    CoveragePileups* pileups = nullptr;  // may be null: no coverage
    std::vector<CalledBreakpoint> called;
    SynCallLists lists;
    uint32_t callCounter = 0;  // imprecise records written
    int minSVSize = 0;
    int maxSVSize = 0;
};

// Reads of the given records: an ungrouped record's own, each group's members once.
unsigned countGroupReads(const std::vector<PMUGroup>& groups, const PointMtMap& records,
                         std::initializer_list<const PointMtStruct*> list);

// For k = count - |t| + 1 .. count - 1, the first k at which t laid at shift k against s agrees:
// count - k (the longest overlap); -1 when none.
int suffixPrefixOverlap(const std::string& s, const std::string& t, int count);

// Joins the arms of an inversion from the reads of its two breakpoints (A, B the first's right- and
// left-clip reads, C, D the second's; a, b, c, d the lengths of their anchored/clipped parts).
// False when the arms do not overlap.
bool joinInversionArms(const std::string& A, const std::string& B, const std::string& C, const std::string& D, int a,
                       int b, int c, int d, std::string& out1, std::string& out2, int& len1, int& len2, bool flag);

// An inversion from records i (and i + 1 unless singleFirst) and j (and j + 1 unless singleSecond)
// of the contig's vector, the pairs at most gap bases apart. True when the records were used for a
// call (also one that its size keeps from being written).
bool callInversion(std::vector<PointMtStruct>& list, size_t i, size_t j, const std::string& contig,
                   SynCallContext& ctx, bool singleFirst, bool singleSecond, int gap);

// A deletion or duplication from a right-clip record R and a left-clip record L of one contig
// whose reads agree at a shift 0 .. -10 around their breakpoints; the type follows from their
// positions. True when they were used for a call.
bool callDelDup(PointMtStruct& R, PointMtStruct& L, const std::string& contig, SynCallContext& ctx, bool realign);

// The pair loops of every contig: the inversion loops when INV is on, then the deletion and the
// duplication loop when DEL or DUP is on.
void runSyntheticCalls(SynCallContext& ctx, bool inversions, bool delDups, int gaptolinit);

// The calls of a list after the realignment, each as an imprecise record when its size is in
// [minSVSize, maxSVSize].
void writeInversionCalls(const std::vector<SVCallRecord>& list, SvVcfWriter& writer, const char* type,
                         uint32_t& counter, int minSVSize, int maxSVSize);
void writeDelDupCalls(const std::vector<SVCallRecord>& list, SvVcfWriter& writer, uint32_t& counter, int minSVSize,
                      int maxSVSize);
