/*
 * Turns the reads of one region into candidate haplotypes through their alleles at shared feature
 * positions. assemble collects and selects the features; with two or more, it counts read
 * colorings in a scaffold table, derives records from it, merges those into colors and builds one
 * haplotype per color, while fewer features skip the scaffold steps. Colorings are indexed in
 * parallel with the features vector throughout, so that vector must not be reordered between the
 * steps. Results gather in a local set first and reach the caller's set only after sorting.
 */
#include "algo/assembler/feature_graph_assembler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/debug_files.h"
#include "base/logger.h"

namespace {

// A function-local static is constructed on the first call, so the logger is ready whichever
// initialiser asks for it first.
Logger& featureGraphLogger() {
    static Logger l("FeatureGraphAssembler");
    return l;
}
// Created at start-up, like the other assembler loggers.
[[maybe_unused]] const Logger& kFeatureGraphLoggerAtStart = featureGraphLogger();

// Only the record's own range is compared, since it holds -1 everywhere else. An entry undefined
// on either side never conflicts, so two colorings without a common feature are compatible:
// {0,-1,-1} accepts {-1,1,0}.
bool compatible(const Coloring& color, const ScaffoldRecord& s) {
    for (int i = s.first; i < s.end; ++i) {
        const int a = color[(size_t)i], b = s.coloring[(size_t)i];
        if (a != -1 && b != -1 && a != b) return false;
    }
    return true;
}

bool anyColor(const Coloring& c) {
    return std::any_of(c.begin(), c.end(), [](int v) { return v != -1; });
}

// Without counts each allele is printed with its own stored count; with them, counts must have one
// entry per allele of the site.
void printSite(FILE* out, const char* label, const char* contig, const FeatureSite& f,
               const std::vector<int>* counts) {
    std::fprintf(out, "%s %s:%u(%c,%d) ", label, contig, (unsigned)f.pos, f.refBase, f.depth);
    for (size_t j = 0; j < f.alleles.size(); ++j) {
        const int c = counts ? (*counts)[j] : f.alleles[j].count;
        if (f.alleles[j].allele.empty())
            std::fprintf(out, "-(%d) ", c);
        else
            std::fprintf(out, "%s(%d) ", f.alleles[j].allele.c_str(), c);
    }
    std::fputc('\n', out);
}

}  // namespace

// Undefined entries sort last, so {0,1} comes before {0,-1}, the opposite of plain integer
// comparison. When one coloring is a prefix of the other, the shorter is the lesser.
bool ColoringLess::operator()(const Coloring& a, const Coloring& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == -1) return false;
        if (b[i] == -1) return true;
        return a[i] < b[i];
    }
    return a.size() < b.size();
}

// An allele the feature did not keep leaves the entry as it was, and a later call for the same
// feature overwrites an earlier one. The position is not used, as k already identifies the
// feature.
void setColor(const std::vector<FeatureSite>& features, Coloring& coloring, int /*pos*/, const std::string& allele,
              int k) {
    const FeatureSite& f = features[(size_t)k];
    auto it = f.alleleIndex.find(allele);
    if (it != f.alleleIndex.end()) coloring[(size_t)k] = it->second;
}

// Makes one pass over the clips, filling a single working coloring that is counted whenever the
// read changes. The clips of a read must therefore be adjacent; if another read's usable clip came
// between them, the read would be counted as two scaffolds. An empty region leaves the table
// untouched.
void buildScaffolds(Locus start, Locus end, const std::vector<ReadClip>& clips, int minBaseQual,
                    const std::vector<FeatureSite>& features, const std::vector<SoftClipExtensionSite>& extensions,
                    ScaffoldTable& table, int minScaffoldSupport, bool extendSoftclip, int minClipLength,
                    int minMapQual) {
    if (start >= end) return;
    const size_t n = end - start;
    // Maps an offset in the region to its feature index, -1 where there is none, so that each
    // allele is placed without a search. Features outside the region get no entry.
    std::vector<int> featureAt(n, -1);
    for (size_t k = 0; k < features.size(); ++k) {
        const int64_t i = (int64_t)features[k].pos - (int64_t)start;
        if (i >= 0 && (size_t)i < n) featureAt[(size_t)i] = (int)k;
    }
    Coloring current(features.size(), -1);
    const Read* currentRead = nullptr;
    // Closes the current read's coloring. A coloring without any allele is not counted, and it
    // needs no reset because it is already all -1.
    auto commit = [&] {
        if (currentRead != nullptr && anyColor(current)) {
            ++table[current];
            std::fill(current.begin(), current.end(), -1);
        }
    };
    // Only the first extension that carries the read is applied. Implied alleles outside the
    // region or at positions without a feature are skipped.
    auto applyImplied = [&](const std::vector<SoftClipExtension>& exts, const Read* read) {
        for (const SoftClipExtension& e : exts) {
            if (!e.carries(read)) continue;
            for (const FeatureAllele& a : e.implied) {
                const int64_t i = (int64_t)a.pos - (int64_t)start;
                if (i < 0 || (size_t)i >= n) continue;
                const int k = featureAt[(size_t)i];
                if (k != -1) setColor(features, current, a.pos, a.allele, k);
            }
            break;
        }
    };
    std::vector<uint8_t> buffer;
    for (const ReadClip& clip : clips) {
        if (!featureClipUsable(clip, start, end, minClipLength, minMapQual)) continue;
        Read& read = *clip.read;
        // Reads are told apart by address. Unusable clips were skipped above, so they do not end
        // the current read.
        if (&read != currentRead) commit();
        const char* bases = read.getBases();
        const uint8_t* quals = mateMergedQuals(clip, buffer);
        // The leading anchor (when inside the region) and the trailing one; the extension table
        // has an entry exactly for the anchors the collection step stored sequences at.
        const bool useExt = extendSoftclip && extensions.size() == n;
        // Leading alleles are applied before the walk over the clip, so an allele seen in the clip
        // itself replaces an implied one at the same feature. The check that a lies above the
        // clip's start means there are clipped bases inside the region.
        if (useExt && read.start < end) {
            const Locus a = std::min(end, read.start);
            if (std::max(start, clip.sloc) < a) applyImplied(extensions[a - start].leading, &read);
        }
        walkReadAlleles(read, bases, quals, std::max(start, clip.sloc), std::min(end, clip.eloc), end, minBaseQual,
                        [&](int h, const std::string& text) {
                            const int k = featureAt[(size_t)h - start];
                            if (k != -1) setColor(features, current, h, text, k);
                        });
        // Trailing alleles come after the walk and so replace what it set. The comparison also
        // keeps b below end, and with it the index inside the table.
        if (useExt) {
            const Locus b = std::max(start, read.end);
            if (b < std::min(end, clip.eloc)) applyImplied(extensions[b - start].trailing, &read);
        }
        currentRead = &read;
    }
    // The last read has no successor to trigger its count.
    commit();
    // The support threshold is applied only now, when the counts are final. erase returns the next
    // iterator, because the erased one is no longer valid.
    for (auto it = table.begin(); it != table.end();) {
        if (it->second < minScaffoldSupport)
            it = table.erase(it);
        else
            ++it;
    }
}

// Adds the range of defined entries to each coloring: {-1,2,-1,0} gets first 1 and end 4. A
// coloring with no allele would keep first at its size, which colorScaffolds leaves out of its
// groups.
std::vector<ScaffoldRecord> scaffoldRecords(const ScaffoldTable& table) {
    std::vector<ScaffoldRecord> out;
    out.reserve(table.size());
    for (const auto& [coloring, support] : table) {
        ScaffoldRecord r;
        r.coloring = coloring;
        r.support = support;
        r.first = (int)coloring.size();
        r.end = 0;
        for (size_t i = 0; i < coloring.size(); ++i) {
            if (coloring[i] == -1) continue;
            r.first = std::min(r.first, (int)i);
            r.end = (int)i + 1;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Takes the scaffolds by first feature and, within a group, by falling support; each joins the
// heaviest compatible color or starts a new one. With {0,0,-1} x5, {0,1,-1} x3 and {-1,0,1} x2,
// the first two conflict and open colors of weight 5 and 3, and the third joins the first, giving
// {0,0,1} with weight 7.
std::vector<Color> colorScaffolds(const std::vector<ScaffoldRecord>& records,
                                  const std::vector<FeatureSite>& features, int maxHaplotype, FILE* coverageOut,
                                  const char* contig) {
    const int n = (int)features.size();
    std::vector<std::vector<const ScaffoldRecord*>> byFirst((size_t)std::max(n, 0));
    for (const ScaffoldRecord& r : records)
        if (r.first >= 0 && r.first < n) byFirst[(size_t)r.first].push_back(&r);
    std::vector<Color> colors;
    for (int a = 0; a < n; ++a) {
        std::vector<const ScaffoldRecord*>& group = byFirst[(size_t)a];
        std::stable_sort(group.begin(), group.end(), [](const ScaffoldRecord* x, const ScaffoldRecord* y) {
            if (x->support != y->support) return x->support > y->support;
            return x->coloring > y->coloring;  // plain integers: -1 is the lowest here
        });
        for (const ScaffoldRecord* s : group) {
            int best = -1;
            // The strict comparison keeps the earliest color when weights tie.
            for (size_t c = 0; c < colors.size(); ++c)
                if (compatible(colors[c].coloring, *s) && (best == -1 || colors[c].weight > colors[(size_t)best].weight))
                    best = (int)c;
            if (best == -1) {
                colors.push_back({s->coloring, (double)s->support});
                continue;
            }
            // Merging only fills undefined entries or rewrites equal values. A conflict between
            // two colors therefore never disappears, and any two colors differ at an entry defined
            // in both, even after the defaults are filled in.
            Color& col = colors[(size_t)best];
            for (int i = s->first; i < s->end; ++i)
                if (s->coloring[(size_t)i] != -1) col.coloring[(size_t)i] = s->coloring[(size_t)i];
            col.weight += s->support;
        }
    }
    // Sorting upwards and then reversing puts the heaviest first, and among equal weights the
    // greater coloring, where -1 counts as greatest: {0,-1,1} precedes {0,1,0}. This decides which
    // color survives the cut below.
    std::stable_sort(colors.begin(), colors.end(), [](const Color& x, const Color& y) {
        if (x.weight != y.weight) return x.weight < y.weight;
        return ColoringLess()(x.coloring, y.coloring);
    });
    std::reverse(colors.begin(), colors.end());
    if (colors.size() > (size_t)(uint32_t)maxHaplotype) colors.resize((size_t)(uint32_t)maxHaplotype);

    if (coverageOut) {
        std::vector<std::vector<int>> counts((size_t)n);
        for (int k = 0; k < n; ++k) counts[(size_t)k].assign(features[(size_t)k].alleles.size(), 0);
        // Each scaffold is credited to the first kept color it fits, the heaviest one; a scaffold
        // that fits none is not counted. This has to precede the filling of defaults, which would
        // turn undefined entries into conflicts.
        for (const ScaffoldRecord& s : records) {
            for (const Color& c : colors) {
                if (!compatible(c.coloring, s)) continue;
                for (int i = s.first; i < s.end; ++i) {
                    const int j = s.coloring[(size_t)i];
                    if (j >= 0 && (size_t)j < counts[(size_t)i].size()) counts[(size_t)i][(size_t)j] += s.support;
                }
                break;
            }
        }
        std::fputs("Features covered by color:\n", coverageOut);
        for (int k = 0; k < n; ++k)
            printSite(coverageOut, "Features at", contig, features[(size_t)k], &counts[(size_t)k]);
    }

    for (int k = 0; k < n; ++k) {
        const FeatureSite& f = features[(size_t)k];
        // The default is the highest allele index from 1 up with a positive count, else 0: counts
        // 5, 0, 3, 0 give index 2.
        int def = 0;
        for (int j = (int)f.alleles.size() - 1; j >= 1; --j)
            if (f.alleles[(size_t)j].count > 0) {
                def = j;
                break;
            }
        for (Color& c : colors)
            if (c.coloring[(size_t)k] == -1) c.coloring[(size_t)k] = def;
    }
    return colors;
}

std::string scaffoldToString(const Coloring& coloring, const std::vector<FeatureSite>& features) {
    std::string out;
    // The buffer takes only the index and position; the allele is appended to the string directly,
    // as its length has no bound here.
    char buf[64];
    for (size_t k = 0; k < coloring.size() && k < features.size(); ++k) {
        const int j = coloring[k];
        if (j == -1) continue;
        std::snprintf(buf, sizeof buf, "%lu:%d_", (unsigned long)k, features[k].pos);
        out += buf;
        const std::string& a = features[k].alleles[(size_t)j].allele;
        out += a.empty() ? std::string("-") : a;
        out += '+';
    }
    return out;
}

// Merges two position-sorted lists, the chosen alleles and the single features, into one sequence
// with its cigar. With region 100 to 110, an empty allele at 103 and TTC at 106, it appends M 3, D
// 1, M 2, I 2, M 1 and M 3, which makes 11 bases.
std::unique_ptr<Haplotype> buildHaplotype(const std::vector<FeatureSite>& features, const Coloring& coloring,
                                          const std::vector<FeatureSite>& singleFeatures, const char* /*contig*/,
                                          Locus start, Locus end, const char* ref, bool realignHaplotype) {
    std::string text;
    Cigar cigar;
    int64_t u = start;
    bool isRef = singleFeatures.empty();
    // u is the first reference position not yet written. The gap up to q is copied from the
    // reference, then the allele replaces exactly one reference base: an empty one deletes it, and
    // a longer one inserts all but its last base, which is aligned to it. Positions must rise
    // strictly from call to call, or reference bases would be covered twice.
    auto emit = [&](int64_t q, const std::string& allele) {
        if (q > u) {
            text.append(ref + (u - (int64_t)start), (size_t)(q - u));
            appendCigar(cigar, OP_M, (int)(q - u));
        }
        if (allele.empty()) {
            appendCigar(cigar, OP_D, 1);
        } else {
            text += allele;
            if (allele.size() > 1) appendCigar(cigar, OP_I, (int)allele.size() - 1);
            appendCigar(cigar, OP_M, 1);
        }
        u = q + 1;
    };
    size_t s = 0;
    for (size_t k = 0; k < features.size(); ++k) {
        const FeatureSite& f = features[k];
        while (s < singleFeatures.size() && singleFeatures[s].pos < f.pos) {
            emit(singleFeatures[s].pos, singleFeatures[s].alleles[0].allele);
            ++s;
        }
        // Both lists would write the same reference base, so a shared position is an error.
        if (s < singleFeatures.size() && singleFeatures[s].pos == f.pos)
            throw std::runtime_error("p_scaffold == p_singleFeature");
        // A missing or undefined entry writes nothing here; the next copy of the gap then fills
        // the position with the reference base.
        const int c = k < coloring.size() ? coloring[k] : -1;
        if (c < 0) continue;
        const std::string& a = f.alleles[(size_t)c].allele;
        // Any allele other than the single reference base clears the flag, as does the presence of
        // a single feature at the start.
        if (!(a.size() == 1 && a[0] == f.refBase)) isRef = false;
        emit(f.pos, a);
    }
    for (; s < singleFeatures.size(); ++s) emit(singleFeatures[s].pos, singleFeatures[s].alleles[0].allele);
    if ((int64_t)end > u) {
        text.append(ref + (u - (int64_t)start), (size_t)((int64_t)end - u));
        appendCigar(cigar, OP_M, (int)((int64_t)end - u));
    }
    auto h = std::make_unique<Haplotype>();
    h->takeCopy(text.data(), (int)text.size());
    h->loc = {0, 0, ""};
    h->score = 0;
    h->isRef = isRef;
    h->cigar = cigar;
    if (realignHaplotype) {
        // The built cigar is right by construction; a realignment that cannot place the whole
        // haplotype leaves it in place rather than a partial one.
        Cigar aligned;
        if (alignHapToRef(ref, (int)(end - start), h->bases, h->len, aligned)) h->cigar = std::move(aligned);
    }
    return h;
}

void orderFeatureHaplotypes(std::vector<const Haplotype*>& haps, const Haplotype* ref) {
    std::stable_sort(haps.begin(), haps.end(), [ref](const Haplotype* a, const Haplotype* b) {
        if ((a == ref) != (b == ref)) return a == ref;
        // Comparing truncated integers makes nearly equal scores tie consistently: 3.0000004 and
        // 3.0000001 both become 3000000, and length decides.
        const int64_t sa = (int64_t)(a->score * 1000000.0), sb = (int64_t)(b->score * 1000000.0);
        if (sa != sb) return sa > sb;
        if (a->len != b->len) return a->len < b->len;
        // Lengths are equal by this point, so one of them bounds the comparison for both.
        return std::memcmp(a->bases, b->bases, (size_t)a->len) < 0;
    });
}

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out) {
    const FeatureGraphParam& P = *param;
    const bool trace = (debugFlags & ASSEMBLER_DEBUG_TRACE) != 0;
    AssemblyResultSet local;
    local.add(&ref);
    const Locus start = (Locus)ref.loc.start, end = (Locus)ref.loc.end;
    const char* contig = ref.loc.contig;
    const char* refBases = ref.bases;
    // The builder copies reference bases up to the region's end, so a shorter sequence would be
    // read past its end.
    if (end > start && ref.len < (int32_t)(end - start))
        throw std::runtime_error("reference haplotype shorter than its region");

    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> clipSeqs;
    collectFeatures(start, end, clips, refBases, sites, clipSeqs, P.minBaseQual, P.extendSoftclip, P.minClipLength,
                    P.minMapQual);
    // Stays empty when extension is off; buildScaffolds uses the table only when it has one entry
    // per region position.
    std::vector<SoftClipExtensionSite> extensions;
    if (P.extendSoftclip) extendSoftClips(start, end, refBases, clipSeqs, sites, extensions, P.extendSoftclipThresh);
    std::vector<FeatureSite> features, singleFeatures;
    selectFeatures(sites, features, singleFeatures, P);

    if (trace) {
        if (P.extendSoftclip) {
            for (size_t i = 0; i < extensions.size(); ++i)
                for (const SoftClipExtension& e : extensions[i].leading) {
                    std::fprintf(stderr, "leading softclip at %s:%u %s generates ", contig, (unsigned)(start + i),
                                 e.seq.c_str());
                    for (const FeatureAllele& a : e.implied) std::fprintf(stderr, "%d:%s ", a.pos, a.allele.c_str());
                    std::fputc('\n', stderr);
                }
            for (size_t i = 0; i < extensions.size(); ++i)
                for (const SoftClipExtension& e : extensions[i].trailing) {
                    std::fprintf(stderr, "trailing softclip at %s:%u %s generates ", contig, (unsigned)(start + i),
                                 e.seq.c_str());
                    for (const FeatureAllele& a : e.implied) std::fprintf(stderr, "%d:%s ", a.pos, a.allele.c_str());
                    std::fputc('\n', stderr);
                }
        }
        for (const FeatureSite& f : features) printSite(stderr, "Features at", contig, f, nullptr);
        for (const FeatureSite& f : singleFeatures) printSite(stderr, "Single Features at", contig, f, nullptr);
    }

    // Completes a built haplotype with what the builder leaves open: its region and the score that
    // the final order depends on.
    auto addBuilt = [&](const Coloring& c, double score) {
        std::unique_ptr<Haplotype> h =
            buildHaplotype(features, c, singleFeatures, contig, start, end, refBases, P.realignHaplotype);
        h->loc = {(int32_t)start, (int32_t)end, contig};
        h->score = score;
        if (trace) std::fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        local.add(h.get());
    };
    const size_t n = features.size();
    // With no feature to choose, the single haplotype carries just the single features, or is the
    // plain reference sequence if there are none.
    if (n == 0) {
        addBuilt(Coloring(), 0);
    } else if (n == 1) {
        // One feature has nothing to be linked with, so each of its alleles gives a haplotype. All
        // score 0, which leaves their order to length and bases.
        for (size_t a = 0; a < features[0].alleles.size(); ++a) addBuilt(Coloring{(int)a}, 0);
    } else {
        ScaffoldTable table;
        buildScaffolds(start, end, clips, P.minBaseQual, features, extensions, table, P.minScaffoldSupport,
                       P.extendSoftclip, P.minClipLength, P.minMapQual);
        if (trace)
            for (const auto& [c, support] : table)
                std::fprintf(stderr, "%s(%d)\n", scaffoldToString(c, features).c_str(), support);
        // If no scaffold reached the support threshold, there are no colors and the local set
        // keeps just the reference.
        const std::vector<Color> colors = colorScaffolds(scaffoldRecords(table), features, P.maxHaplotype,
                                                         debugFlags != 0 ? stderr : nullptr, contig);
        for (const Color& c : colors) addBuilt(c.coloring, c.weight);
        if (trace && featureGraphLogger().enabled(kLogInfo))
            featureGraphLogger().log(kLogInfo, "%lu features, %lu scaffolds, %lu colors", (unsigned long)n,
                                     (unsigned long)table.size(), (unsigned long)colors.size());
    }
    if (trace) std::fprintf(stderr, "total haplotype: %d \n", (int)local.haplotypes.size());

    // These pointers are borrowed from local, which must stay alive and unchanged until the copy
    // loop is done.
    std::vector<const Haplotype*> order;
    for (const auto& h : local.haplotypes) order.push_back(h.get());
    orderFeatureHaplotypes(order, local.refHaplotype);
    for (const Haplotype* h : order) out.add(h);
    if (trace) {
        std::fprintf(stderr, "select %d haplotypes\n", (int)out.haplotypes.size());
        for (size_t i = 0; i < out.haplotypes.size(); ++i)
            std::fprintf(stderr, "haplotype %d : %s \n", (int)i, out.haplotypes[i]->toString(true).c_str());
    }
}
