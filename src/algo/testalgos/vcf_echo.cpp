// _VcfEcho: reads an indexed VCF shard by shard through VCFCache and writes every record back
// through per-shard VCFWriter parts. A hidden algo: the end-to-end harness of the VCF layer.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "algo/testalgos/vcf_part_algo.h"
#include "base/err_fmt.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Copies the records of an indexed VCF to a new one, window by window. open loads the input into a
// VCFCache, checks it against the reference if there is one, and writes the input's header to the
// output. Each engine works on its own copy of that cache, so open must run before createEngine.
// Its step asks the cache for the window's events, rebuilds their text and appends it to the
// shard's part, which the base class merges.
class VcfEcho : public VcfPartAlgo {
public:
    class Engine : public VcfPartAlgo::Engine {
    public:
        Engine(AlgoContext* ctx, VcfEcho* echo) : VcfPartAlgo::Engine(ctx, echo), cache(*echo->input) {}

        void start() override {
            VcfPartAlgo::Engine::start();
            cache.setContig(context->shard.contig);
        }

        void step(Locus start, Locus end) override {
            cache.setRange(start, end);
            events.clear();
            cache.getEvents(start, end, events);
            for (const VCFCache::Event* e : events) {
                // A record belongs to the window of its first base; records reaching in from
                // before were written there.
                if (e->pos < start) continue;
                // The stored line has NULs in place of some tabs, so strlen from its beginning
                // would stop early; it is measured from the sample offset instead. For A, NUL, B,
                // NUL, C, tab, D with sample 4, the end is 4 + 3 = 7, and the loop below turns
                // both NULs back into tabs.
                const char* endOfLine = e->line + e->sample + std::strlen(e->line + e->sample);
                line.assign(e->line, (size_t)(endOfLine - e->line));
                for (char& c : line)
                    if (c == 0) c = '\t';
                line += '\n';
                writeLine(line, e->pos, e->end);
            }
            checkWritten();
        }

        std::unique_ptr<Algo::Result> stop() override {
            cache.setContig(nullptr);
            return VcfPartAlgo::Engine::stop();
        }

    private:
        VCFCache cache;
        std::vector<const VCFCache::Event*> events;
        std::string line;
    };

    VcfEcho(AlgoContext* ctx, int argc, char** argv) : VcfPartAlgo(ctx, argc, argv) {
        if (helpMode()) {
            std::fprintf(stderr, "Usage: --algo %s --vcf <indexed input.vcf.gz> <output.vcf.gz>\n", name.c_str());
            return;
        }
        for (int i = 1; i < argc; ++i) {
            // A --vcf without a value falls through to takeArgument, which refuses it as an
            // unknown option.
            if (std::strcmp(argv[i], "--vcf") == 0 && i + 1 < argc) {
                inputPath = argv[++i];
                declareVcfInput(inputPath);
            } else {
                takeArgument(argv[i]);
            }
        }
        if (inputPath.empty()) throw std::invalid_argument(name + ": Missing vcf input (--vcf)");
        requireOutput();
    }

    void open() override {
        Algo::open();
        input = std::make_unique<VCFCache>(inputPath.c_str());
        // Without a reference the contigs are not compared and the input is taken as it is.
        if (context->reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> positions;
            context->reference->getContigs(contigs, positions);
            if (!input->checkHeader(contigs, positions, false))
                throw std::runtime_error(err_fmt("%s: vcf file %s does not match the reference\n", name.c_str(),
                                                 inputPath.c_str()));
        }
        VCFHeader header;
        input->readHeader(&header);
        openWriter(header);
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<Engine>(ctx, this); }

    std::string inputPath;
    std::unique_ptr<VCFCache> input;
};

TemplateAlgoBuilder<VcfEcho> builder("_VcfEcho", "_test");

}  // namespace
