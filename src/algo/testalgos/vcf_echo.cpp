// _VcfEcho: reads an indexed VCF shard by shard through VCFCache and writes every record back
// through per-shard VCFWriter parts. A hidden algo: the end-to-end harness of the VCF layer.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "algo/algo.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

class VcfEcho : public Algo {
public:
    class Result : public Algo::Result {
    public:
        ~Result() override {
            if (!path.empty()) TempFiles::remove(path);
        }
        VCFWriter::Result part;
        std::string path;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, VcfEcho* echo) : Algo::Engine(ctx, echo), echo(echo), cache(*echo->input) {}

        void start() override {
            Algo::Engine::start();
            const Shard& s = context->shard;
            cache.setContig(s.contig);
            result = std::make_unique<Result>();
            result->path = tempfile(echo->output, suffixLength(echo->output));
            writer = echo->writer->createShardWriter();
            writer->open(result->path.c_str());
            if (context->pool) writer->setThreadCoop(context->pool);
            writer->beginContig(s.contig);
        }

        void step(Locus start, Locus end) override {
            cache.setRange(start, end);
            events.clear();
            cache.getEvents(start, end, events);
            for (const VCFCache::Event* e : events) {
                // A record belongs to the window of its first base; records reaching in from
                // before were written there.
                if (e->pos < start) continue;
                const char* endOfLine = e->line + e->sample + std::strlen(e->line + e->sample);
                line.assign(e->line, (size_t)(endOfLine - e->line));
                for (char& c : line)
                    if (c == 0) c = '\t';
                line += '\n';
                writer->out->write(line.data(), line.size());
                writer->cache.add(e->pos, e->end);
            }
            if (writer->out->error())
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", echo->name.c_str(),
                                                 writer->path.c_str(), writer->out->strerror()));
        }

        std::unique_ptr<Algo::Result> stop() override {
            writer->endContig(&result->part);
            writer->close();
            writer.reset();
            cache.setContig(nullptr);
            return std::move(result);
        }

    private:
        static int suffixLength(const std::string& f) {
            if (f.size() > 7 && f.compare(f.size() - 7, 7, ".vcf.gz") == 0) return 7;
            if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) return 3;
            return 0;
        }

        VcfEcho* echo;
        VCFCache cache;
        std::unique_ptr<VCFWriter> writer;
        std::unique_ptr<Result> result;
        std::vector<const VCFCache::Event*> events;
        std::string line;
    };

    VcfEcho(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        if (helpMode()) {
            std::fprintf(stderr, "Usage: --algo %s --vcf <indexed input.vcf.gz> <output.vcf.gz>\n", name.c_str());
            return;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--vcf") == 0 && i + 1 < argc) {
                inputPath = argv[++i];
            } else if (argv[i][0] == '-' && argv[i][1] == '-') {
                throw std::invalid_argument(name + ": unknown option " + argv[i]);
            } else if (output.empty()) {
                output = argv[i];
            } else {
                throw std::invalid_argument(name + ": more than one output given");
            }
        }
        if (inputPath.empty()) throw std::invalid_argument(name + ": Missing vcf input (--vcf)");
        if (output.empty()) throw std::invalid_argument(name + ": Missing output file");
        outputs.push_back(output);
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(output.c_str()));
    }

    void open() override {
        Algo::open();
        input = std::make_unique<VCFCache>(inputPath.c_str());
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
        writer = std::make_unique<VCFWriter>(name);
        writer->open(output.c_str());
        if (context->pool) writer->setThreadCoop(context->pool);
        writer->writeHeader(&header);
    }

    void accumulate(const Shard*, std::unique_ptr<Algo::Result> r) override {
        auto* res = static_cast<Result*>(r.get());
        writer->mergePart(&res->part, res->path.c_str());
    }

    Algo::Engine* createEngine(AlgoContext* ctx) override { return new Engine(ctx, this); }

    void close() override {
        if (writer) writer->close();
    }

    void report(JobInfo& info) override {
        info["output file size"].push_back(std::to_string(IOHandle::file_size(output.c_str())));
    }

    std::string inputPath, output;
    std::unique_ptr<VCFCache> input;
    std::unique_ptr<VCFWriter> writer;
};

TemplateAlgoBuilder<VcfEcho> builder("_VcfEcho", "_test");

}  // namespace
