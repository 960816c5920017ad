// Genome positions, ranges and the locus text users write (chr1:1001-2000). The one home of the
// genome types: readers, the algo framework and the driver all take them from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A 0-based position on a contig (unsigned 32 bits).
typedef uint32_t Locus;

// The largest Locus; as an interval end it means "to the end of the contig", whatever its length.
constexpr Locus LOCUS_END = 4294967295u;

// A range [start, end) of one contig; the interval does not own the name.
struct Interval {
    const char* contig;
    Locus start;
    Locus end;
};

// One entry of a contig list: the name belongs to whoever built the list (an index, a header).
struct Contig {
    const char* name;
    uint32_t start;
    uint32_t length;
};

// Name of the pseudo-contig that holds the reads without a position.
inline constexpr const char* NO_COOR = "NO_COOR";

// One shard of the genome (also one work item before it is cut into shards).
struct Shard {
    const char* contig = nullptr;       // contig name; NO_COOR for the unmapped reads
    Locus start = 0;                    // first base, 0-based
    Locus end = 0;                      // one past the last base
    int regionIndex = 0;                // index of the region of the work list it belongs to
    int shardNumber = 0;                // from 0 over the run; names the per-shard temporary files
    const Interval* region = nullptr;   // the region it was cut from
};

// Interval order: by start, then by end. The contig is not compared, since lists are kept and
// sorted contig by contig. Works on every type with start and end (Interval, NamedInterval).
struct IntervalOrder {
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    }
};

inline bool operator<(const Interval& a, const Interval& b) { return IntervalOrder()(a, b); }

// Parses one locus text, 1-based inclusive as users count: "chr1", "chr1:", "chr1:100",
// "chr1:100-200", "chr1:100+50", "chr1:100-" and NO_COOR with anything after it. On success the
// ':' that ends the contig name becomes a NUL and out.contig points at text, so the text must
// outlive the interval. Positions are read whole (blanks around them allowed) and must fit 32
// bits: a sign, trailing text or an overflowing number is refused rather than read as some other
// position. On failure the text is left unchanged and false is returned.
bool parseLocus(Interval& out, char* text);

// Splits a BED-like line in place at tabs and blanks. A run of blanks is one separator, while an
// empty field (two tabs, or blanks followed by a tab) ends the list. Returns the number of fields.
int splitFields(char* line, std::vector<char*>& fields);

// Joins the name of an interval merged into another onto that interval's names, with '|'.
void appendName(std::string& names, const std::string& name);
