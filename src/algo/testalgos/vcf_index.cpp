// _VcfIndex: indexes a position-sorted VCF in place, or copies it to OUT (BGZF when OUT ends in
// ".gz") and indexes the copy. A hidden algo run without inputs or reference (non-traversal):
//   driver [-t N] --algo _VcfIndex IN [OUT]
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/index_vcf_file.h"

namespace {

class VcfIndex : public Algo {
public:
    VcfIndex(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        if (helpMode()) {
            std::fprintf(stderr, "Usage: --algo %s IN [OUT]\n", name.c_str());
            return;
        }
        for (int i = 1; i < argc; ++i) {
            if (argv[i][0] == '-' && argv[i][1] == '-')
                throw std::invalid_argument(name + ": unknown option " + argv[i]);
            if (input.empty())
                input = argv[i];
            else if (output.empty())
                output = argv[i];
            else
                throw std::invalid_argument(name + ": more than one output given");
        }
        if (input.empty()) throw std::invalid_argument(name + ": Missing input file");
        // Whole-file work: a run with inputs or a reference would have no shards to give it.
        modes = (1u << MODE_NON_TRAVERSAL) | (modes & (1u << MODE_HELP));
        GenomeIndex::Param param;
        param.format = "vcf";
        if (!output.empty()) {
            std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), param));
            outputs.push_back(output);
            outputs.push_back(index->indexName(output.c_str()));
            // A copy must not replace the input or the index it may already have.
            declareVcfInput(input);
        } else {
            inputs.push_back(input);
            std::unique_ptr<GenomeIndex> index(GenomeIndex::create(input.c_str(), param));
            outputs.push_back(index->indexName(input.c_str()));
        }
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext*) override { return nullptr; }
    void accumulate(const Shard*, std::unique_ptr<Algo::Result>) override {}

    void close() override {
        VcfIndexOptions opts;
        opts.name = name;
        opts.coop = context->pool;
        indexVcfFile(opts, input.c_str(), output.empty() ? nullptr : output.c_str());
    }

    std::string input, output;
};

TemplateAlgoBuilder<VcfIndex> builder("_VcfIndex", "_test");

}  // namespace
