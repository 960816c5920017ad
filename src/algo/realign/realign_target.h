// Where indel realignment looks: every reference position of a discovery range is marked from the
// evidence for an insertion or deletion there (reads that carry one, known-sites events), and runs
// of marked positions become realignment targets. A target holds the inclusive indel span to
// realign and the furthest reference position that the reads overlapping it reach (farestPos), so
// that the engine executes it only once all those reads are fetched.
//
// The marking is split from the engine so that it can be driven with plain reads and events:
// markKnownEvent and markRead fill the marks of one range, addTargets turns them into targets and
// joins them to the pending list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"

class Read;

enum : int {
    LOCUS_INDEL = 1,      // an insertion or deletion touches this position
    LOCUS_POINT = 2,      // a known single-base or mixed event lies here
    LOCUS_INSERTION = 4,  // an insertion follows this base
};

struct LocusMark {
    int flags = 0;
    int farestPos = -1;  // largest read end or known-event end concerning the position; -1 unset
};

// Target types: which kind of mark opened the target.
enum : int { TARGET_POINT = 1, TARGET_INDEL = 2 };

struct RealignTarget {
    // One target from one marked position: the indel span is [start, stop] when type has
    // TARGET_INDEL, the position is its first point when type has TARGET_POINT.
    RealignTarget(const char* contig, int start, int stop, int farestPos, int type);
    // Joins a later target into this one.
    void merge(const RealignTarget& later);
    // A span that realignment works on: set, not reversed, under 500 bases.
    bool realignable() const { return indelStart >= 0 && indelStop >= indelStart && indelStop - indelStart < 500; }

    const char* contig;
    int start;
    int stop;
    int farestPos;
    int indelStart = -1;
    int indelStop = -1;
    int type;
    std::vector<int> points;
};

// Classes of a VCF event's alleles.
enum : int {
    EVENT_SNP = 1,
    EVENT_MNP = 2,
    EVENT_INDEL = 3,
    EVENT_MIXED = 4,
    EVENT_OTHER = 5,
};

// The class of one ALT allele against a REF of refLen bases.
int classifyEventAllele(const char* allele, int len, int refLen);
// The common class of the alleles, EVENT_MIXED when they differ.
int classifyEventAlleles(const char* ref, int refLen, const std::vector<std::string>& alts);

// Where a discovery trace goes (null: nowhere). The discovery range reaches into the margins
// that the neighbouring shards also walk; only the shard's own positions are traced, so that every
// position is traced once in a run.
struct DiscoveryTrace {
    FILE* out = nullptr;
    int64_t shardStart = 0, shardEnd = 0;
    bool covers(int64_t pos) const { return out && pos >= shardStart && pos < shardEnd; }
};

// Marks of the range [from, to): one per position.
class LocusMarks {
public:
    // Every mark and farestPos change goes to trace (a "locus:" line per position).
    void setTrace(const DiscoveryTrace& t) { trace = t; }
    void reset(Locus from, Locus to);
    Locus from() const { return first; }
    Locus to() const { return first + (Locus)marks.size(); }
    bool contains(int64_t pos) const { return pos >= (int64_t)first && pos < (int64_t)to(); }
    LocusMark& at(Locus pos) { return marks[pos - first]; }
    const LocusMark& at(Locus pos) const { return marks[pos - first]; }

    // One known-sites event overlapping the range: 0-based pos, REF and the whole ALT text; id
    // names the event in the trace.
    void markKnownEvent(Locus pos, const char* ref, const char* alt, const char* id = ".");
    // One read of the discovery mask (no unmapped, secondary, QC-failed or duplicate reads, no
    // mate on another contig, mapping quality neither 0 nor 255).
    void markRead(const Read& read);

private:
    // Raises the position's farestPos to value; true when it grew.
    bool raise(Locus pos, int value) {
        LocusMark& m = at(pos);
        if (value <= m.farestPos) return false;
        m.farestPos = value;
        return true;
    }
    Locus first = 0;
    std::vector<LocusMark> marks;
    DiscoveryTrace trace;
};

// The intervals targets may come from, with the cursor that moves along them (reset per shard).
struct TargetIntervals {
    const std::vector<Interval>* list = nullptr;  // null: the contig has none
    size_t index = 0;
};

// Turns the marks into targets, in position order, merging each into the last pending target
// while that target's reads reach past it. With intervals, positions outside them are skipped.
// Each new target, before it is merged or appended, goes to trace when one is given.
void addTargets(const LocusMarks& marks, const char* contig, TargetIntervals* intervals,
                std::vector<RealignTarget>& pending, const DiscoveryTrace* trace = nullptr);
