// _Segment: circular binary segmentation and segment calls of a signal given as text, with the
// segmentation options of CNV. A hidden algo: the test hook of the segmentation (compared with
// other segmenters on the same signal) and the entry of its benchmark.
//
//   driver --algo _Segment --signal S.tsv [--sample NAME] [CNV segmentation options] out.seg
// S.tsv: "contig<TAB>position<TAB>value" per line (position 1-based, '#' lines skipped); a
// contig's probes are consecutive and in position order. Each probe becomes a one-base target.
// The signal is smoothed as CNV smooths it (no log2: the values are log2 ratios already), then
// segmented and called. out.seg is the segment table (contigs in the order first met);
// out.seg.log2 holds per segment "contig start end probes log2mean" with the mean in %.17g.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/mt_random.h"
#include "algo/cnv/segment_table.h"
#include "algo/cnv/segmentation_settings.h"
#include "algo/cnv/segments.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"

namespace {

class SegmentSignal : public Algo {
public:
    SegmentSignal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv), random(25) {
        addMode(MODE_NON_TRAVERSAL);
        using V = const OptionValue&;
        static const OptionCollection<SegmentSignal> own = {
            {"signal", OptionType::TEXT, "Signal file: contig, position, value by tabs",
             [](SegmentSignal& a, V v) { a.signalPath = v.text; }},
            {"sample", OptionType::TEXT, "Sample name of the segment table (default sample)",
             [](SegmentSignal& a, V v) { a.sample = v.text; }},
            {"debug", OptionType::TEXT, "Debug level",
             [](SegmentSignal& a, V v) { cnvIntOption(a.name, v.name, v.text, INT_MIN, INT_MAX, &a.debug); }},
        };
        settings.algo = name;
        OptionSet options;
        options.take(own, *this)
            .take(SegmentationSettings::rows(true), settings)
            .take(SegmentationSettings::etaRow(), settings);
        if (helpMode()) {
            options.printAlgoUsage(stderr, name, "  driver --algo %s --signal S.tsv [options] out.seg\n");
            addMode(MODE_HELP);
            return;
        }
        const int end = options.parseAll(name, argc, argv);
        settings.check();
        if (argc - end != 1) throw std::invalid_argument(name + ": one output file expected");
        if (signalPath.empty()) throw std::invalid_argument(name + ": missing option --signal");
        output = argv[end];
        declareOutput(output, OutputKind::TEXT);
        declareOutput(output + ".log2", OutputKind::TEXT);
        inputs.push_back(signalPath);
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override { return std::make_unique<IdleEngine>(ctx, this); }
    void accumulate(const Shard*, std::unique_ptr<Algo::Result>) override {}

    void close() override {
        readSignal();
        std::vector<NamedInterval*> list;
        for (auto& t : probes) list.push_back(t.get());
        Segments segs(list, values.data());
        segs.name = name;
        segs.debugLevel = debug;
        segs.progress = true;
        segs.useRandom(&random);
        segs.usePool(context->pool);
        settings.applyTo(segs);
        segs.prepare(true, false);
        segs.segment();
        segs.callSegments(settings.outlierCutoff, settings.neutralThreshold);
        writeSegmentTable(segs, output.c_str(), sample.c_str(), contigOrder);
        StagedFile out;
        out.open(output + ".log2");
        for (const auto& s : segs.segments)
            std::fprintf(out.get(), "%s\t%u\t%u\t%d\t%.17g\n", s->contig.c_str(), segs.targets[s->start]->start + 1,
                         segs.targets[s->end - 1]->end, s->count, std::log2(s->mean));
        out.commit();
    }

private:
    void readSignal() {
        std::ifstream in(signalPath);
        if (!in) throw std::runtime_error(name + ": cannot open " + signalPath + ": " + std::strerror(errno));
        std::string line;
        size_t lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            if (line.empty() || line[0] == '#') continue;
            const std::string where = signalPath + " line " + std::to_string(lineNo);
            const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
            if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos)
                throw std::runtime_error(name + ": " + where + ": expected contig, position and value by tabs");
            const std::string contig = line.substr(0, a);
            const std::string pos = line.substr(a + 1, b - a - 1), value = line.substr(b + 1);
            const long p = static_cast<long>(checkedReal(name, where, pos.c_str(), 1, 4294967295.0));
            const double v = checkedReal(name, where, value.c_str(), -1e300, 1e300);
            if (contigOrder.empty() || contigOrder.back() != contig) {
                for (const std::string& c : contigOrder)
                    if (c == contig)
                        throw std::runtime_error(name + ": " + where + ": the probes of contig " + contig +
                                                 " are not consecutive");
                contigOrder.push_back(contig);
                contigNames.push_back(std::make_unique<std::string>(contig));
            } else if (static_cast<uint32_t>(p - 1) < probes.back()->start + 1) {
                throw std::runtime_error(name + ": " + where + ": positions must increase within a contig");
            }
            auto t = std::make_unique<NamedInterval>();
            t->contig = contigNames.back()->c_str();
            t->start = static_cast<Locus>(p - 1);
            t->end = static_cast<Locus>(p);
            t->strand = 0;
            probes.push_back(std::move(t));
            values.push_back(v);
        }
        if (probes.empty()) throw std::runtime_error(name + ": " + signalPath + " holds no probe");
    }

    MTRandom random;
    SegmentationSettings settings;
    std::string signalPath, output, sample = "sample";
    int debug = 0;
    std::vector<std::string> contigOrder;
    std::vector<std::unique_ptr<std::string>> contigNames;
    std::vector<std::unique_ptr<NamedInterval>> probes;
    std::vector<double> values;
};

TemplateAlgoBuilder<SegmentSignal> gSegmentSignal("_Segment", "_Segment");

}  // namespace
