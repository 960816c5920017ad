// Riftcall: the first pass of the tumour/normal structural-variant caller. One walk over the reads
// writes two kinds of candidate lines, which the later stages read back by region:
//   mate records : one per discordant read of either sample (opposite strands at an abnormal
//                  distance or on another contig, same strand, unmapped mate), keyed by the mate's
//                  position;
//   data records : one per soft-clip breakpoint of the tumour that its reads agree on and no
//                  normal read shows (soft_clip_detector.h).
//   construction (main thread): options, samples resolved against the merged read header.
//   open (init phase): one VcfSorter per output.
//   per shard (a walker's Engine): each window, 150 bases behind the walker, written to the
//        shard's two text parts.
//   accumulate (merge thread only): the parts go into the sorters and are removed.
//   close (done phase): the sorters write the sorted, bgzipped, indexed outputs.
#pragma once

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/sv/zadu_sv_algo_param.h"
#include "base/options.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

class Read;
class VcfSorter;
struct ClipCandidate;

class Riftcall : public Algo {
public:
    using ZaduSVAlgoParam = ::ZaduSVAlgoParam;
    class Engine;

    // One shard's two parts, merged by accumulate.
    class Result : public Algo::Result {
    public:
        std::string dataPart;
        std::string matePart;
    };

    // Read flags dropped by default (unmapped, QC-fail, duplicate, MAPQ 255) and the ones of them
    // that read_flag_mask may not pass (all but duplicates).
    static constexpr int kDropFlagMask = BAM_FUNMAP | BAM_FQCFAIL | BAM_FDUP | READ_FLAG_MAPQ255;
    static constexpr int kFixedFlagMask = BAM_FUNMAP | BAM_FQCFAIL | READ_FLAG_MAPQ255;

    // The command line: options, then exactly one output name.
    Riftcall(AlgoContext* ctx, int argc, char** argv);
    // A filled block from the integrated caller, which passes its own name (so messages carry it).
    // names: normal sample, tumour sample, output, data temp name, mate temp name.
    Riftcall(AlgoContext* ctx, const char* name, const ZaduSVAlgoParam& param, const std::string names[5]);
    ~Riftcall() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    // The options of the command line, bound to the algo.
    static const OptionCollection<Riftcall>& options();
    // The positional arguments after the options: exactly one, the output name; then the samples.
    void applyOptions(int nArgs, char** args);
    // Resolves read_flag_mask into drop_flag_mask, checks that the run has a reference and reads,
    // and finds the tumour and normal sample indices among the read groups.
    void checkSamples();

    const ZaduSVAlgoParam& getParam() const { return param; }
    int tumorIndex() const { return tumorSampleIndex; }
    int normalIndex() const { return normalSampleIndex; }
    const std::string& dataTempName() const { return dataTemp; }
    const std::string& mateTempName() const { return mateTemp; }

private:
    // The sorter of one output; its temp name made unique in the run's temporary directory when
    // none was given.
    std::unique_ptr<VcfSorter> makeSorter(std::string& tempName, const char* suffix);
    void declareTempOutput(const std::string& path);
    void feed(VcfSorter& sorter, const std::string& part);

    ZaduSVAlgoParam param;
    std::string tumorSample, normalSample;
    int tumorSampleIndex = -1, normalSampleIndex = -1;
    std::string output;
    std::string mateTemp, dataTemp;
    std::unique_ptr<VcfSorter> dataSorter, mateSorter;
};

class Riftcall::Engine : public Algo::Engine {
public:
    // How far a window is processed behind the walker, and how far before it reads are seen.
    static constexpr Locus kLag = 150;

    Engine(AlgoContext* ctx, Riftcall* owner);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

    // The body of step: the mate records and tumour depth of the window, then its soft-clip
    // candidates as data records.
    void scan(const char* contig, Locus scanBegin, Locus scanEnd, const std::list<Read*>& reads,
              const ZaduSVAlgoParam& param, Locus fetchBegin, Locus fetchEnd, thread_coop* coop);

private:
    void openPart(std::string& path, FILE*& file, const std::string& tempName);
    // Phase A: mate records written, tumour depth of [fetchBegin, fetchEnd) filled.
    void scanPairs(Locus scanBegin, Locus scanEnd, const std::list<Read*>& reads, const ZaduSVAlgoParam& param,
                   Locus fetchBegin, Locus fetchEnd);
    void writeData(const char* contig, const std::vector<ClipCandidate>& candidates);
    void closeParts(bool throwOnError);

    Riftcall* owner;
    std::string dataPartName, matePartName;
    FILE* dataPart = nullptr;
    FILE* matePart = nullptr;
    Locus scanBegin = 0, scanEnd = 0, fetchBegin = 0, fetchEnd = 0;
    std::list<Read*> reads;
    std::vector<uint32_t> depth;  // tumour reads per base of [fetchBegin, fetchEnd)
};

// Formats of the two record kinds, shared with the tests.
// Mate record of one read: its mate's contig ("*" when none) and 1-based position, its name,
// flag, category (AR), sample (TN, 1 tumour), strand (OR, 1 forward) and its own place.
std::string formatMateRecord(const Read& read, int category, int tumour);
// Data record of one candidate on contig.
std::string formatDataRecord(const char* contig, const ClipCandidate& c);
