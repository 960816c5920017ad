/*
 * Picks the haplotypes that explain a region's reads, then turns the calls made on them into phase
 * sets. selectHaplotypes fills the flags that add consults for each call, so they must be in place
 * before the first add. For each recorded call, add stores a pattern, a signed record number and a
 * germline flag at the same index of three parallel vectors. flush regroups these through
 * finalGroups each time it runs and passes groups of two or more calls to writeGroup, which edits
 * the records in place.
 */
#include "algo/zadu/tn_phaser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

namespace {

// Chooses haplotype g: every read favouring g that no chosen haplotype explained yet is explained
// now, and stops counting for the other haplotypes it favoured.
void cover(int g, const std::vector<std::vector<int>>& clipsOf, const std::vector<std::vector<int>>& bestOf,
           std::vector<int>& selected, std::vector<bool>& covered, std::vector<int>& support) {
    // For an unselected haplotype, support counts the uncovered reads that favour it. The flag is
    // set first so that the loop below leaves g's own count alone; nothing reads that count once g
    // is selected.
    selected[(size_t)g] = 1;
    for (int r : clipsOf[(size_t)g]) {
        if (covered[(size_t)r]) continue;
        covered[(size_t)r] = true;
        for (int h : bestOf[(size_t)r])
            if (!selected[(size_t)h]) --support[(size_t)h];
    }
}

bool anyBit(const BuggyTNPhaser::Pattern& p) {
    return std::find(p.begin(), p.end(), true) != p.end();
}

// a's bits all set in b.
bool containedIn(const BuggyTNPhaser::Pattern& a, const BuggyTNPhaser::Pattern& b) {
    // Bits past the end of b count as unset, so patterns of different lengths can be compared.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] && (i >= b.size() || !b[i])) return false;
    return true;
}

int differingBits(const BuggyTNPhaser::Pattern& a, const BuggyTNPhaser::Pattern& b) {
    int d = 0;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const bool x = i < a.size() && a[i], y = i < b.size() && b[i];
        d += x != y;
    }
    return d;
}

}  // namespace

void selectHaplotypes(int clipCount, int hapCount, const std::vector<double>& L, std::vector<int>& selected,
                      int minSupport) {
    selected.assign((size_t)std::max(hapCount, 0), 0);
    if (hapCount <= 0 || clipCount <= 0) return;
    const size_t nHap = (size_t)hapCount;
    // A matrix with fewer than clipCount full rows is used only as far as its whole rows go.
    const size_t nClip = std::min((size_t)clipCount, L.size() / nHap);
    std::vector<std::vector<int>> clipsOf(nHap), bestOf(nClip);
    std::vector<int> support(nHap, 0), unique(nHap, 0);
    for (size_t r = 0; r < nClip; ++r) {
        const double* row = L.data() + r * nHap;
        if (std::isnan(row[0])) continue;
        double v = row[0];
        for (size_t g = 1; g < nHap; ++g)
            if (row[g] > v) v = row[g];
        for (size_t g = 0; g < nHap; ++g)
            if (row[g] > v - 1e-6) bestOf[r].push_back((int)g);
        for (int g : bestOf[r]) {
            clipsOf[(size_t)g].push_back((int)r);
            ++support[(size_t)g];
        }
        // A read with a single best haplotype can be explained by no other, which is what the
        // first selection pass relies on.
        if (bestOf[r].size() == 1) ++unique[(size_t)bestOf[r][0]];
    }
    std::vector<bool> covered(nClip, false);
    // With minSupport 2, let reads 0 and 1 favour only haplotype 1, reads 2 and 3 favour 1 and 2,
    // and read 4 only 2. Haplotype 1 has two unique reads and is chosen; that covers reads 0 to 3
    // and lowers the support of 2 from 3 to 1, so 2 is left out.
    for (size_t g = 0; g < nHap; ++g)
        if (unique[g] >= minSupport) cover((int)g, clipsOf, bestOf, selected, covered, support);
    for (;;) {
        int best = -1;
        // The strict comparison keeps the lowest index on equal support. Each round selects one
        // more haplotype, so the loop ends even when minSupport is 0 or less.
        for (size_t g = 0; g < nHap; ++g)
            if (!selected[g] && (best < 0 || support[g] > support[(size_t)best])) best = (int)g;
        if (best < 0 || support[(size_t)best] < minSupport) break;
        cover(best, clipsOf, bestOf, selected, covered, support);
    }
}

BuggyTNPhaser::BuggyTNPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* recs,
                             const std::vector<int>* sel)
    : hapCount((int)haplotypes.size()), records(recs), selected(sel) {}

// Without a usable haplotype the result is one past the last index, so add finds the anchor in no
// list of valid haplotype indices and records the call with a negative number.
int BuggyTNPhaser::anchorHaplotype() const {
    for (int g = 0; g < hapCount; ++g)
        if (g != kNeverAnchor && selected && (size_t)g < selected->size() && (*selected)[(size_t)g]) return g;
    return hapCount;
}

void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                        bool germlineRisk) {
    int first = -1, nonEmpty = 0;
    for (size_t a = 0; a < alts.size(); ++a) {
        if (alts[a].len == 0) continue;
        if (first < 0) first = (int)a;
        ++nonEmpty;
    }
    // A call at germline risk is recorded only when its site has exactly one non-empty ALT; other
    // calls use the first non-empty one.
    if (nonEmpty == 0 || (nonEmpty != 1 && germlineRisk)) return;
    // A call must name its record: without one there is nothing to phase.
    if ((size_t)first + 1 >= alleleHaps.size() || records->empty()) return;
    const std::vector<int>& S = alleleHaps[(size_t)first + 1];
    const int anchor = anchorHaplotype();
    const bool anchorCarries = std::find(S.begin(), S.end(), anchor) != S.end();
    // With four haplotypes, 1 to 3 selected and anchor 1, an ALT on {2} gives 0010 and a negative
    // number. An ALT on {1, 3} starts from 1111, loses bits 1 and 3, then bit 0 as unselected, and
    // gives 0010 with a positive number: same group, opposite side.
    work.assign((size_t)hapCount, anchorCarries);
    for (int h : S)
        if (h >= 0 && h < hapCount) work[(size_t)h] = !anchorCarries;
    for (int g = 0; g < hapCount; ++g)
        if (!selected || (size_t)g >= selected->size() || !(*selected)[(size_t)g]) work[(size_t)g] = false;
    recordedPatterns.push_back(work);
    // The record was appended just before this call, so the list's size is its 1-based number.
    // Counting from 1 leaves room for the sign, which 0 could not carry.
    const int n = (int)records->size();
    recordedCalls.push_back(anchorCarries ? n : -n);
    recordedGermline.push_back(germlineRisk);
}

BuggyTNPhaser::Groups BuggyTNPhaser::finalGroups() const {
    Groups germline, other;
    for (size_t i = 0; i < recordedPatterns.size(); ++i) {
        // A pattern without bits separates no selected haplotype from the anchor, so the call
        // joins no group.
        if (!anyBit(recordedPatterns[i])) continue;
        (recordedGermline[i] ? germline : other)[recordedPatterns[i]].push_back(recordedCalls[i]);
    }
    Groups out = germline;
    // Candidate pairs (germline, other) whose patterns nest, nearest first; a tie keeps the order
    // in which they were made (other groups in pattern order, then germline groups in pattern order).
    std::vector<std::tuple<const Pattern*, const Pattern*, int>> pairs;
    for (const auto& [q, calls] : other)
        for (const auto& [g, gcalls] : germline)
            if (containedIn(g, q) || containedIn(q, g)) pairs.emplace_back(&g, &q, differingBits(g, q));
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
    std::map<Pattern, bool> joined, used;
    for (const auto& [g, q, d] : pairs) {
        // Each group joins one partner at most: a call in two groups would get two PIDs.
        if (joined[*g] || used[*q]) continue;
        std::vector<int>& to = out[*g];
        const std::vector<int>& from = other.at(*q);
        to.insert(to.end(), from.begin(), from.end());
        joined[*g] = true;
        used[*q] = true;
    }
    // An unused pattern cannot already be a key of out: equal patterns differ in 0 bits, so their
    // pair sorts first and is always joined.
    for (const auto& [q, calls] : other)
        if (!used[q]) out.emplace(q, calls);
    return out;
}

void BuggyTNPhaser::writeGroup(const std::vector<int>& calls, const char* sample) {
    const VCFRecord& c0 = (*records)[(size_t)std::abs(calls[0]) - 1];
    char head[16];
    std::snprintf(head, sizeof head, "%u_", (unsigned)c0.pos + 1u);
    std::string pid = head + std::string(c0.REF.bases, (size_t)c0.REF.len) + "_";
    if (!c0.ALT.empty()) pid += alleleToString(c0.ALT[0]);
    // Sides are relative to the group's first call, which therefore gets 0|1. For the calls {3,
    // -5}, record 3 gets 0|1 and record 5 gets 1|0.
    const bool firstPositive = calls[0] > 0;
    int lo = c0.pos, hi = c0.pos;
    for (int c : calls) {
        VCFRecord& rec = (*records)[(size_t)std::abs(c) - 1];
        rec.addFormat(sample, "PID", "%s", pid.c_str());
        rec.addFormat(sample, "PGT", "%s", (c > 0) == firstPositive ? "0|1" : "1|0");
        lo = std::min(lo, (int)rec.pos);
        hi = std::max(hi, (int)rec.pos);
    }
    // The stretch the group covers: a joined group lists its partner's calls after its own, which
    // may lie before the first call.
    span += hi - lo;
}

void BuggyTNPhaser::flush(const char* sample) {
    if (!sample) return;
    for (const auto& [pattern, calls] : finalGroups())
        if (calls.size() >= 2) writeGroup(calls, sample);
}
