/*
 * Carries each shard's records through a temporary file into the final VCF. An engine's start
 * opens the part, writeLine fills it, and stop closes it and gives it up as a Result; accumulate
 * then appends it to the writer that openWriter opened. That writer must exist before an engine
 * starts, since shard writers are created from it.
 */
#include "algo/testalgos/vcf_part_algo.h"

#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genome_index.h"

VcfPartAlgo::Result::~Result() {
    if (!path.empty()) TempFiles::remove(path);
}

void VcfPartAlgo::Engine::start() {
    Algo::Engine::start();
    result = std::make_unique<Result>();
    result->path = tempfile(owner->output, suffixLength(owner->output));
    writer = owner->writer->createShardWriter();
    writer->open(result->path.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->beginContig(context->shard.contig);
}

std::unique_ptr<Algo::Result> VcfPartAlgo::Engine::stop() {
    // endContig fills result->part, which mergePart needs later, so it must run before the writer
    // is closed and dropped.
    writer->endContig(&result->part);
    writer->close();
    writer.reset();
    return std::move(result);
}

void VcfPartAlgo::Engine::writeLine(const std::string& line, uint32_t start, uint32_t end) {
    writer->out->write(line.data(), line.size());
    // The range is recorded along with the text, so every line must go through here.
    writer->cache.add(start, end);
}

void VcfPartAlgo::Engine::checkWritten() const {
    if (writer->out->error())
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                         writer->path.c_str(), writer->out->strerror()));
}

// "a.vcf.gz" gives 7 and "a.txt.gz" 3. A bare ".vcf.gz" gives 3, as the longer suffix needs a name
// before it.
int VcfPartAlgo::suffixLength(const std::string& f) {
    if (f.size() > 7 && f.compare(f.size() - 7, 7, ".vcf.gz") == 0) return 7;
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) return 3;
    return 0;
}

void VcfPartAlgo::takeArgument(const char* arg) {
    if (arg[0] == '-' && arg[1] == '-') throw std::invalid_argument(name + ": unknown option " + arg);
    if (!output.empty()) throw std::invalid_argument(name + ": more than one output given");
    output = arg;
}

void VcfPartAlgo::requireOutput() {
    if (output.empty()) throw std::invalid_argument(name + ": Missing output file");
    outputs.push_back(output);
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), GenomeIndex::Param{}));
    outputs.push_back(index->indexName(output.c_str()));
}

void VcfPartAlgo::openWriter(VCFHeader& header) {
    writer = std::make_unique<VCFWriter>(name);
    writer->open(output.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->writeHeader(&header);
}

void VcfPartAlgo::accumulate(const Shard*, std::unique_ptr<Algo::Result> r) {
    auto* res = static_cast<Result*>(r.get());
    writer->mergePart(&res->part, res->path.c_str());
}

void VcfPartAlgo::close() {
    // writer is null if openWriter has not run.
    if (writer) writer->close();
}

void VcfPartAlgo::report(JobInfo& info) {
    info["output file size"].push_back(std::to_string(IOHandle::file_size(output.c_str())));
}
