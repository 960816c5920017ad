// Cohortjoin::Engine: per window, the records of every input by position; per position, the
// site's REF and merged ALTs, the merged genotypes, the call and the record.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "algo/annotator/raw_data.h"
#include "algo/vcall/cohortjoin.h"
#include "base/timer.h"
#include "readdata/reference/fa_handle.h"

using cohortjoin::isBreakend;
using cohortjoin::isNonRef;
using cohortjoin::isStar;
using cohortjoin::isSymbolic;

namespace {

// The code for <*:DEL> is looked up once and kept, so the test costs one byte compare per allele.
// When the lookup yields nothing, no allele matches.
bool isDelCode(const Allele& a) {
    static const char* code = encodeSymbolicAllele("<*:DEL>", 7);
    return a.len == 1 && code && code[0] && a.bases[0] == code[0];
}

// The index is zero-based within the ALTs. Callers add one, because allele number 0 stands for
// REF.
int findAllele(const std::vector<Allele>& list, const Allele& a) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == a) return (int)i;
    return -1;
}

// Trailing bases b shares with a, at most limit.
int sharedSuffix(const Allele& a, const Allele& b, int limit) {
    // Callers pass a limit below the allele length, so that at least one leading base is left
    // after trimming.
    int k = 0;
    while (k < limit && k < a.len && k < b.len && a.bases[a.len - 1 - k] == b.bases[b.len - 1 - k]) ++k;
    return k;
}

}  // namespace

Cohortjoin::Engine::Engine(AlgoContext* ctx, Cohortjoin* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      cj(algo),
      sampleMaps(algo->sampleMaps),
      param(&algo->param),
      alleleMaps(algo->readers.size()),
      ploidies(&algo->ploidies),
      gls(algo->samples().size()),
      attrs(algo->samples().size()) {
    // Each engine copies the readers, since setContig and setRange change a reader's position and
    // other engines work on other shards at the same time.
    for (const auto& r : algo->readers) readers.push_back(std::make_unique<VCFCache>(*r));
    windowEvents.resize(readers.size());
    firstLive.resize(readers.size());
    chosen.resize(readers.size());
    events.resize(readers.size());
}

Cohortjoin::Engine::~Engine() = default;

void Cohortjoin::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& shard = context->shard;
    for (auto& r : readers) r->setContig(shard.contig);
    deletions.clear();
    // The deletions called before the shard whose span reaches into it: replayed, not written.
    // Whatever the shards (or the slices of a sharded run), a position sees the same deletions.
    Locus lb = shard.start;
    // Looks for records that start before the shard and whose REF text reaches into it. With a
    // shard start of 1000, a record at 995 with a REF of 10 bases runs to 1004, so the replay
    // begins at 995. The REF length is used rather than the record's end, so a long reference
    // block with a one-base REF does not pull the start back.
    if (shard.start > 0) {
        std::vector<const VCFCache::Event*> found;
        for (auto& r : readers) {
            found.clear();
            r->setRange(shard.start, shard.start + 1);
            r->getEvents(shard.start, shard.start + 1, found);
            for (const VCFCache::Event* e : found)
                if (e->pos < shard.start && e->pos + std::strlen(e->REF()) > shard.start) lb = std::min(lb, e->pos);
        }
        // The query above was made at the shard start, while the replay may ask for an earlier
        // window, so the readers are set to the contig afresh.
        for (auto& r : readers) r->setContig(shard.contig);
    }
    // The replay must run before the first step, because callAlleles consults the list of
    // deletions it fills.
    if (lb < shard.start) process(lb, shard.start, true);
}

void Cohortjoin::Engine::step(Locus start, Locus end) { process(start, end, false); }

std::unique_ptr<Algo::Result> Cohortjoin::Engine::stop() {
    deletions.clear();
    return VariantCallAlgo::Engine::stop();
}

void Cohortjoin::Engine::process(Locus start, Locus end, bool replay) {
    static TimerStat* refTimer = getTimer("fetch_ref");
    static TimerStat* dbTimer = getTimer("fetch_db");
    static TimerStat* vcTimer = getTimer("fetch_vc");
    static TimerStat* callTimer = getTimer("call");
    wantedStart = end;
    const char* contig = context->shard.contig;
    {
        ScopedTimer st(refTimer);
        // Ten bases of margin are fetched on both sides, with the left side held at the contig
        // start.
        const Locus ws = start < 10 ? 0 : start - 10;
        const Locus we = end + 10;
        refBuffer.resize((size_t)(we - ws) + 1);
        const int got = context->reference ? context->reference->fetch(contig, ws, we, refBuffer.data()) : 0;
        if (got <= 0) return;
        setReferenceWindow((int)ws, (int)ws + got, refBuffer.data());
        // A short fetch marks the end of the contig. For the window 100 to 200 the fetch asks for
        // 90 to 210; if 60 bases come back, the reference ends at 150 and the loop stops there.
        if ((Locus)refEnd() < end) end = (Locus)refEnd();
    }
    if (start >= end) return;
    if (hasDbsnp() && !replay) {
        ScopedTimer st(dbTimer);
        loadDbsnpEvents(start, end);
    }
    {
        ScopedTimer st(vcTimer);
        for (size_t i = 0; i < readers.size(); ++i) {
            windowEvents[i].clear();
            readers[i]->setRange(start, end);
            readers[i]->getEvents(start, end, windowEvents[i]);
            firstLive[i] = 0;
        }
    }
    ScopedTimer st(callTimer);
    for (Locus p = start; p < end; ++p) {
        int starting = 0, covering = 0;
        for (size_t i = 0; i < readers.size(); ++i) {
            const std::vector<const VCFCache::Event*>& w = windowEvents[i];
            // Positions only rise within a window, so records that ended at the front of the list
            // are passed for good. The mark stops at the first live record; ended ones behind it
            // stay in the list and are skipped in the scan below.
            size_t& lo = firstLive[i];
            while (lo < w.size() && w[lo]->end <= p) ++lo;
            const VCFCache::Event* starts = nullptr;
            const VCFCache::Event* covers = nullptr;
            for (size_t k = lo; k < w.size() && w[k]->pos <= p; ++k) {
                const VCFCache::Event* e = w[k];
                if (e->end <= p && e->pos != p) continue;
                // A record starting at p wins over one that covers it. If a block spans 100 to 110
                // and another record starts at 105, the block is used at 104 and the other record
                // at 105. Among covering records the first in the list is kept.
                if (e->pos == p) {
                    starts = e;
                    break;
                }
                if (!covers) covers = e;
            }
            chosen[i] = starts ? starts : covers;
            starting += starts != nullptr;
            covering += chosen[i] != nullptr;
        }
        // Without a starting record there can be no new ALT here, so variant-only output skips the
        // position. The other modes still need it as a reference site.
        if (covering == 0 || (starting == 0 && settings().emitMode == EMIT_VARIANT)) continue;
        // Only a record starting at p can add a called deletion, so covered positions add nothing
        // to a replay.
        if (replay && starting == 0) continue;
        if (!buildSite(p)) continue;
        double qual = 0;
        // The call comes before the replay test because it updates the list of deletions, which is
        // the whole purpose of a replay.
        const int n = callAlleles((int)p, siteRef, mergedAlts, gls, &qual, sameLength);
        if (n == 0 || replay) continue;
        outputSite(p, n, qual);
    }
}

// Inputs called against another reference than -r give sites whose REF is not the reference's:
// the joint calls are then wrong without anything failing, so the user is told (once per input).
void Cohortjoin::Engine::checkReferenceBases(size_t input, Locus p, const cohortjoin::Event& ev) {
    const int from = (int)p - refStart();
    // The comparison stops at the end of the loaded reference window, which a long REF may
    // overrun.
    const int n = std::min(ev.refLength, refEnd() - (int)p);
    for (int k = 0; k < n; ++k) {
        const char a = (char)std::toupper((unsigned char)ev.ref[k]);
        const char b = (char)std::toupper((unsigned char)refWindow()[from + k]);
        // Case is ignored and an N on either side matches anything, so masked or unknown bases
        // raise no warning.
        if (a == b || a == 'N' || b == 'N') continue;
        cj->warnReferenceBases(input, context->shard.contig, (long)p, std::string(ev.ref, (size_t)ev.refLength),
                               std::string(refWindow() + from, (size_t)n));
        return;
    }
}

bool Cohortjoin::Engine::buildSite(Locus p) {
    const size_t N = readers.size();
    for (size_t i = 0; i < N; ++i) events[i].assign(chosen[i]);
    for (size_t i = 0; i < N; ++i)
        if (events[i].source && events[i].source->pos == p) checkReferenceBases(i, p, events[i]);
    // Breakends are merged first, because bndTexts is read with the same index as mergedAlts.
    // Later ALTs are only appended, which keeps the two lists aligned.
    cohortjoin::mergeBndHaps(events, (int)p, mergedAlts, bndTexts, *param);
    siteRef.bases = refWindow() + ((int)p - refStart());
    siteRef.len = 1;
    siteRef.isRef = 0;
    // L becomes the longest REF among the records starting at p. Covering records do not count, as
    // their REF begins elsewhere.
    int L = 1;
    for (const cohortjoin::Event& ev : events)
        if (ev.source && ev.source->pos == p) L = std::max(L, ev.refLength);
    bool needStar = false;
    size_t reserve = 0;
    for (cohortjoin::Event& ev : events) {
        if (!ev.source) continue;
        const bool here = ev.source->pos == p;
        for (Allele& a : ev.alts) {
            if (a.len == 0 || isNonRef(a)) continue;
            // The deletion code is turned into a star first, so that the tests below treat both
            // alike.
            if (isDelCode(a)) a = STAR_ALLELE;
            if (here && !isStar(a)) {
                if (ev.refLength < L)
                    reserve += (size_t)a.len + (size_t)(L - ev.refLength);
                else {
                    siteRef.bases = ev.ref;
                    siteRef.len = ev.refLength;
                }
            }
            // A covering record whose ALT is shorter than its REF stands here for a deletion and
            // asks for a star. Its other ALTs describe a change at another position and are
            // dropped by setting their length to 0.
            if ((here && isStar(a)) || (!here && !isSymbolic(a) && a.len < ev.refLength))
                needStar = true;
            else if (!here)
                a.len = 0;
        }
    }
    // Every extended ALT gets its place before any pointer into the buffer is taken.
    extension.resize(reserve);
    size_t used = 0;
    sameLength = false;
    placeholder = false;
    for (cohortjoin::Event& ev : events) {
        if (!ev.source) continue;
        const bool here = ev.source->pos == p;
        for (Allele& a : ev.alts) {
            if (a.len == 0) continue;
            if (isNonRef(a)) {
                // From here isRef carries the allele's number in the merged list: 0 for the
                // non-reference allele, -1 for stars and alleles of covering records, otherwise
                // the index in mergedAlts plus one.
                a.isRef = 0;
            } else if (!here || isStar(a)) {
                a.isRef = -1;
            } else if (isBreakend(a)) {
                a.isRef += 1;
            } else {
                // A shorter REF is padded to the site's REF, and its ALT gets the same tail. With
                // a site REF of ACGT, the change A to G becomes GCGT. The same change from inputs
                // with different REF lengths thus gives equal text and is found as one allele.
                if (ev.refLength < L) {
                    char* out = extension.data() + used;
                    std::memcpy(out, a.bases, (size_t)a.len);
                    std::memcpy(out + a.len, siteRef.bases + ev.refLength, (size_t)(L - ev.refLength));
                    a.bases = out;
                    a.len += L - ev.refLength;
                    used += (size_t)a.len;
                }
                int k = findAllele(mergedAlts, a);
                if (k < 0) {
                    Allele m = a;
                    m.isRef = 0;
                    mergedAlts.push_back(m);
                    k = (int)mergedAlts.size() - 1;
                    if (a.len == L) sameLength = true;
                }
                a.isRef = k + 1;
            }
        }
    }
    // The star goes in once and after the other ALTs, so the numbers already given out stay valid.
    if (needStar) {
        mergedAlts.push_back(STAR_ALLELE);
        if (L == 1) sameLength = true;
    }
    // With no ALT left there is no variant to call. The other modes put in the non-reference
    // allele as a placeholder, so the site still has an ALT to weigh against REF.
    if (mergedAlts.empty()) {
        if (settings().emitMode == EMIT_VARIANT) return false;
        mergedAlts.push_back(NON_REF_ALLELE);
        placeholder = true;
    }
    if (param->maxAltAlleles > 0 && param->maxAltAlleles < (int)mergedAlts.size()) {
        const std::vector<int> renumber =
            cohortjoin::limitAlleles(events, sampleMaps, mergedAlts, param->maxAltAlleles, scratch);
        // Breakend texts follow their alleles.
        std::vector<std::string> texts;
        // A renumber entry above 0 means the allele was kept. With entries 0, 1, 0, 2 for REF and
        // three ALTs, the texts of the first and third ALT stay and the second goes.
        for (size_t k = 0; k < bndTexts.size(); ++k)
            if (k + 1 < renumber.size() && renumber[k + 1] > 0) texts.push_back(bndTexts[k]);
        bndTexts.swap(texts);
    }
    const int M = (int)mergedAlts.size() + 1;
    // The per-sample buffers are reused from site to site. A sample whose likelihood list stays
    // empty has no data here, and outputSite leaves it out.
    for (size_t s = 0; s < gls.size(); ++s) {
        gls[s].ploidy = s < ploidies->size() ? (*ploidies)[s] : 2;
        gls[s].gl.clear();
        attrs[s].AD.clear();
        attrs[s].SAC.clear();
        attrs[s].others.clear();
        attrs[s].DP = 0;
    }
    for (size_t i = 0; i < N; ++i) {
        if (!events[i].source) continue;
        alleleMaps[i].assign((size_t)M, 0);
        const int bad = cohortjoin::mergeGenotypes(events[i], sampleMaps[i], alleleMaps[i], scratch, gls, attrs);
        if (bad > 0) cj->warnMisfit(i, context->shard.contig, (long)events[i].source->pos);
    }
    return true;
}

int Cohortjoin::Engine::callAlleles(int pos, const Allele& ref, std::vector<Allele>& alts,
                                    const std::vector<GenotypeLikelihoods>& likelihoods, double* qual, bool same) {
    int n = calcAlleleCount(&ref, &alts, likelihoods, qual, same);
    // A site without a called ALT returns before the list of deletions is touched.
    if (n < 1) return n;
    bool covered = false;
    // Ends are exclusive, so a deletion ending at pos is removed. The start must lie strictly
    // before pos, so a deletion called at this very position does not justify a star here. The
    // loop stops at the first cover; ended entries further on go in a later call.
    for (auto it = deletions.begin(); it != deletions.end();) {
        if (it->end <= (uint32_t)pos) {
            it = deletions.erase(it);
            continue;
        }
        if (it->start < (uint32_t)pos) {
            covered = true;
            break;
        }
        ++it;
    }
    for (Allele& a : alts) {
        if (a.len == 0) continue;
        // A star is kept only under a deletion that was itself called, not merely one seen in an
        // input.
        if (!covered && isStar(a)) {
            a.len = 0;
            --n;
        } else if (a.len < ref.len && !isSymbolic(a)) {
            // The shared tail is not deleted and must not count as covered. REF ACGT with ALT AGT
            // shares GT, so k is 2 and the end is pos + 2: only the C at pos + 1 is covered.
            const int k = a.len > 1 ? sharedSuffix(ref, a, a.len - 1) : 0;
            deletions.push_back({context->shard.contig, (uint32_t)pos, (uint32_t)(pos + ref.len - k)});
        }
    }
    // When dropping stars removed the last ALT, the site is treated as a reference site.
    if (n > 0) return n;
    const EmitMode mode = settings().emitMode;
    return mode == EMIT_CONFIDENT || mode == EMIT_ALL ? -1 : 0;
}

void Cohortjoin::Engine::outputSite(Locus p, int n, double qual) {
    // Common suffix of REF and the ALTs that take part in trimming.
    int T = siteRef.len - 1;
    bool allStar = true;
    for (size_t k = 0; k < mergedAlts.size(); ++k) {
        const Allele& a = mergedAlts[k];
        if (a.len == 0) continue;
        if (!isStar(a)) allStar = false;
        const bool bndText = isBreakend(a) && k < bndTexts.size() && !bndTexts[k].empty();
        if (isSymbolic(a) || bndText) continue;
        // The call may have dropped the ALT that needed the long REF. If only AGT is left against
        // ACGT, T becomes 2 and the site is written as AC to A. Each allele keeps at least one
        // base.
        T = std::min(T, a.len - 1);
        T = std::min(T, sharedSuffix(siteRef, a, T));
    }
    T = std::max(T, 0);
    if (n > 0 && allStar) return;

    std::map<std::string, std::unique_ptr<Annotator::RawData>> raw;
    // Makes one accumulator per INFO key at first use and shares it among all inputs. A key
    // without a builder of its own is combined by the median. A null result is stored too, so
    // callers test for it.
    auto rawFor = [&](const std::string& key) -> Annotator::RawData* {
        auto it = raw.find(key);
        if (it != raw.end()) return it->second.get();
        Annotator::RawData* r = nullptr;
        if (AnnotatorBuilder* b = chooseBuilder(infoBuilders(), key, &callAlgo()))
            r = b->createRawData(key.c_str());
        else
            r = newMedianRawData(key.c_str());
        if (r) r->reset();
        return raw.emplace(key, std::unique_ptr<Annotator::RawData>(r)).first->second.get();
    };
    const std::vector<std::string>& names = callAlgo().samples().names();
    for (size_t i = 0; i < events.size(); ++i) {
        const VCFCache::Event* e = events[i].source;
        if (!e) continue;
        long depth = 0;
        for (size_t j = 0; j < sampleMaps[i].size(); ++j) {
            const int s = sampleMaps[i][j];
            if (s < 0 || (size_t)s >= gls.size() || gls[s].gl.empty()) continue;
            GenotypeAttr& T2 = attrs[s];
            const std::string& name = names[(size_t)s];
            // Without allele depths the whole depth is counted for REF: a DP of 12 and two ALTs
            // give 12, 0, 0.
            if (T2.AD.empty()) {
                T2.AD.assign(mergedAlts.size() + 1, 0);
                T2.AD[0] = T2.DP;
            }
            // Dropped ALTs keep their slot in mergedAlts with length 0, so their values are
            // skipped to match the ALTs written. SAC holds two values per allele, at 2m and 2m +
            // 1.
            for (size_t m = 0; m <= mergedAlts.size(); ++m) {
                if (m > 0 && mergedAlts[m - 1].len == 0) continue;
                if (m < T2.AD.size()) record().addFormat(name, "AD", "%d", T2.AD[m]);
                if (2 * m + 1 < T2.SAC.size()) {
                    record().addFormat(name, "SAC", "%d", T2.SAC[2 * m]);
                    record().addFormat(name, "SAC", "%d", T2.SAC[2 * m + 1]);
                }
            }
            record().addFormat(name, "DP", "%d", T2.DP);
            for (const auto& [k, v] : T2.others) record().addFormat(name, k, "%s", v.c_str());
            depth += T2.DP;
        }
        const bool here = e->pos == p;
        bool hasDp = false;
        for (VCFCache::FieldIterator f(e, -1); f.index >= 0; f.next()) {
            if (!f.value || f.valueLength == 0) continue;
            const std::string key(f.key, (size_t)f.keyLength);
            if (key == "DP") hasDp = true;
            // A covering record gives only its DP, since its other INFO values belong to the
            // position where it starts.
            if (here ? (key == "END" || key == "DB" || key == "BNDHAP") : key != "DP") continue;
            if (Annotator::RawData* r = rawFor(key)) r->accumulate(alleleMaps[i], f.value, (size_t)f.valueLength);
        }
        // An input without DP in its INFO contributes the sum of its samples' depths instead.
        if (!hasDp) {
            const std::string text = std::to_string(depth);
            if (Annotator::RawData* r = rawFor("DP")) r->accumulate(alleleMaps[i], text.data(), text.size());
        }
    }
    for (const auto& [key, r] : raw) {
        if (!r) continue;
        std::string k, v;
        if (r->format(k, v)) record().addInfo(k, "%s", v.c_str());
    }
    raw.clear();
    if (n > 0) {
        long dp = 0;
        auto it = record().INFO.find("DP");
        if (it != record().INFO.end())
            for (const std::string& v : it->second) dp += std::strtol(v.c_str(), nullptr, 10);
        // A variant without any depth is not written. The record is cleared because FORMAT and
        // INFO values were already added and would otherwise leak into the next site.
        if (dp == 0) {
            record().clear();
            return;
        }
    }
    if (n < 0 && placeholder) {
        bool any = false;
        for (GenotypeLikelihoods& g : gls) {
            if (g.gl.empty()) continue;
            double sum = 0;
            for (double x : g.gl) sum += x;
            // Likelihoods that sum to nearly 0 do not tell the genotypes apart. Values 0, -0.03
            // and -0.05 sum to -0.08 and are cleared, while 0, -3 and -30 stay.
            if (sum > -0.09)
                g.gl.clear();
            else
                any = true;
        }
        if (!any) {
            if (settings().emitMode != EMIT_ALL) {
                record().clear();
                return;
            }
            // In all mode the site is still written, but with no quality, as no sample supports a
            // call.
            qual = NAN;
        }
    }
    bool anyText = false;
    for (size_t k = 0; k < mergedAlts.size(); ++k)
        if (mergedAlts[k].len > 0 && k < bndTexts.size() && !bndTexts[k].empty()) anyText = true;
    // Every remaining ALT gets an entry, empty where it has no text, so that the values line up
    // with the ALT column.
    if (anyText)
        for (size_t k = 0; k < mergedAlts.size(); ++k)
            if (mergedAlts[k].len > 0) record().addInfo("BNDHAP", "%s", k < bndTexts.size() ? bndTexts[k].c_str() : "");
    Allele ref = siteRef;
    ref.len -= T;
    for (size_t k = 0; k < mergedAlts.size(); ++k) {
        Allele& a = mergedAlts[k];
        // The alleles left untrimmed here must be the same ones that were left out when T was
        // computed.
        if (a.len == 0 || isSymbolic(a)) continue;
        if (isBreakend(a) && k < bndTexts.size() && !bndTexts[k].empty()) continue;
        a.len -= T;
        a.isRef = 0;
    }
    outputVariant((int)p, &ref, &mergedAlts, &gls, nullptr, nullptr, nullptr, qual);
}
