/*
 * Turns a file of breakpoint records into a sorted VCF of structural variants. DetectSVs runs its
 * stages in a fixed order over shared tables: it loads the records, makes the synthetic calls,
 * then runs breakend traversal, insertions, read-pair clustering and realignment as the modes and
 * types ask. The junctions and ranges of the breakend stage are handed on to the later ones. Calls
 * go as text to a temporary file, which must be closed before the sort reads it and writes the
 * output. The small functions at the top derive the settings that the caller left open.
 */
#include "algo/sv/detect_svs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "algo/sv/sv_brn_trav.h"
#include "algo/sv/sv_loading.h"
#include "algo/sv/sv_pairing.h"
#include "algo/sv/sv_qual_score.h"
#include "algo/sv/sv_rp_cluster.h"
#include "algo/sv/sv_realign.h"
#include "algo/sv/sv_syn_calls.h"
#include "algo/sv/sv_vcf_text.h"
#include "base/checked_close.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/sysinfo.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_sorter.h"

int parseSvTypes(const std::string& text, int synMode) {
    // With no list given the mode decides: deletions, inversions and duplications in syn_mode,
    // fusions alone otherwise.
    if (text.empty()) return synMode ? (SV_DEL | SV_INV | SV_DUP) : SV_FUS;
    int plus = 0, minus = 0;
    bool all = false;
    size_t start = 0;
    // The test is <= so that an empty token after a trailing comma is still seen and refused:
    // "DEL," throws. For "DEL,INV" start goes 0, 4, 8, and 8 is past the size of 7, which ends the
    // loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string token = text.substr(start, comma - start);
        start = comma + 1;
        const bool remove = !token.empty() && token[0] == '-';
        if (remove) token.erase(0, 1);
        // The cast matters because toupper is undefined for a negative char other than EOF.
        for (char& c : token) c = (char)std::toupper((unsigned char)c);
        int bits = 0;
        if (token == "DEL") {
            bits = SV_DEL;
        } else if (token == "INV") {
            bits = SV_INV;
        } else if (token == "DUP") {
            bits = SV_DUP;
        } else if (token == "FUS") {
            bits = SV_FUS;
        } else if (token == "ALL") {
            bits = SV_ALL;
            all = true;
        } else {
            throw std::invalid_argument("unrecognized SV type: " + std::string(remove ? "-" : "") + token);
        }
        if (remove) {
            if (bits != SV_ALL) minus |= bits;
        } else {
            plus |= bits;
        }
    }
    // Removals count only when ALL was named, wherever it stands in the list: "ALL,-DUP" and
    // "-DUP,ALL" both give every type but DUP. Without ALL the result is just the types that were
    // added.
    return all ? SV_ALL & ~minus : plus;
}

int derivedMaxSVSize(const ZaduSVAlgoParam& p) {
    // A size given by the caller wins in both modes. Otherwise syn_mode stops at 1000000, and
    // INT_MAX leaves the other mode with no limit an int could exceed.
    if (p.max_sv_size_given) return p.MaxSVSize;
    return p.syn_mode ? 1000000 : INT_MAX;
}

float derivedMapqThreshold(const ZaduSVAlgoParam& p) {
    // A given threshold wins here too, and the mode matters only when there is none.
    if (p.min_maq_given) return (float)p.min_maq_sv;
    return p.syn_mode ? -1.0f : 6.0f;
}

int automaticMinReadSupport(unsigned long N) {
    // The more well-supported breakpoints there are, the more reads a call needs. The bounds are
    // strict: N = 1000000 gives 5 and 1000001 gives 7.
    if (N > 1800000) return 12;
    if (N > 1500000) return 10;
    if (N > 1000000) return 7;
    if (N > 100000) return 5;
    return 3;
}

int finalMinReadSupport(const ZaduSVAlgoParam& p, unsigned long N) {
    // Any value above -1000 counts as set by the caller, so 0 and small negative numbers are used
    // as they are; -1000 and below ask for the automatic choice.
    return p.sv_min_read_support > -1000 ? p.sv_min_read_support : automaticMinReadSupport(N);
}

unsigned derivedKmerSize(int minMatchLen) {
    // Rounds up to a multiple of 4 and stops at 20: 10 gives (10 + 3) / 4 * 4 = 12, 17 gives 20,
    // and 0 or less is taken as 1 and gives 4.
    if (minMatchLen < 21) return (unsigned)((std::max(minMatchLen, 1) + 3) / 4 * 4);
    return 20;
}

namespace {

// The unsorted text of the calls: a new unique file beside the output, removed whatever happens.
class UnsortedFile {
public:
    explicit UnsortedFile(const std::string& output) : path(createUniqueFile(output + ".unsorted")) {
        file = fopenCreatedFile(path);
        if (!file) {
            // errno is saved first because removing the file may change it. The file is removed by
            // hand here, since a destructor does not run for an object whose constructor throws.
            const int e = errno;
            TempFiles::remove(path);
            throw std::runtime_error(err_fmt("Failed to open file %s: %s", path.c_str(), std::strerror(e)));
        }
    }
    ~UnsortedFile() {
        // Runs on an exception as well, so a failed stage leaves no unsorted text behind.
        if (file) std::fclose(file);
        TempFiles::remove(path);
    }
    // A copy would close the same FILE and remove the same path a second time.
    UnsortedFile(const UnsortedFile&) = delete;
    UnsortedFile& operator=(const UnsortedFile&) = delete;

    void close() {
        // Nothing may be written through the file after this, and that includes the SvVcfWriter
        // built on it.
        checkedClose(file, "", path, CloseText::NoLineEnd);
    }

    std::string path;
    FILE* file = nullptr;
};

void printMemory(const char* lead) {
    // The shift by 20 divides by 1048576, which turns bytes into whole mebibytes.
    std::cerr << lead << (getMemoryUsage() >> 20) << "; peak mem: " << (getPeakRSS() >> 20) << "\n";
}

void refuseMissingStages(const std::string& name, const std::vector<std::string>& pileups) {
    // Coverage files are read from a directory the caller names, never the working directory.
    for (const std::string& pileup : pileups)
        if (pileup.find('/') == std::string::npos)
            throw std::invalid_argument(name + ": coverage pileup " + pileup + " names no directory");
}

void dumpParams(const ZaduSVAlgoParam& p, const std::string* samples, int maxSV) {
    // samples must hold at least two names, the normal one at 0 and the tumour one at 1. The
    // values are printed as given, apart from maxSV, which is already derived.
    std::cerr << "Input params: \n"
              << "\tsyn_mode=" << p.syn_mode << "\n\tpairend_mode=" << p.pairend_mode << "\n\tsv_type=" << p.sv_type
              << "\n\tmin_mapQ=" << p.min_maq_sv << "\n\tNormal sample=" << samples[0]
              << "\n\tTumor_sample=" << samples[1] << "\n\tgaptolinit=" << p.gaptolinit
              << "\n\tMinSVSize=" << p.MinSVSize << "\n\tMaxSVSize=" << maxSV << "\n\tMinMutLen=" << p.MinMutLen
              << "\n\tMinReadSupport=" << p.MinReadSupport << "\n\tInitMinMutLen=" << p.InitMinMutLen
              << "\n\tInitMinReadSupport=" << p.InitMinReadSupport << "\n\tminMatchLen=" << p.minMatchLen
              << "\n\tMaxGap=" << p.max_isize << "\n\tMinGap=" << p.min_isize << "\n\tisize_margin=" << p.isize_margin
              << "\n\tminReadPairSupport=" << p.minReadPairSupport << "\n\tmin_read_support=" << p.sv_min_read_support
              << "\n";
    printMemory("Current mem: ");
}

void dumpFinalParams(const ZaduSVAlgoParam& p, float mapq, int maxSV, int minReads) {
    std::cerr << "Final params: \n"
              << "\tsyn_mode=" << p.syn_mode << "\n\tpairend_mode=" << p.pairend_mode << "\n\tmin_mapQ=" << mapq
              << "\n\tgaptolinit=" << p.gaptolinit << "\n\tMinSVSize=" << p.MinSVSize << "\n\tMaxSVSize=" << maxSV
              << "\n\tMinMutLen=" << p.MinMutLen << "\n\tMinReadSupport=" << p.MinReadSupport
              << "\n\tInitMinMutLen=" << p.InitMinMutLen << "\n\tInitMinReadSupport=" << p.InitMinReadSupport
              << "\n\tminMatchLen=" << p.minMatchLen << "\n\tMaxGap=" << p.max_isize << "\n\tMinGap=" << p.min_isize
              << "\n\tisize_margin=" << p.isize_margin << "\n\tminReadPairSupport=" << p.minReadPairSupport
              << "\n\tmin_read_support=" << minReads << "\n";
}

// The elapsed wall seconds since the clock was set, and the clock set again.
double lap(double& clock) {
    // The clock is read once and used for both the result and the new start, so that no time is
    // lost between two laps.
    const double now = getWallTime();
    const double d = now - clock;
    clock = now;
    return d;
}

// The breakend traversal: one task per KmerMap record, on the pool when there is one.
void runTraversal(thread_coop* coop, BRNTravShared& shared) {
    static TimerStat* timer = getTimer("BRNTrav");
    std::vector<std::future<void>> futures;
    {
        ScopedTimer scoped(timer);
        for (auto it = shared.kmers->begin(); it != shared.kmers->end(); ++it) {
            for (unsigned i = 0; i < it->second.size(); ++i) {
                if (coop) {
                    // The iterator and index are copied into the task because both change as the
                    // loop goes on. The shared state is taken by reference, so the k-mer map must
                    // keep its shape and shared must stay alive until the tasks are done.
                    futures.push_back(coop->submit([it, i, &shared] { BRNTravTask(it, i, shared); }));
                } else {
                    BRNTravTask(it, i, shared);
                }
            }
        }
    }
    // The caller reads the junctions as soon as this function returns, so the wait must stay here.
    // Without a pool the tasks have already run in the loop.
    if (coop) coop->wait_all(futures.begin(), futures.end());
}

// The read-pair clustering over what the breakend and insertion stages left (pairend_mode).
struct ClusteringInputs {
    // mates and reads may be null when this is built; clusterReadPairs refuses to go on without
    // them. The struct owns nothing, so what it points to must outlive the clustering.
    VCFCache* mates;
    const ReadCache* reads;
    const std::vector<const Contig*>* contigs;
    PointMtMap* records;
    std::vector<PMUGroup>* groups;
    const ContigIndex* contigIndex;
    BNDMap* junctions;
    const INSMap* insertions;
    const RPRangeTable* ranges;
    uint32_t maxSpan;
    unsigned long N;
};

void clusterReadPairs(const std::string& name, thread_coop* coop, const ClusteringInputs& in, const ZaduSVAlgoParam& p,
                      int types, int maxSVSize, const QualScore& score, BreakendCounts& counts, SvVcfWriter& writer,
                      int& written, FAHandle* reference, int tumourIndex, const ZaduSVAlgoParam& firstPass,
                      bool verbose, PairCountTrace* trace) {
    // Checked before any argument is set up, so a missing input ends in a message that names the
    // run instead of a null pointer in the clustering.
    if (!in.mates || !in.reads)
        throw std::invalid_argument(name + ": read-pair clustering (pairend_mode 1) needs the mate file and the reads");
    static TimerStat* timer = getTimer("DCResolve");
    ScopedTimer scoped(timer);
    // ClusterPairs gets the address of this local, as it does of score, counts, writer and
    // written, so none of them may be kept past the call.
    const FilteredReadNames filtered;
    ClusterPairsArgs a;
    a.coop = coop;
    a.mates = in.mates;
    a.reads = in.reads;
    a.contigs = in.contigs;
    a.filtered = &filtered;
    a.records = in.records;
    a.junctionsOn = (types & SV_FUS) != 0;
    a.groups = in.groups;
    a.isizeMargin = p.isize_margin;
    // Negative settings are raised to 0 before the cast; -1 would otherwise become 4294967295 as
    // an unsigned limit.
    a.minSVSize = (unsigned)std::max(p.MinSVSize, 0);
    a.maxSVSize = (unsigned)std::max(maxSVSize, 0);
    a.minMatchLen = (unsigned)std::max(p.minMatchLen, 0);
    // N counts the records with at least 4 reads. Above a million of them a seed needs 5 reads,
    // otherwise 2.
    a.minSeedReads = in.N > 1000000 ? 5 : 2;
    a.minIsize = p.min_isize;
    a.maxIsize = p.max_isize;
    a.score = &score;
    a.counts = &counts;
    a.writer = &writer;
    a.written = &written;
    a.contigIndex = in.contigIndex;
    a.reference = reference;
    a.junctions = in.junctions;
    a.insertions = in.insertions;
    a.ranges = in.ranges;
    a.maxSpan = in.maxSpan;
    a.minReadPairSupport = (unsigned)std::max(p.minReadPairSupport, 0);
    a.tumourIndex = tumourIndex;
    a.firstPass = &firstPass;
    a.verbose = verbose;
    a.trace = trace;
    ClusterPairs(a);
}

SynCallContext synCallContext(PointMtMap& records, std::vector<PMUGroup>& groups, SvVcfWriter& writer,
                              CoveragePileups& pileups, const ZaduSVAlgoParam& p, int maxSVSize) {
    SynCallContext c;
    c.records = &records;
    c.groups = &groups;
    c.writer = &writer;
    // A null pointer stands for a run without coverage files. The context keeps addresses only, so
    // the records, groups, writer and pileups must outlive it.
    c.pileups = pileups.names().empty() ? nullptr : &pileups;
    c.minSVSize = p.MinSVSize;
    c.maxSVSize = maxSVSize;
    return c;
}

}  // namespace

int DetectSVs(const std::string& name, thread_coop* coop, const char* dataPath, const char* matePath,
              const char* outputPath, const ZaduSVAlgoParam& params, const std::string* samples,
              const char* alignerCommand, const char* referencePath, const char* mapPath,
              const std::vector<std::string>& pileupNames, std::vector<Contig>& contigs, bool verbose,
              FAHandle* reference, const ReadCache* reads, int tumourIndex,
              const ZaduSVAlgoParam& firstPassParams, const std::string& tempdir, PairCountTrace* pairCountTrace) {
    // Comes first, so a bad pileup name is refused before any file is opened or created.
    refuseMissingStages(name, pileupNames);
    const int maxSVSize = derivedMaxSVSize(params);
    int types = 0;
    try {
        types = parseSvTypes(params.sv_type, params.syn_mode);
    } catch (const std::invalid_argument& e) {
        // Thrown again with the run's name in front, which parseSvTypes does not know.
        throw std::invalid_argument(name + ": " + e.what());
    }
    const float mapqThreshold = derivedMapqThreshold(params);
    double clock = 0;
    if (verbose) {
        dumpParams(params, samples, maxSVSize);
        clock = getWallTime();
    }
    std::cerr << "SV detections with ";
    for (auto [bit, text] : {std::pair{SV_DEL, "DEL"}, {SV_INV, "INV"}, {SV_DUP, "DUP"}, {SV_FUS, "FUS"}})
        if (types & bit) std::cerr << text << " ";
    std::cerr << "\n";

    // Verbose runs take the contigs the data file names.
    std::unique_ptr<VCFCache> dataHeader;
    if (verbose) {
        dataHeader = std::make_unique<VCFCache>(dataPath);
        // This replaces the caller's own vector, and the change is still there after the return.
        // It must come before the loading and the stage contigs, which are both built from it.
        contigs = dataHeader->getContigs();
    }

    SeqWordPool pool;
    PointMtMap records;
    const unsigned linesRead =
        loadBreakpointRecords(dataPath, contigs, mapqThreshold, params.syn_mode, pool, records);
    std::vector<const Contig*> stageContigs;
    ContigIndex contigIndex;
    buildStageContigs(contigs, records, stageContigs, contigIndex);
    if (verbose) std::cerr << "Read " << linesRead << " records\n";

    std::unique_ptr<VCFCache> mates;
    if (matePath) mates = std::make_unique<VCFCache>(matePath);

    unsigned long N = 0;
    // Adds 1 for each record with 4 reads or more. The sum is taken before any deduplication and
    // later sets both the automatic read support and the seed size of the clustering.
    for (const auto& [contig, list] : records)
        for (const PointMtStruct& r : list) N += r.reads >= 4;
    // Used for the report below; the stages take minReadSupport, which a caller's setting can
    // override.
    const int autoSupport = automaticMinReadSupport(N);
    const unsigned loaded = countRecords(records);
    if (verbose) {
        unsigned long above = 0;
        for (const auto& [contig, list] : records)
            for (const PointMtStruct& r : list) above += (long)r.reads > autoSupport;
        std::cerr << "With default min_read_support (3), there are " << N << " breaking points\n"
                  << "With min_read_support " << autoSupport << ", there are " << above << " breaking points\n"
                  << "With MapQ threshold " << mapqThreshold << ", there are " << loaded << " breaking points\n";
        printMemory("Current mem: ");
        std::cerr << "\rLoad " << loaded << ".                     \n";
    }
    std::vector<PMUGroup> groups;
    if (params.syn_mode && loaded) deduplicateRecords(records, groups, pool, verbose);
    if (verbose) std::cerr << "\rDetecting                                 ";

    // Declared before the writer that uses its file, so on any exit the writer is destroyed first
    // and the file is closed and removed after it.
    UnsortedFile unsorted(outputPath);
    SvVcfWriter writer(unsorted.file, unsorted.path, reference);
    // The tumour name is passed before the normal one, the reverse of their order in samples.
    writer.writeHeader(svHeaderText(params.syn_mode, contigs), samples[1], samples[0]);
    CoveragePileups pileups(pileupNames);
    SynCallContext syn = synCallContext(records, groups, writer, pileups, params, maxSVSize);
    // Both arguments are masks, so a type that was not asked for arrives as 0. Deletions and
    // duplications share one flag.
    runSyntheticCalls(syn, types & SV_INV, types & (SV_DEL | SV_DUP), params.gaptolinit);

    const QualScore score;
    const int minReadSupport = finalMinReadSupport(params, N);
    if (verbose) std::cerr << "\rmin_read_support = " << minReadSupport << "                \n";
    // Set up even when fusions are off, because the insertion and clustering stages take the table
    // in either case. The breakend stage replaces it whole.
    RPRangeTable ranges = makeRPRangeTable();
    BreakendCounts counts = makeBreakendCounts();
    BNDMap junctions;
    INSMap insertions;
    uint32_t maxSpan = 0;
    // Holds the addresses of groups, score, counts, writer and stageContigs, and serves both the
    // breakend and the insertion pairing.
    PairingContext ctx{&groups, params.pairend_mode, &score, &counts, &writer, &stageContigs};

    if (types & SV_FUS) {
        const unsigned K = derivedKmerSize(params.minMatchLen);
        KmerMap kmers;
        unsigned long W = 0;
        // W is filled in by this call and must be read after it; it goes on to the traversal as
        // the scratch size.
        const unsigned long n = prepareKmers(records, (unsigned)params.minMatchLen, K, minReadSupport, kmers, W);
        if (verbose)
            std::cerr << "Elapsed time in preparation " << lap(clock) << " seconds; KmerSize = " << K
                      << "; After setassem: Current mem: " << (getMemoryUsage() >> 20)
                      << "; peak mem: " << (getPeakRSS() >> 20) << "\n";
        BRNTravShared shared;
        shared.groups = &groups;
        shared.minReads = minReadSupport;
        shared.minMatchLen = (unsigned)params.minMatchLen;
        shared.K = K;
        shared.kmers = &kmers;
        shared.minDistance = (unsigned)params.MinSVSize;
        shared.maxDistance = INT_MAX;
        shared.minFlank = 10;
        shared.out = &junctions;
        shared.contigIndex = &contigIndex;
        // The number of unordered pairs among n items: n = 5 gives 5 * 4 / 2 = 10. Subtracting (n
        // > 0) keeps n = 0 from wrapping below zero.
        shared.totalPairs = n * (n - (n > 0)) / 2;
        shared.startTime = getWallTime();
        shared.scratchWords = W;
        runTraversal(coop, shared);
        static TimerStat* resolveTimer = getTimer("BRNResol1");
        ScopedTimer scoped(resolveTimer);
        // Needs the complete set of junctions, so it follows the wait at the end of runTraversal.
        // maxSpan is passed on to the insertion pairing and then to the clustering.
        ranges = GenerateIntervalsFromConnectedBNDs(junctions, ctx, maxSpan);
    }
    if (verbose) {
        dumpFinalParams(params, mapqThreshold, maxSVSize, minReadSupport);
        printMemory("After BND pairng: Current mem: ");
        std::cerr << "Elapsed time in BND pairing " << lap(clock) << " seconds; \n\r";
    }
    int written = 0;
    // In syn_mode both the insertion search and the read-pair clustering are skipped, even when
    // pairend_mode is set.
    if (!params.syn_mode) {
        {
            static TimerStat* insTimer = getTimer("INSTrav");
            ScopedTimer scoped(insTimer);
            findInsertions(records, contigIndex, groups, minReadSupport, insertions);
        }
        // Works on the ranges the breakend stage left, so it has to run after it and before the
        // clustering, which reads the same table.
        GenerateIntervalsFromConnectedBNDs(insertions, ctx, ranges, written, maxSpan);
        if (verbose) printMemory("After INS pairng: Current mem: ");
        if (params.pairend_mode) {
            if (verbose) {
                std::cerr << "Cluster pairs\nElapsed time before clustering " << lap(clock) << " seconds; ";
                printMemory("After INS pairng: Current mem: ");
            }
            const ClusteringInputs in{mates.get(), reads,       &stageContigs, &records, &groups, &contigIndex,
                                      &junctions,  &insertions, &ranges,       maxSpan,  N};
            int clustered = 0;
            clusterReadPairs(name, coop, in, params, types, maxSVSize, score, counts, writer, clustered, reference,
                             tumourIndex, firstPassParams, verbose, pairCountTrace);
            if (verbose) std::cerr << "Elapsed time during clustering " << lap(clock) << " seconds; \n";
        }
    }
    // The last stage that can add calls. It reuses the context of the synthetic calls, whose
    // writer still points at the unsorted file, so it must run before that file is closed.
    if (alignerCommand)
        realignLeftOvers(syn, makeRealignSettings(params, alignerCommand, referencePath, mapPath, tempdir, outputPath,
                                                  verbose, types & SV_FUS, contigs));

    // Closing writes out the text still held in the stream's buffer; the sort opens the file by
    // its path and would miss that text otherwise.
    unsorted.close();
    sortVcfFiles(name, &contigs, {unsorted.path}, outputPath, tempdir, nullptr, coop);
    pileups.close();
    if (verbose) {
        std::cerr << "\rIdentified " << syn.callCounter << " SVs             \n";
        printMemory("Current mem: ");
    }
    // The map file belongs to the caller but is deleted here once the output is written. An
    // exception in an earlier stage leaves it in place, and a failed unlink is ignored.
    if (mapPath && *mapPath) ::unlink(mapPath);
    return 0;
}
