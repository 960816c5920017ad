/*
 * Merges the @PG lines of all inputs into one set with unique IDs and adds a new program after the
 * existing chains. Lines are parsed and checked per input, linked to their parents, then grouped
 * across inputs when their tags and whole ancestry agree, whatever IDs they carried. Only then are
 * final IDs chosen and PP links rewritten to them. addProgram runs this merge itself when no
 * program lines are held yet.
 */
#include "readdata/bam/program_record.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "base/err_fmt.h"
#include "morvatel_version.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"

namespace {

using Tags = std::map<std::string, std::string>;

// One @PG line. parent points to another entry of the same input, and children counts the lines of
// that input that name this one in PP.
struct Entry {
    Tags tags;
    const Entry* parent = nullptr;
    int children = 0;
};

// These two hold names local to one file, so equal programs may differ in them; ancestry is
// compared through parent pointers instead.
bool linkTag(const std::string& t) { return t == "ID" || t == "PP"; }

// Compares the tags other than ID and PP: at the first tag where they differ, the entry without
// the tag comes first, else the smaller value.
int compareTags(const Tags& a, const Tags& b) {
    auto ia = a.begin(), ib = b.begin();
    for (;;) {
        while (ia != a.end() && linkTag(ia->first)) ++ia;
        while (ib != b.end() && linkTag(ib->first)) ++ib;
        if (ia == a.end() || ib == b.end()) {
            if (ia == a.end() && ib == b.end()) return 0;
            return ia == a.end() ? -1 : 1;
        }
        // Tags are sorted, so the smaller name is missing from the other entry. With a holding CL
        // and PN and b only PN, CL < PN gives 1 and b comes first.
        if (ia->first != ib->first) return ia->first < ib->first ? 1 : -1;
        if (ia->second != ib->second) return ia->second < ib->second ? -1 : 1;
        ++ia;
        ++ib;
    }
}

// Compares the entries, then their ancestors pair by pair; if all agree, the shorter chain comes
// first. It ends only because cycles were rejected before parents were linked.
int compareEntries(const Entry* a, const Entry* b) {
    for (;;) {
        if (int c = compareTags(a->tags, b->tags)) return c;
        if (!a->parent || !b->parent) return a->parent ? 1 : b->parent ? -1 : 0;
        a = a->parent;
        b = b->parent;
    }
}

struct ProgramOrder {
    bool operator()(const Entry* a, const Entry* b) const { return compareEntries(a, b) < 0; }
};

// One group of equal chains: the original ID and input of each member, and the ID they share in
// the output.
struct Merged {
    std::vector<std::pair<std::string, uint32_t>> pairs;
    std::string finalId;
};

}  // namespace

void checkProgramChain(const MergedBAMHeader& header, const std::vector<ProgramLine>& lines,
                       std::vector<std::string>& pgLines, std::set<std::string>& pgIds,
                       std::set<std::string>& pgLeaves) {
    // Owns the entries. The parent links and the keys of merged point into it, so it must outlive
    // them.
    std::map<uint32_t, std::vector<std::unique_ptr<Entry>>> byInput;
    for (const ProgramLine& pl : lines) {
        auto e = std::make_unique<Entry>();
        readProgramLine(pl.line, e->tags);
        byInput[pl.input].push_back(std::move(e));
    }
    auto pathOf = [&](uint32_t i) -> const char* {
        return i < header.inputs.size() && header.inputs[i] ? header.inputs[i]->getPath().c_str() : "";
    };

    for (auto& [input, entries] : byInput) {
        const char* path = pathOf(input);
        std::map<std::string, Entry*> ids;
        for (auto& e : entries) {
            auto id = e->tags.find("ID");
            if (id == e->tags.end())
                throw std::runtime_error(err_fmt("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path));
            // IDs must be unique only within one input; different inputs may reuse them.
            if (!ids.emplace(id->second, e.get()).second)
                throw std::runtime_error(
                    err_fmt("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", path, id->second.c_str()));
        }
        size_t n = ids.size();
        for (const auto& [id, e] : ids) {
            auto pp = e->tags.find("PP");
            if (pp == e->tags.end()) continue;
            if (!ids.count(pp->second))
                throw std::runtime_error(
                    err_fmt("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", path, pp->second.c_str()));
            std::string cur = pp->second;
            bool ended = false;
            // An unbroken chain reaches an entry without PP within n steps. If A names B and B
            // names A, n is 2: the walk from A goes B, A, B without ending, so it is a cycle.
            for (size_t step = 0; step < n; step++) {
                auto it = ids.find(cur);
                // A broken link further up also ends the walk; it is reported when the outer loop
                // reaches the entry that holds it.
                if (it == ids.end()) {
                    ended = true;
                    break;
                }
                auto next = it->second->tags.find("PP");
                if (next == it->second->tags.end()) {
                    ended = true;
                    break;
                }
                cur = next->second;
            }
            if (!ended)
                throw std::runtime_error(err_fmt(
                    "BAM file %s has \"@PG\" lines that contains 'PP' attributes that create a cycle\n", path));
        }
        for (auto& e : entries) {
            auto pp = e->tags.find("PP");
            if (pp == e->tags.end()) continue;
            Entry* parent = ids[pp->second];
            e->parent = parent;
            parent->children++;
        }
    }

    std::map<const Entry*, Merged, ProgramOrder> merged;
    for (auto& [input, entries] : byInput)
        for (auto& e : entries) merged[e.get()].pairs.emplace_back(e->tags["ID"], input);

    std::set<std::string> used;
    for (auto& [first, m] : merged) {
        // Puts the smallest original ID first, which becomes the preferred output ID.
        std::sort(m.pairs.begin(), m.pairs.end());
        const std::string& firstId = m.pairs[0].first;
        std::string base = firstId, candidate = firstId;
        auto pn = first->tags.find("PN");
        for (int counter = 1; used.count(candidate); counter++) {
            // If "x" is taken, a group with PN "tool" tries "tool_1", then "tool_2"; without PN it
            // tries "x_1".
            if (base == firstId && pn != first->tags.end()) base = pn->second;
            candidate = base + "_" + std::to_string(counter);
        }
        used.insert(candidate);
        m.finalId = candidate;
    }

    std::vector<std::string> outLines;
    std::set<std::string> outIds, outLeaves;
    for (auto& [first, m] : merged) {
        Tags tags = first->tags;
        tags["ID"] = m.finalId;
        // The lookup compares chains, not addresses, so it finds the parent's group even if
        // another input supplied its key. Final IDs were all set in the previous loop because a
        // parent can sort after its child.
        if (first->parent) tags["PP"] = merged.find(first->parent)->second.finalId;
        outIds.insert(m.finalId);
        if (first->children == 0) outLeaves.insert(m.finalId);
        std::string line;
        formatProgramLine(line, tags);
        outLines.push_back(std::move(line));
    }
    // The caller's containers change only here, so a rejected input leaves them as they were.
    pgLines.insert(pgLines.end(), outLines.begin(), outLines.end());
    pgIds.insert(outIds.begin(), outIds.end());
    pgLeaves.insert(outLeaves.begin(), outLeaves.end());
}

void SamHeader::addProgram(const std::string& id, const std::string& commandLine, const std::string& name) {
    if (pgLines.empty() && mergedHeader)
        checkProgramChain(*mergedHeader, mergedHeader->programLines, pgLines, pgIds, pgLeaves);
    std::map<std::string, std::string> base{{"PN", name.empty() ? id : name}, {"VN", MORVATEL_VERSION}, {"CL", commandLine}};
    // Shared by all leaves and never reset: for id "x", unused so far, three leaves get "x", "x_1"
    // and "x_2".
    int counter = 0;
    for (const std::string& leaf : pgLeaves) {
        std::string candidate = id;
        while (pgIds.count(candidate)) candidate = id + "_" + std::to_string(++counter);
        // Reserved at once, so the next leaf cannot pick the same ID.
        pgIds.insert(candidate);
        auto tags = base;
        tags["ID"] = candidate;
        tags["PP"] = leaf;
        std::string line;
        formatProgramLine(line, tags);
        pgLines.push_back(std::move(line));
    }
}
