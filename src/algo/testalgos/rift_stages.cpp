// _RiftStages: the structural-variant caller's first pass followed by its stages, as the
// integrated caller will run them. The first pass (Riftcall built from a parameter block) walks
// the shards and writes its two sorted candidate files; close runs DetectSVs over them and writes
// the SV VCF, then removes the candidate files.
//
//   driver -r ref.fa -i TUMOR.bam -i NORMAL.bam --algo _RiftStages --tumor_sample T
//          [--normal_sample N] [--sv_type LIST] [--MinSVSize N] [--MaxSVSize N]
//          [--min_read_support N] [--min_maq_sv N] [--pairend_mode 0|1] [--verbose] [--syn_mode]
//          [--sv_map_cmd 'ALIGNER ARGS'] [--pileup_dir DIR] [--pair_count_table FILE] sv.vcf.gz
//
// --pairend_mode (default 1) runs the read-pair clustering after the breakend and insertion stages.
// --pair_count_table is a debug aid: the clustering's junction and insertion candidates with their
// read-pair counts and the step that wrote each (sv_rp_trace.h), which the VCF does not show.
// The aligner of --sv_map_cmd is checked before the first shard.
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/riftcall/riftcall.h"
#include "algo/sv/detect_svs.h"
#include "algo/sv/sv_realign_aligner.h"
#include "algo/sv/sv_rp_trace.h"
#include "algo/zadu/tn_sample_options.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"

namespace {

constexpr const char* kSynopsis =
    "  driver -r reference.fasta -i tumor.bam [-i normal.bam] [driver_options] \\\n"
    "         --algo %s --tumor_sample NAME [--normal_sample NAME] [algo_options] sv.vcf.gz\n\n";

class RiftStages : public Algo {
public:
    RiftStages(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionSet opts;
        opts.take(options(), *this);
        if (helpMode()) {
            addMode(MODE_HELP);
            opts.printAlgoUsage(stderr, name, kSynopsis, {kTumorSampleOption});
            return;
        }
        const int first = opts.parseAll(name, argc, argv);
        if (argc - first < 1) throw std::invalid_argument(name + ": missing output file");
        if (argc - first > 1) throw std::invalid_argument(name + ": extra argument after output");
        output = argv[first];
        if (output.empty()) throw std::invalid_argument(name + ": missing output file");
        checkStageOptions();
        declareOutput(output, OutputKind::VCF);
        outputs.push_back(indexName(output));
        if (!pairCountTable.empty()) declareOutput(pairCountTable, OutputKind::TEXT);
        addMode(MODE_SHARDED);
        // The first pass's files: unique temporary names with their indexes, registered as the
        // run's intermediate files (put in place at once, removed when the run ends) and removed
        // as soon as the stages have read them.
        dataTemp = Algo::tempfile(context->tempdir, output + ".data.vcf.gz", 7);
        mateTemp = Algo::tempfile(context->tempdir, output + ".mat.vcf.gz", 7);
        for (const std::string* p : {&dataTemp, &mateTemp}) TempFiles::add(indexName(*p));
        const std::string names[5] = {normalSample, tumorSample, output, dataTemp, mateTemp};
        firstPass = std::make_unique<Riftcall>(ctx, name.c_str(), param, names);
    }

    ~RiftStages() override { removeCandidateFiles(); }

    static const OptionCollection<RiftStages>& options() {
        using R = RiftStages;
        static const OptionCollection<RiftStages> rows = {
            tnTumorSampleOption<R, &R::tumorSample>(),
            tnNormalSampleOption<R, &R::normalSample>(kNormalSampleTumorOnlyHelp),
            {"sv_type", OptionType::TEXT, "SV types to call: comma-separated DEL, INV, DUP, FUS, ALL, -TYPE (default: FUS)",
             [](R& a, const OptionValue& v) { a.param.sv_type = v.text; }},
            {"MinSVSize", OptionType::INT, "Smallest distance of a junction on one contig (default: 150)",
             [](R& a, const OptionValue& v) {
                 a.param.MinSVSize = (int)v.integer;
                 a.param.min_sv_size_given = true;
             },
             0, INT32_MAX},
            {"MaxSVSize", OptionType::INT, "Largest SV size (default: no limit)",
             [](R& a, const OptionValue& v) {
                 a.param.MaxSVSize = (int)v.integer;
                 a.param.max_sv_size_given = true;
             },
             0, INT32_MAX},
            {"min_read_support", OptionType::INT, "Reads a breakpoint needs beyond this (default: from the data)",
             [](R& a, const OptionValue& v) { a.param.sv_min_read_support = (int)v.integer; }, -1000, INT32_MAX},
            {"min_maq_sv", OptionType::INT, "Mean mapping quality a breakpoint must exceed (default: 6)",
             [](R& a, const OptionValue& v) {
                 a.param.min_maq_sv = (int)v.integer;
                 a.param.min_maq_given = true;
             },
             0, 255},
            {"verbose", OptionType::FLAG, "Reports of the stages on standard error",
             [](R& a, const OptionValue&) { a.verbose = true; }},
            {"syn_mode", OptionType::FLAG, "Synthetic mode: inversions, deletions and duplications from soft clips",
             [](R& a, const OptionValue&) { a.param.syn_mode = 1; }},
            {"pairend_mode", OptionType::INT, "1: read-pair clustering after the breakend stages (default: 1)",
             [](R& a, const OptionValue& v) { a.param.pairend_mode = (int)v.integer; }, 0, 1},
            {"sv_map_cmd", OptionType::TEXT,
             "Aligner for the realignment: reads FASTQ on stdin, the reference path appended as its last argument, "
             "writes SAM on stdout; split at blanks, quotes not interpreted, run without a shell",
             [](R& a, const OptionValue& v) { a.alignerCommand = v.text; }},
            {"pileup_dir", OptionType::TEXT,
             "Directory of the coverage files sv_normal_pileup_<contig>.bpu and sv_tumor_pileup_<contig>.bpu",
             [](R& a, const OptionValue& v) { a.pileupDir = v.text; }},
            {"pair_count_table", OptionType::TEXT,
             "Debug aid: write the read-pair clustering's junction and insertion candidates, their read-pair "
             "counts and the step that wrote each, as a table to this file",
             [](R& a, const OptionValue& v) { a.pairCountTable = v.text; }},
        };
        return rows;
    }

    void open() override {
        Algo::open();
        // Opened before the first shard, so that a table that cannot be made fails the run early.
        if (!pairCountTable.empty()) table.open(pairCountTable);
        firstPass->open();
    }
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return firstPass->createEngine(ctx); }
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override {
        firstPass->accumulate(shard, std::move(result));
    }

    void close() override {
        firstPass->close();
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        context->reference->getContigs(contigs, positions);
        const std::string samples[2] = {normalSample, tumorSample};
        std::vector<std::string> pileups;
        if (!pileupDir.empty()) pileups = {pileupDir + "/sv_normal_pileup", pileupDir + "/sv_tumor_pileup"};
        PairCountTrace trace;
        DetectSVs(name, context->pool, dataTemp.c_str(), mateTemp.c_str(), output.c_str(), param, samples,
                  alignerCommand.empty() ? nullptr : alignerCommand.c_str(), context->reference->getPath().c_str(),
                  nullptr, pileups, contigs, verbose, context->reference, context->reads, firstPass->tumorIndex(),
                  firstPass->getParam(), context->tempdir, pairCountTable.empty() ? nullptr : &trace);
        removeCandidateFiles();
        if (!pairCountTable.empty()) {
            // A short write leaves the stream's error set, which commit reports.
            const std::string text = trace.text();
            std::fwrite(text.data(), 1, text.size(), table.get());
            table.commit();
        }
    }

private:
    // The SV types, the aligner program and the pileup directory, checked before the first shard.
    void checkStageOptions() {
        try {
            parseSvTypes(param.sv_type, param.syn_mode);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(name + ": " + e.what());
        }
        if (!alignerCommand.empty()) checkAlignerProgram(splitAlignerCommand(alignerCommand), name + ": --sv_map_cmd");
        if (!pileupDir.empty() && !std::filesystem::is_directory(pileupDir))
            throw std::invalid_argument(name + ": --pileup_dir " + pileupDir + " is not a directory");
    }
    static std::string indexName(const std::string& path) {
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(path.c_str(), GenomeIndex::Param{}));
        return index->indexName(path.c_str());
    }
    void removeCandidateFiles() {
        for (std::string* p : {&dataTemp, &mateTemp}) {
            if (p->empty()) continue;
            TempFiles::remove(indexName(*p));
            TempFiles::remove(*p);
            p->clear();
        }
    }

    ZaduSVAlgoParam param;
    std::string tumorSample, normalSample, output, dataTemp, mateTemp, alignerCommand, pileupDir, pairCountTable;
    bool verbose = false;
    std::unique_ptr<Riftcall> firstPass;
    StagedFile table;  // the --pair_count_table output
};

TemplateAlgoBuilder<RiftStages> gRiftStages("_RiftStages", "_RiftStages");

}  // namespace
