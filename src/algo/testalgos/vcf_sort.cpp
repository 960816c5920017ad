// _VcfSort: sorts or merges VCF-like text through the VCF sort/merge layer. A hidden algo: the
// end-to-end harness and benchmark of that layer.
//
//   _VcfSort [--lines N | --merge | --runs BYTES] --in F [--in G ...] out.vcf[.gz]
//     default    sortVcfFiles over the inputs (1,000,000 lines per chunk)
//     --lines N  a VcfSorter with N lines per chunk
//     --merge    mergeVcfFiles of inputs that are already sorted
//     --runs B   spreads the lines over one VcfLineRecordHelper per worker (B buffered bytes per
//                run) and merges all their runs with mergeVcfRanges
// The output's contig order is the reference's; lines of other contigs are dropped. An output
// named *.gz is BGZF with a .tbi, any other plain text with a .idx. The work
// happens in close, on the run's pool and in its temporary directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line_record_helper.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

class VcfSort : public Algo {
public:
    VcfSort(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        addMode(MODE_NON_TRAVERSAL);
        if (helpMode()) {
            std::fprintf(stderr,
                         "Usage: --algo %s [--lines N | --merge | --runs BYTES] --in <file> [--in <file> ...] "
                         "<output.vcf[.gz]>\n",
                         name.c_str());
            return;
        }
        int modesGiven = 0;
        for (int i = 1; i < argc; ++i) {
            const char* a = argv[i];
            const bool hasValue = i + 1 < argc;
            if (std::strcmp(a, "--in") == 0 && hasValue) {
                inputs.push_back(argv[++i]);
            } else if (std::strcmp(a, "--lines") == 0 && hasValue) {
                lines = number(argv[++i], "--lines");
                ++modesGiven;
            } else if (std::strcmp(a, "--runs") == 0 && hasValue) {
                runBytes = number(argv[++i], "--runs");
                ++modesGiven;
            } else if (std::strcmp(a, "--merge") == 0) {
                mergeOnly = true;
                ++modesGiven;
            } else if (a[0] == '-' && a[1] == '-') {
                throw std::invalid_argument(name + ": unknown option or missing value: " + a);
            } else if (output.empty()) {
                output = a;
            } else {
                throw std::invalid_argument(name + ": more than one output given");
            }
        }
        if (modesGiven > 1) throw std::invalid_argument(name + ": --lines, --merge and --runs exclude each other");
        if (inputs.empty()) throw std::invalid_argument(name + ": Missing input (--in)");
        if (output.empty()) throw std::invalid_argument(name + ": Missing output file");
        outputs.push_back(output);
        outputs.push_back(output + (GenomeIndex::isCompressedName(output.c_str()) ? ".tbi" : ".idx"));
        if (!ctx->reference) throw std::invalid_argument(name + ": needs a reference (-r) for the contig order");
    }

    void open() override {
        Algo::open();
        std::map<std::string, int> positions;
        context->reference->getContigs(contigs, positions);
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<IdleEngine>(ctx, this); }
    void accumulate(const Shard*, std::unique_ptr<Algo::Result>) override {}

    void close() override {
        thread_coop* pool = context->pool;
        const int threads = hasWorkers(pool) ? (int)pool->worker_count() : 1;
        if (mergeOnly) {
            mergeVcfFiles(name, &contigs, inputs, output.c_str(), nullptr, threads, pool);
        } else if (runBytes > 0) {
            mergeRuns(threads, pool);
        } else if (lines > 0) {
            VcfSorter sorter(name, &contigs, output, (int)lines, 256);
            VCFHeader header;
            readVcfHeader(inputs[0].c_str(), &header);
            sorter.setHeader(header);
            sorter.tempDir = context->tempdir;
            sorter.coop = pool;
            for (const std::string& in : inputs) {
                sorter.addFile(in.c_str());
                if (in == inputs[0] && !sorter.sawColumnLine())
                    throw std::runtime_error(name + ": File " + in +
                                             " has no #CHROM line: its header is cut short or missing");
            }
            sorter.finish();
        } else {
            sortVcfFiles(name, &contigs, inputs, output.c_str(), context->tempdir, nullptr, pool);
        }
    }

    void report(JobInfo& info) override {
        info["output file size"].push_back(std::to_string(IOHandle::file_size(output.c_str())));
    }

private:
    long number(const char* text, const char* option) {
        char* end;
        const long v = std::strtol(text, &end, 10);
        if (end == text || *end || v < 1 || v > 2147483647L)
            throw std::invalid_argument(name + ": " + option + " needs a positive number, not " + text);
        return v;
    }

    // The lines go round-robin to one helper per worker, each writing sorted runs of runBytes.
    void mergeRuns(int threads, thread_coop* pool) {
        const VcfContigMap map = makeVcfContigMap(contigs);
        std::vector<std::unique_ptr<VcfLineRecordHelper>> helpers;
        for (int i = 0; i < threads; ++i)
            helpers.push_back(std::make_unique<VcfLineRecordHelper>(name, output, context->tempdir, runBytes));
        VcfRanges ranges;
        try {
            std::vector<char> buf;
            long k = 0;
            for (const std::string& path : inputs) {
                std::unique_ptr<IOHandle> in(IOHandle::create_gz(path.c_str(), "r"));
                if (!in)
                    throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(),
                                                     std::strerror(errno)));
                long n;
                while ((n = readWholeLine(in.get(), buf)) > 0) {
                    const char* text = buf.data();
                    if (text[0] == '#') continue;
                    const char* tab = (const char*)std::memchr(text, '\t', (size_t)n);
                    if (!tab) continue;
                    const int contig = lookupVcfContig(map, text, tab);
                    if (contig < 0) continue;
                    const int pos = (int)std::strtol(tab + 1, nullptr, 10);
                    helpers[(size_t)(k++ % threads)]->add(contig, pos, text, (int)n);
                }
                if (n < 0 || in->error())
                    throw std::runtime_error(
                        err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), path.c_str(), in->strerror()));
            }
            for (auto& h : helpers) {
                h->close();
                for (const auto& [part, list] : h->parts) ranges[part] = list;
            }
            VCFHeader header;
            readVcfHeader(inputs[0].c_str(), &header);
            mergeVcfRanges(name, &contigs, ranges, output.c_str(), &header, threads, pool);
        } catch (...) {
            for (auto& h : helpers)
                for (const auto& [part, list] : h->parts) TempFiles::remove(part);
            throw;
        }
        for (const auto& [part, list] : ranges) TempFiles::remove(part);
    }

    std::string output;
    long lines = 0, runBytes = 0;
    bool mergeOnly = false;
    std::vector<Contig> contigs;
};

TemplateAlgoBuilder<VcfSort> builder("_VcfSort", "_test");

}  // namespace
