// Riftjoin: pairs the single breakends of a finished VCF by their assembled sequences and writes the
// VCF again with every paired breakend turned into a mated one (bracket notation).
//
// A single breakend is an ALT allele that begins or ends with '.' ("G." or ".G", inserted bases
// between the '.' and the reference base allowed); INFO BNDHAP gives, per allele, the assembled
// sequence beyond the breakend (optionally followed by '|' and its cigar), FORMAT AD its support.
// Everything happens in close, on the closing thread except the solver's chunks:
//   load  : every record once (contigs of the input's index, 1000-base windows); breakends whose
//           haplotype is long enough, does not start with a short tandem repeat and is supported
//           by enough reads enter the breakend map;
//   solve : each breakend's seed (the end of its inserted part) is searched, reverse-complemented,
//           in the haplotypes of the breakends after it in map order; a hit whose whole diagonal
//           agrees over at least min_match bases is an adjacency; adjacencies are ranked by overlap
//           and each breakend takes at most one, greedily;
//   save  : the input again, with solved alleles rewritten and INFO CIPOS and BNDOVL added, and
//           the output's index.
// The driver's walk carries no work: the engine only moves its wanted start so that no reads stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

class VCFCache;
class VCFWriter;

class Riftjoin : public Algo {
public:
    struct Settings {
        size_t tandemMinCopies = 3;
        size_t tandemMinLength = 20;
        size_t tandemMaxPeriod = 6;
        size_t minSupport = 2;
        size_t minMatch = 20;
        size_t seedLengthCap = 20;
        size_t maxInsertion = 30;
        size_t maxOverlap = 50;
        size_t chunkSize = 100;  // breakends per solver task
        bool dumpMatches = false;
    };

    // One single-breakend allele. Ordered (as the map key) by contig name, position, end, allele.
    struct Breakend {
        std::string chrom;
        uint32_t pos = 0;  // record position, 0-based
        uint32_t end = 0;  // record end, 0-based exclusive
        std::string allele;  // the ALT text with its '.' and reference base
        // Side 0: inserted bases then the BNDHAP sequence; side 1: the reverse complement of the
        // BNDHAP sequence followed by the inserted bases.
        std::string hap;
        std::string cigar;  // from the BNDHAP item after '|'; may be empty
        int altIndex = 0;
        int side = 0;       // 0: the allele begins with '.', 1: it ends with '.'
        int support = -1;   // -1 plus the allele's AD values over all samples

        size_t inserted() const { return allele.size() - 2; }
        bool operator<(const Breakend& o) const;
    };

    struct Adjacency {
        int overlap = 0;    // agreeing bases on the diagonal
        int extension = 0;  // diagonal minus both inserted lengths; > 0 reaches past both
        int shift1 = 0;     // reference shift of `first` (0 unless extension > 0)
        int shift2 = 0;     // reference shift of `second`
        const Breakend* first = nullptr;   // the breakend whose seed was searched
        const Breakend* second = nullptr;  // the breakend in whose haplotype it was found
    };

    // The value is the breakend's chosen adjacency, null while it has none.
    using BreakendMap = std::map<Breakend, const Adjacency*>;

    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void step(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> stop() override;
    };

    Riftjoin(AlgoContext* ctx, int argc, char** argv);

    void open() override;
    void close() override;
    void accumulate(const Shard*, std::unique_ptr<Algo::Result>) override {}
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void report(JobInfo& info) override;

    // The three steps of close.
    void load();
    void solve();
    void save();

    // Applies the tandem-repeat, length and support tests to a loaded candidate and enters it in
    // the map when it passes (an equal key already there is kept). True when entered.
    bool admit(Breakend b);
    // The adjacencies whose first breakend lies in [first, last), appended to out.
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;

    // The reference bases the first n bases of b's haplotype beyond the breakend cover, walked
    // along its cigar (negative for side 1).
    static int cigarShift(const Breakend& b, int n);
    // The new ALT text of self's allele once adj is chosen for it.
    static std::string mateText(const Breakend& self, const Adjacency& adj);
    // Whether hap starts with a short tandem repeat (period up to tandemMaxPeriod).
    static bool startsWithTandemRepeat(const std::string& hap, const Settings& s);
    // Reverse complement over the IUPAC codes; characters outside them become '='.
    static std::string reverseComplement(const std::string& text);

    const Settings& getSettings() const { return settings; }
    const BreakendMap& getBreakends() const { return breakends; }
    const std::vector<Adjacency>& getAdjacencies() const { return adjacencies; }

private:
    Settings settings;
    std::string inputPath;
    std::string outputPath;
    BreakendMap breakends;
    std::vector<Adjacency> adjacencies;
};
