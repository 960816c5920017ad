// Exoncut: prepares RNA alignments. Every read whose cigar holds N elements (introns) is cut into
// one record per exon section, short overhangs into a splice junction are hard-clipped where they
// disagree with the reference (exoncut_pieces.h), and the mapping quality can be remapped
// (typically 255 -> 60). Other reads pass through. Output: one sorted BAM with its index, written
// as Copylane writes (per-shard parts merged in genome order, unmapped reads last).
//
// Each step reads [f, q + readahead) around its processing window [p, q) and the reference a
// further readahead on both sides, cuts every read there, and writes the pieces that start in
// [p, q): a piece is written by the window holding its start only. Junctions and pieces live for
// one step. Two histograms count, per step, the pieces and the distinct junctions; close prints
// their largest keys and writes them to the reads_hist and splices_hist files when asked.
#pragma once

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/copylane/copylane_algo.h"
#include "algo/realign/exoncut_pieces.h"

class Exoncut : public CopylaneAlgo {
public:
    class Engine;
    class Result;

    Exoncut(AlgoContext* ctx, int argc, char** argv);
    ~Exoncut() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    int readbehind = 600;
    int readahead = 300;
    int ignore_overhang = 0;
    int overhang_max_bases = 40;
    int overhang_max_mismatches = 1;
    int mapqFrom = -1;
    int mapqTo = -1;
    std::string reads_hist;
    std::string splices_hist;
    std::map<int, int> piecesPerStep;
    std::map<int, int> splicesPerStep;
};

class Exoncut::Result : public CopylaneAlgo::Result {
public:
    std::map<int, int> piecesPerStep;
    std::map<int, int> splicesPerStep;
};

class Exoncut::Engine : public CopylaneAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Exoncut* algo) : CopylaneAlgo::Engine(ctx, algo) {}
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    // One read or piece the step writes; owned holds a piece made by the cutting.
    struct Entry {
        Read* read;
        std::unique_ptr<PieceRead> owned;
        bam1_t* record;  // the read as written: a piece's own record, else one in `views` or `copies`
    };
    // Cuts and clips the reads of the step: out holds the pieces the step writes (starting in
    // [lower, q), reaching p), and `order` their records, in record order.
    virtual void splitRead(Locus p, Locus q, Locus lower, std::list<Read*>& reads, std::vector<Entry>& out);

private:
    void processWindow(Locus p, Locus q, std::list<Read*>& reads);
    Exoncut* owner() const { return static_cast<Exoncut*>(algo); }

    Locus refStart = 0;
    Locus refEnd = 0;
    std::vector<char> refBuf;
    std::vector<char> pieceRef;  // the reference of a piece reaching past refBuf
    OverhangManager manager;
    std::map<int, int> piecesPerStep;
    std::map<int, int> splicesPerStep;
    std::list<Read*> reads;
    std::vector<bam1_t*> copies;  // records of the reads written uncut, reused for every window
    std::vector<bam1_t> views;    // loaded records of the reads written uncut, seen in place
    std::vector<bam1_t*> order;   // the records of the window's entries, in output order
    std::vector<Entry> entries;   // reused likewise
    std::vector<SplicePiece> local;
};

// The histogram file of one step histogram (nothing for an empty one): bins of a width derived
// from the largest key, one "%d %d\n" line per bin (its first key, its steps).
void writeStepHistogram(const std::map<int, int>& histogram, FILE* out);
