/*
 * Prepares the candidate pass from either of its two entries and merges the shards' text parts
 * into two sorted outputs. Both constructors end up in checkSamples, which settles the read flag
 * mask and the sample indices before any engine is made. open creates one sorter for data records
 * and one for mate records, accumulate feeds them part by part, and close finishes them. The
 * sorters exist only between open and close, and are not made at all when the output name is
 * empty.
 */
#include "algo/riftcall/riftcall.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/zadu/tn_sample_options.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

TemplateAlgoBuilder<Riftcall> gRiftcall("Riftcall", "__INTERNAL__");

// Lines per chunk file and contig groups of the two sorters.
constexpr int kSorterChunkLines = 1000000;
constexpr int kSorterGroups = 256;

constexpr const char* kSynopsis =
    "  driver -r reference.fasta -i tumor.bam [-i normal.bam] [driver_options] \\\n"
    "         --algo %s --tumor_sample NAME [--normal_sample NAME] [algo_options] output\n\n";

using P = Riftcall::ZaduSVAlgoParam;
// Counts and lengths: a negative value has no meaning for any of them.
constexpr long long kCountMax = INT32_MAX;

}  // namespace

// The table is built on the first call and shared afterwards; its setters capture nothing and
// write to the Riftcall they are handed. The upper bound kCountMax is the largest 32-bit value, so
// the casts to int lose nothing within the accepted range.
const OptionCollection<Riftcall>& Riftcall::options() {
    static const OptionCollection<Riftcall> rows = {
        tnTumorSampleOption<Riftcall, &Riftcall::tumorSample>(),
        tnNormalSampleOption<Riftcall, &Riftcall::normalSample>(kNormalSampleTumorOnlyHelp),
        {"data_tmp_output", OptionType::TEXT, "Output of the soft-clip breakpoint records (.vcf.gz)",
         [](Riftcall& a, const OptionValue& v) { a.dataTemp = v.text; }},
        {"mate_tmp_output", OptionType::TEXT, "Output of the discordant mate records (.vcf.gz)",
         [](Riftcall& a, const OptionValue& v) { a.mateTemp = v.text; }},
        // Accepted for the integrated caller's command lines; nothing is written to it.
        {"bam_tmp_output", OptionType::TEXT, nullptr, [](Riftcall&, const OptionValue&) {}},
        {"max_locus_gap", OptionType::INT, nullptr,
         [](Riftcall& a, const OptionValue& v) { a.param.max_locus_gap = (int)v.integer; }, 0, kCountMax},
        {"min_read_support", OptionType::INT, nullptr,
         [](Riftcall& a, const OptionValue& v) { a.param.min_read_support = (int)v.integer; }, 0, kCountMax},
        {"max_seq_padding", OptionType::INT, nullptr,
         [](Riftcall& a, const OptionValue& v) { a.param.max_seq_padding = (int)v.integer; }, 0, kCountMax},
        {"min_mut_len", OptionType::INT, "Minimum clipped length of a breakpoint candidate (default: 10)",
         [](Riftcall& a, const OptionValue& v) { a.param.min_mut_len = (int)v.integer; }, 1, kCountMax},
        {"init_min_read_support", OptionType::INT, nullptr,
         [](Riftcall& a, const OptionValue& v) { a.param.init_min_read_support = (int)v.integer; }, 0, kCountMax},
        {"min_maq_sv", OptionType::INT, "Minimum mapping quality of a discordant read (default: 6)",
         [](Riftcall& a, const OptionValue& v) { a.param.min_maq_sv = (int)v.integer; }, 0, 255},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](Riftcall& a, const OptionValue& v) { a.param.read_flag_mask = v.text; }},
    };
    return rows;
}

// Help returns before any argument is parsed, so it works without a reference, reads or an output
// name. Otherwise the default masks must be in place before applyOptions, because checkSamples
// combines them with the text of read_flag_mask.
Riftcall::Riftcall(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionSet opts;
    opts.take(options(), *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kSynopsis, {kTumorSampleOption, kNormalSampleOption});
        return;
    }
    param.drop_flag_mask = kDropFlagMask;
    param.fixed_flag_mask = kFixedFlagMask;
    const int first = opts.parseAll(name, argc, argv);
    applyOptions(argc - first, argv + first);
    // Only names given on the command line are declared here; names left empty are generated later
    // by makeSorter.
    for (const std::string* path : {&dataTemp, &mateTemp})
        if (!path->empty()) declareTempOutput(*path);
    // Without a temporary directory the records are sorted in files beside the output's name.
    if (context->tempdir.empty()) checkOutputWritable(output);
}

// Gives the base class an argument list holding just the name; that array lives only until the
// base constructor returns. The masks in the caller's block are overwritten with the defaults, so
// read_flag_mask is the one way for it to change what is dropped. Neither temp name is declared as
// an output on this path.
Riftcall::Riftcall(AlgoContext* ctx, const char* algoName, const ZaduSVAlgoParam& block, const std::string names[5])
    : Algo(ctx, 1, std::array<char*, 2>{const_cast<char*>(algoName), nullptr}.data()) {
    param = block;
    param.drop_flag_mask = kDropFlagMask;
    param.fixed_flag_mask = kFixedFlagMask;
    normalSample = names[0];
    tumorSample = names[1];
    output = names[2];
    dataTemp = names[3];
    mateTemp = names[4];
    checkSamples();
}

Riftcall::~Riftcall() = default;

void Riftcall::applyOptions(int nArgs, char** args) {
    if (nArgs < 1) throw std::invalid_argument(name + ": missing output file");
    if (nArgs > 1) throw std::invalid_argument(name + ": extra argument after output");
    output = args[0];
    if (output.empty()) throw std::invalid_argument(name + ": missing output file");
    addMode(MODE_SHARDED);
    checkSamples();
}

// The index object is created only to ask what its file will be called, so that name can be listed
// beside the VCF; it is destroyed on return.
void Riftcall::declareTempOutput(const std::string& path) {
    declareOutput(path, OutputKind::VCF);
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(path.c_str(), GenomeIndex::Param{}));
    outputs.push_back(index->indexName(path.c_str()));
}

void Riftcall::checkSamples() {
    // The resolved mask replaces the default it was computed from, which is why both constructors
    // set drop_flag_mask first.
    param.drop_flag_mask = parseReadFlagMask(param.drop_flag_mask, param.read_flag_mask.c_str(), param.fixed_flag_mask);
    if (!context->reference) {
        if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    }
    if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    for (const ReadGroupInfo& rg : context->reads->getHeader()->readGroups) {
        // Several read groups may belong to one sample. Groups whose index is already matched are
        // passed over, so the "multiple" errors below mean the same name under a second index.
        if (rg.sampleIndex == tumorSampleIndex || rg.sampleIndex == normalSampleIndex) continue;
        const char* sample = rg.sample ? rg.sample : "";
        // The tumour is tested first: if one name is given for both samples, the tumour takes it
        // and the normal stays at -1, which the check after the loop refuses.
        if (tumorSample == sample) {
            if (tumorSampleIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
            tumorSampleIndex = rg.sampleIndex;
        } else if (normalSample == sample) {
            if (normalSampleIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
            normalSampleIndex = rg.sampleIndex;
        } else {
            // Every read group has to belong to one of the two samples; a merged input with a
            // third sample is refused, not filtered.
            throw std::invalid_argument(name + ": unmatched sample name");
        }
    }
    if (tumorSampleIndex < 0) throw std::invalid_argument(name + ": tumor sample id not initialized");
    if (!normalSample.empty() && normalSampleIndex < 0)
        throw std::invalid_argument(name + ": normal sample id not initialized");
    addMode(MODE_SHARDED);
}

std::unique_ptr<VcfSorter> Riftcall::makeSorter(std::string& tempName, const char* suffix) {
    // tempName refers to the member, so a generated name is stored there and dataTempName and
    // mateTempName return it from then on.
    if (tempName.empty()) tempName = Algo::tempfile(context->tempdir, output + suffix, 7);
    auto sorter = std::make_unique<VcfSorter>(name, &context->reads->getHeader()->contigs, tempName, kSorterChunkLines,
                                              kSorterGroups);
    sorter->coop = context->pool;
    sorter->tempDir = context->tempdir;
    return sorter;
}

void Riftcall::open() {
    Algo::open();
    // Without sorters accumulate feeds nothing and close has nothing to finish.
    if (output.empty()) return;
    dataSorter = makeSorter(dataTemp, ".data.vcf.gz");
    mateSorter = makeSorter(mateTemp, ".mat.vcf.gz");
}

// The engine keeps a pointer back to this object, which therefore has to outlive it.
std::unique_ptr<Algo::Engine> Riftcall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Adds one shard part to a sorter and deletes it afterwards. If addFile throws, the stream is
// closed and the exception passed on, while the part stays on disk.
void Riftcall::feed(VcfSorter& sorter, const std::string& part) {
    FILE* f = std::fopen(part.c_str(), "r");
    if (!f) throw std::invalid_argument(name + ": cannot open file " + part + ", " + std::strerror(errno));
    try {
        sorter.addFile(f);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
    TempFiles::remove(part);
}

// Takes ownership of the result, which is freed on return. A null result or one of another type is
// ignored, and an empty part name means there is nothing to feed for that kind.
void Riftcall::accumulate(const Shard*, std::unique_ptr<Algo::Result> base) {
    if (!base) return;
    auto* result = dynamic_cast<Result*>(base.get());
    if (!result) return;
    if (!result->dataPart.empty() && dataSorter) feed(*dataSorter, result->dataPart);
    if (!result->matePart.empty() && mateSorter) feed(*mateSorter, result->matePart);
}

void Riftcall::close() {
    // Each sorter is destroyed as soon as it has finished, before the other one starts, and the
    // cleared pointer makes a second close do nothing. If the first finish throws, the mate output
    // is not finished.
    if (dataSorter) {
        dataSorter->finish();
        dataSorter.reset();
    }
    if (mateSorter) {
        mateSorter->finish();
        mateSorter.reset();
    }
}
