// The Callaudit report: GATKReport v1.1 tables, one per evaluator, one row (IndelLengthHistogram:
// twenty) per strata combination that holds counters. Fields are separated by single tabs.
#include <cstdio>

#include "algo/recal/callaudit.h"

namespace {

// The stratum names of combination c, first stratifier most significant.
std::vector<const std::string*> strataOf(const std::vector<std::vector<std::string>>& names, size_t c) {
    std::vector<const std::string*> out(names.size());
    // Peels c like a mixed-radix number, so the last stratifier varies fastest. With sizes 2 and
    // 3, c = 4 gives 4 % 3 = 1 for the second and 4 / 3 = 1 for the first. The pointers refer into
    // names, which must outlive the result.
    for (size_t s = names.size(); s-- > 0;) {
        out[s] = &names[s][c % names[s].size()];
        c /= names[s].size();
    }
    return out;
}

}  // namespace

bool Callaudit::writeReport(FILE* out) const {
    const size_t nEval = evaluators.size();
    // Slots lie combination by combination, nEval neighbours in each, hence the index c * nEval +
    // k below. The test avoids dividing by zero evaluators.
    const size_t combinations = nEval ? slotCount / nEval : 0;
    int status = std::fprintf(out, "#:GATKReport.v1.1:%zu\n", nEval);
    for (size_t k = 0; k < nEval && status >= 0; ++k) {
        const Evaluator& ev = *evaluators[k];
        const auto& cols = ev.columns();
        unsigned long rows = 0;
        // The header states the row count ahead of the rows, so this test must match the skip in
        // the printing loop.
        for (size_t c = 0; c < combinations; ++c)
            if (slots[c * nEval + k]) rows += ev.rows();
        std::fprintf(out, "#:GATKTable:%d:%lu:", (int)(stratifiers.size() + cols.size() + 1), rows);
        // Runs once more than there are stratifiers, for the leading evaluator name, which is also
        // the + 1 in the count above.
        for (size_t s = 0; s <= stratifiers.size(); ++s) std::fputs("%s:", out);
        for (const ColumnSpec& col : cols) std::fprintf(out, "%s:", col.format);
        std::fputs(";\n", out);
        std::fprintf(out, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
        std::fputs(ev.name(), out);
        for (const auto& s : stratifiers) std::fprintf(out, "\t%s", s->name());
        for (const ColumnSpec& col : cols) std::fprintf(out, "\t%s", col.name);
        std::fputc('\n', out);
        for (size_t c = 0; c < combinations; ++c) {
            const Evaluation* counters = slots[c * nEval + k].get();
            if (!counters) continue;
            const auto names = strataOf(strataNames, c);
            for (unsigned r = 0; r < ev.rows(); ++r) {
                std::fputs(ev.name(), out);
                for (const std::string* n : names) std::fprintf(out, "\t%s", n->c_str());
                ev.printRow(out, *counters, r);
                std::fputc('\n', out);
            }
        }
        status = std::fputc('\n', out);
    }
    // The stream's error flag is sticky, so ferror also catches failed writes whose results were
    // dropped above.
    return status >= 0 && !std::ferror(out);
}
