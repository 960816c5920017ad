// Sharded VCF output against bgzip + tabix on the same text.
//
// Input: the plain-text VCF named by VCF_BENCH_INPUT (bench/vcf_writer_throughput.sh makes one of
// 10 million records). "Ours" cuts the records into shards of 50,000, writes each shard's part on
// the pool (records written as text with their index entries) and appends the parts in order into
// one BGZF output with its .tbi; "bgzip_tabix" runs bgzip -@N and then tabix -p vcf on the text.
// Both are timed by wall clock at 1, 2, 4 and 8 threads; the script prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

struct Input {
    VCFHeader header;
    std::string text;  // the data lines
    struct Shard {
        std::string contig;
        size_t begin, end;  // byte range in text
    };
    std::vector<Shard> shards;
};

const Input* load() {
    static std::unique_ptr<Input> in;
    if (in) return in.get();
    const char* path = getenv("VCF_BENCH_INPUT");
    if (!path) return nullptr;
    in = std::make_unique<Input>();
    IOHandle* h = IOHandle::create(path, "r");
    if (!h) return nullptr;
    in->header.read(h);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = h->read(buf.data(), buf.size())) > 0) in->text.append(buf.data(), n);
    delete h;
    size_t p = 0, count = 0, start = 0;
    std::string contig;
    while (p < in->text.size()) {
        size_t tab = in->text.find('\t', p);
        std::string c = in->text.substr(p, tab - p);
        if ((c != contig && count) || count == 50000) {
            in->shards.push_back({contig, start, p});
            start = p;
            count = 0;
        }
        contig = c;
        ++count;
        p = in->text.find('\n', p) + 1;
    }
    if (count) in->shards.push_back({contig, start, p});
    return in.get();
}

std::string workDir() {
    const char* d = getenv("VCF_BENCH_DIR");
    return d ? d : "/tmp";
}

void writeOurs(const Input& in, int threads) {
    thread_coop pool;
    pool.start_workers(threads);
    std::string out = workDir() + "/vcf_bench_ours.vcf.gz";
    VCFWriter top("Bench");
    top.open(out.c_str());
    top.setThreadCoop(&pool);
    VCFHeader h = in.header;
    top.writeHeader(&h);
    struct Part {
        std::string path;
        VCFWriter::Result result;
    };
    std::vector<std::unique_ptr<Part>> parts(in.shards.size());
    std::deque<std::future<void>> pending;
    size_t merged = 0;
    auto mergeNext = [&] {
        pending.front().get();
        pending.pop_front();
        Part& p = *parts[merged];
        top.mergePart(&p.result, p.path.c_str());
        unlink(p.path.c_str());
        parts[merged++].reset();
    };
    for (size_t i = 0; i < in.shards.size(); ++i) {
        parts[i] = std::make_unique<Part>();
        parts[i]->path = workDir() + "/vcf_bench_part_" + std::to_string(i) + ".vcf.gz";
        Part* part = parts[i].get();
        const Input::Shard* s = &in.shards[i];
        pending.push_back(pool.submit([&top, &in, part, s, &pool] {
            std::unique_ptr<VCFWriter> w(top.createShardWriter());
            w->open(part->path.c_str());
            w->setThreadCoop(&pool);
            w->beginContig(s->contig.c_str());
            const char* text = in.text.data();
            for (size_t p = s->begin; p < s->end;) {
                size_t nl = in.text.find('\n', p) + 1;
                VCFCache::Event e;
                std::string line(text + p, nl - p - 1);
                e.parse(line.data());
                w->out->write(text + p, nl - p);
                w->cache.add(e.pos, e.end);
                p = nl;
            }
            w->endContig(&part->result);
            w->close();
        }));
        // Keep a bounded number of parts ahead of the merge, as the scheduler does.
        while (pending.size() > (size_t)threads * 4) mergeNext();
    }
    while (!pending.empty()) mergeNext();
    top.close();
    pool.shutdown();
}

void BM_Ours(benchmark::State& state) {
    const Input* in = load();
    if (!in) {
        state.SkipWithError("set VCF_BENCH_INPUT to a plain-text VCF");
        return;
    }
    for (auto _ : state) writeOurs(*in, (int)state.range(0));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in->text.size());
}

void BM_BgzipTabix(benchmark::State& state) {
    const char* path = getenv("VCF_BENCH_INPUT");
    if (!path) {
        state.SkipWithError("set VCF_BENCH_INPUT to a plain-text VCF");
        return;
    }
    std::string out = workDir() + "/vcf_bench_bgzip.vcf.gz";
    std::string cmd = "bgzip -@" + std::to_string(state.range(0)) + " -c " + path + " > " + out + " && tabix -f -p vcf " + out;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("bgzip/tabix failed");
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BgzipTabix)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
