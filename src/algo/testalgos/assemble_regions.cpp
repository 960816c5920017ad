// _AssembleRegions: the end-to-end harness of local assembly. Every window of every shard (with
// 300-base intervals, every interval) is assembled as the haplotype caller does it: the reads of
// the window padded by 100 bases are clipped and paired, assembled by the read-threading
// assembler, the region is trimmed, and the events of the trimmed haplotypes that start inside the
// window are written as a sites-only VCF.
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/local_assembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/testalgos/vcf_part_algo.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// The haplotype caller's defaults.
constexpr int kPadding = 100;
constexpr int kReadFlagMask = kCallerReadFlagMask;
constexpr int kMinMapQual = 20;
constexpr int kClipFlags = 2;

// The algo object holds the parsed options and writes the header; its engines reach the options
// through the algo pointer and only read them while assembling windows.
class AssembleRegions : public VcfPartAlgo {
public:
    class Engine : public VcfPartAlgo::Engine {
    public:
        Engine(AlgoContext* ctx, AssembleRegions* a) : VcfPartAlgo::Engine(ctx, a), algo(a) {}

        void start() override {
            VcfPartAlgo::Engine::start();
            const Shard& s = context->shard;
            // Asks for the padding on both sides of the shard, because step looks that far beyond
            // a window at the shard's edge. The start is held at 0 for a shard that begins within
            // the first 100 bases; the end is not limited here, step does that per window.
            wantedStart = s.start > kPadding ? s.start - kPadding : 0;
            wantedEnd = s.end + kPadding;
        }

        void step(Locus start, Locus end) override {
            static TimerStat* t = getTimer("assemble_region");
            ScopedTimer st(t);
            const Shard& s = context->shard;
            // Without contig information the limit equals the padded end, so the minimum below
            // changes nothing.
            const Locus contigLen = context->contig ? context->contig->length : end + kPadding;
            const Locus ps = start > kPadding ? start - kPadding : 0;
            // A window of 1000 to 1300 is assembled over 900 to 1400, or up to 1350 on a contig of
            // that length.
            const Locus pe = std::min<Locus>(end + kPadding, contigLen);
            refBuf.resize(pe - ps + 1);
            const int n = context->reference->fetch(s.contig, ps, pe, refBuf.data());
            // Without reference bases there is nothing to assemble against, and the window writes
            // no line.
            if (n <= 0) return;
            std::list<Read*> reads;
            if (context->reads) context->reads->getReads(ps, pe, kReadFlagMask, reads);
            // Takes reads with a mapping quality of 19 or less off the list, while 20 stays. Only
            // the pointers are removed; the Read objects are not freed here.
            reads.remove_if([](Read* r) { return r->mapq < kMinMapQual; });
            std::vector<ReadClip> clips;
            makeReadClips(ps, pe, static_cast<uint8_t>(algo->minBaseQual), reads, clips, kClipFlags);
            pairReadClips(clips);

            Haplotype ref(refBuf.data(), n);
            ref.isRef = true;
            // The end is built from n, the number of bases actually fetched, and not from pe, so
            // that location, bases and the all-match CIGAR keep the same length after a short
            // fetch.
            ref.loc = {static_cast<int32_t>(ps), static_cast<int32_t>(ps) + n, s.contig};
            ref.cigar = {cigarElem(n, OP_M)};
            HCLocalAssembler assembler(&algo->kmerSizes);
            assembler.minBaseQuality = algo->minBaseQual;
            assembler.pruneFactor = algo->pruneFactor;
            // Dereferencing the minimum needs a non-empty list, which the constructor guarantees
            // by rejecting an empty one.
            const int kmin = *std::min_element(algo->kmerSizes.begin(), algo->kmerSizes.end());
            auto list = assembler.addReads(clips, ref, {}, nullptr, kmin);
            AssemblyResultSet assembled;
            assembler.runLocalAssembly(list.get(), ref, assembled);

            // These are borrowed pointers: assembled owns the haplotypes and has to outlive the
            // trimming, whose own results are owned by cut.
            std::vector<Haplotype*> haps;
            for (auto& h : assembled.haplotypes) haps.push_back(h.get());
            TrimmerSettings settings;
            GenomeLoc trimmed, trimmedPadded;
            std::vector<std::unique_ptr<Haplotype>> cut;
            // The region is the window without its padding; the padding is passed to the trimmer
            // separately.
            const GenomeLoc region{static_cast<int32_t>(start), static_cast<int32_t>(end), s.contig};
            trimActiveRegion(settings, region, kPadding, *assembled.refHaplotype, haps, {}, trimmed,
                             trimmedPadded, cut, false, nullptr);

            // An event carried by several haplotypes appears once, and the set's order yields the
            // lines sorted by position, then REF, then ALT.
            std::set<std::tuple<int, std::string, std::string>> sites;
            for (auto& h : cut) {
                std::vector<Event> events;
                h->getEvents(ref, events);
                for (const Event& e : events) {
                    if (e.type == Event::SOFTCLIP) continue;
                    // Events that start in the padding are left to the window that contains their
                    // start. With a window of 1000 to 1300 an event at 1300 is skipped here, since
                    // the end is exclusive.
                    if (e.loc.start < static_cast<int>(start) || e.loc.start >= static_cast<int>(end)) continue;
                    // Turns the contig position into an index into the padded reference: with
                    // padding from 900, an event at 1050 has offset 150. A deletion located at
                    // 1050 to 1054 then takes four REF bases, any other event one.
                    const int off = e.loc.start - ref.loc.start;
                    const int refLen = e.type == Event::DEL ? e.loc.end - e.loc.start : 1;
                    sites.emplace(e.loc.start, std::string(ref.bases + off, static_cast<size_t>(refLen)),
                                  e.allele());
                }
            }
            for (const auto& [pos, r, a] : sites) {
                line.clear();
                line += s.contig;
                // Positions are 0-based internally and 1-based in the VCF text, so 1050 is printed
                // as 1051, while writeLine receives the 0-based half-open span of REF.
                line += '\t' + std::to_string(pos + 1) + "\t.\t" + r + '\t' + a + "\t.\t.\t.\n";
                writeLine(line, static_cast<uint32_t>(pos), static_cast<uint32_t>(pos + r.size()));
            }
            checkWritten();
        }

    private:
        AssembleRegions* algo;
        std::vector<char> refBuf;
        std::string line;
    };

    AssembleRegions(AlgoContext* ctx, int argc, char** argv) : VcfPartAlgo(ctx, argc, argv) {
        // Help returns before the output and reference checks, so it works without either.
        if (helpMode()) {
            std::fprintf(stderr,
                         "Usage: --algo %s [--kmer_sizes 10,25] [--prune_factor 2] [--min_base_qual 10] "
                         "<output.vcf.gz>\n",
                         name.c_str());
            return;
        }
        for (int i = 1; i < argc; ++i) {
            // An option given as the last word, without its value, matches none of the branches
            // below and goes to takeArgument.
            const bool hasValue = i + 1 < argc;
            if (std::strcmp(argv[i], "--kmer_sizes") == 0 && hasValue) {
                kmerSizes.clear();
                std::stringstream in(argv[++i]);
                // An empty item inside the list, as in 10,,25, is rejected by parseInt. An
                // entirely empty text produces no items and is caught by the check after the loop.
                for (std::string item; std::getline(in, item, ',');) kmerSizes.push_back(parseInt(item, 1, 1000));
            } else if (std::strcmp(argv[i], "--prune_factor") == 0 && hasValue) {
                pruneFactor = parseInt(argv[++i], 0, 1000000);
            } else if (std::strcmp(argv[i], "--min_base_qual") == 0 && hasValue) {
                minBaseQual = parseInt(argv[++i], 0, 127);
            } else {
                takeArgument(argv[i]);
            }
        }
        if (kmerSizes.empty()) throw std::invalid_argument(name + ": empty k-mer size list");
        requireOutput();
        if (!context->reference) throw std::invalid_argument(name + ": Missing reference");
    }

    void open() override {
        Algo::open();
        VCFHeader header;
        header.addMeta("source", name.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        context->reference->getContigs(contigs, positions);
        for (const Contig& c : contigs)
            header.addDef("contig", c.name, "length", std::to_string(c.length).c_str(), (const char*)nullptr);
        openWriter(header);
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<Engine>(ctx, this); }

private:
    // Accepts the text only when strtol consumes all of it, so 25x is refused. Empty text needs
    // its own test because strtol then also stops at the terminator. A number too large for long
    // is clamped to the largest long and fails the range check.
    int parseInt(const std::string& text, int lo, int hi) const {
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || v < lo || v > hi)
            throw std::invalid_argument(name + ": invalid value " + text);
        return static_cast<int>(v);
    }

public:
    std::vector<int> kmerSizes{10, 25};
    int pruneFactor = 2;
    int minBaseQual = 10;
};

TemplateAlgoBuilder<AssembleRegions> builder("_AssembleRegions", "_test");

}  // namespace
