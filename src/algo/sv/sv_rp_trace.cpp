/*
 * Collects one table row for each read-pair candidate that has both of its records, and turns the
 * rows into tab-separated text. A row copies its values when the candidate is added, so the text
 * can still be produced after the candidate itself is gone. The candidate's address links its row
 * to a later written call, which fills in the step name. Adding therefore has to come first, and
 * the candidates must not move in memory between the two calls.
 */
#include "algo/sv/sv_rp_trace.h"

#include <string>

#include "readdata/reference/locus.h"

namespace {

// An index past the end of the contig list yields ".", so the row keeps its column and nothing is
// read outside the vector.
std::string nameOfContig(const std::vector<const Contig*>& contigs, uint32_t i) {
    return i < contigs.size() ? contigs[i]->name : ".";
}

}  // namespace

void PairCountTrace::add(const char* source, const char* type, const BNDIndex& c, const std::string& contig1,
                         const std::string& contig2) {
    Row r;
    r.source = source;
    r.type = type;
    r.contig1 = contig1;
    r.contig2 = contig2;
    r.pos1 = c.pos1;
    r.pos2 = c.pos2;
    r.shift = c.shift;
    r.side1 = c.first->side;
    r.side2 = c.second->side;
    r.recordPos1 = c.first->pos;
    r.recordPos2 = c.second->pos;
    r.reads1 = c.first->reads;
    r.reads2 = c.second->reads;
    r.depth1 = c.first->depth;
    r.depth2 = c.second->depth;
    r.count[0] = c.count1;
    r.count[1] = c.count2;
    r.count[2] = c.count3;
    r.count[3] = c.count4;
    // The index is taken before the push, when the size equals the place the new row will get:
    // with 4 rows stored, the candidate maps to 4. Adding the same candidate again makes its
    // address point to the newer row.
    byCandidate[&c] = rows.size();
    rows.push_back(std::move(r));
}

void PairCountTrace::addJunctions(const char* source, const BNDMap& junctions,
                                  const std::vector<const Contig*>& contigs) {
    for (const auto& [contig, byKey] : junctions)
        for (const auto& [key, list] : byKey)
            for (const auto& j : list)
                if (j && j->first && j->second)
                    add(source, "BND", *j, nameOfContig(contigs, j->contig1), nameOfContig(contigs, j->contig2));
}

void PairCountTrace::addInsertions(const char* source, const INSMap& insertions,
                                   const std::vector<const Contig*>& contigs) {
    for (const auto& [contig, byKey] : insertions)
        for (const auto& [key, list] : byKey)
            for (const BNDIndex& x : list) {
                if (!x.first || !x.second) continue;
                // An insertion lies on one contig at pos1; its second position means nothing.
                const std::string name = nameOfContig(contigs, x.contig1);
                add(source, "INS", x, name, name);
                // add has just pushed this row, so back() is the insertion's own.
                rows.back().pos2 = x.pos1;
            }
}

// A candidate that was not added is ignored. A second call for the same candidate replaces the
// step, so the table shows the last one.
void PairCountTrace::written(const BNDIndex* c, const char* step) {
    auto it = byCandidate.find(c);
    if (it != byCandidate.end()) rows[it->second].step = step;
}

std::string PairCountTrace::text() const {
    std::string out =
        "step\tsource\ttype\tcontig1\tpos1\tcontig2\tpos2\tshift\tside1\trecord_pos1\treads1\tdepth1\tside2\t"
        "record_pos2\treads2\tdepth2\tcount1\tcount2\tcount3\tcount4\n";
    for (const Row& r : rows) {
        // The order here has to match the header's columns, since nothing else ties a value to its
        // name.
        const std::string fields[] = {r.step,
                                      r.source,
                                      r.type,
                                      r.contig1,
                                      std::to_string(r.pos1),
                                      r.contig2,
                                      std::to_string(r.pos2),
                                      std::to_string(r.shift),
                                      std::string(1, r.side1),
                                      std::to_string(r.recordPos1),
                                      std::to_string(r.reads1),
                                      std::to_string(r.depth1),
                                      std::string(1, r.side2),
                                      std::to_string(r.recordPos2),
                                      std::to_string(r.reads2),
                                      std::to_string(r.depth2),
                                      std::to_string(r.count[0]),
                                      std::to_string(r.count[1]),
                                      std::to_string(r.count[2]),
                                      std::to_string(r.count[3])};
        for (const std::string& f : fields) {
            out.append(f);
            out.push_back('\t');
        }
        // A tab follows each field, so the last one is turned into the line end.
        out.back() = '\n';
    }
    return out;
}
