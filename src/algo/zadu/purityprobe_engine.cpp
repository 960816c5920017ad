// Purityprobe's per-thread worker: the selected sites of each window, their pileups and one
// ContaminationData per (site, category).
#include "algo/zadu/purityprobe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/base_code.h"
#include "base/err_fmt.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Bits of positionFlags. SITE_HOM_VAR is set only where SITE_POPULATION already stands, so testing
// it alone identifies a selected site.
enum : int { SITE_POPULATION = 1, SITE_HOM_VAR = 2 };
// OBS_PASSES is fixed once, when the base is collected; OBS_COUNTED is cleared and set anew for
// each category.
enum : uint32_t { OBS_PASSES = 1, OBS_COUNTED = 2 };

constexpr size_t kObservationReserve = 1000;
// The sieve selects sites at least this far ahead of the records it is asked about, and forgets
// sites behind them in steps of this many.
constexpr Locus kSieveSelectStep = 65536;
// Erasing from the front of the vector moves everything behind it, so passed sites are dropped in
// batches.
constexpr size_t kSieveForgetSites = 4096;

// Tests length alone: an empty allele, an indel allele such as AT and a list such as A,C are all
// rejected.
bool singleBase(const char* allele) { return allele[0] != '\0' && allele[1] == '\0'; }

// A record the site selection looks at: a single-base substitution inside [first, end). The
// windows and the read sieve share this rule, so that the sieve never turns down a read the
// windows would count.
bool snvIn(const VCFCache::Event* ev, Locus first, Locus end) {
    // The position test matters beyond selection: the engine uses ev->pos - first as an index into
    // arrays of exactly end - first entries.
    return ev->pos >= first && ev->pos < end && singleBase(ev->REF()) && singleBase(ev->ALT());
}

// The record's population entry; a damaged one ends the run naming the file, the record and the field.
bool populationEntry(const Purityprobe& algo, const VCFCache::Event& ev, PopulationAlleles& out) {
    try {
        return parsePopulationFrequency(ev.INFO(), algo.population, out);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(err_fmt("%s: population VCF %s, record at %s:%u: %s\n", algo.name.c_str(),
                                         algo.popVcfPath.c_str(), ev.line, ev.pos + 1, e.what()));
    }
}

}  // namespace

// The readers are copied from the owner's, so the owner must have its two VCF readers in place
// before a sieve is made.
PuritySiteSieve::PuritySiteSieve(const Purityprobe& owner)
    : algo(owner), popVcf(std::make_unique<VCFCache>(*owner.popVcf)),
      genotypeVcf(std::make_unique<VCFCache>(*owner.genotypeVcf)) {}

PuritySiteSieve::~PuritySiteSieve() = default;

// Appends the sites of [first, end) to out. Population positions are gathered and sorted first,
// then each homozygous record is looked up among them: with population sites 100 and 250 and 1/1
// records at 250 and 300, only 250 is appended.
void PuritySiteSieve::selectSites(const Purityprobe& algo, VCFCache& pop, VCFCache& genotype, Locus first, Locus end,
                                  std::vector<uint32_t>& out) {
    std::vector<const VCFCache::Event*> events;
    std::vector<uint32_t> population;
    PopulationAlleles alleles;
    pop.setRange(first, end);
    pop.getEvents(first, end, events);
    for (const VCFCache::Event* ev : events)
        if (snvIn(ev, first, end) && populationEntry(algo, *ev, alleles)) population.push_back(ev->pos);
    std::sort(population.begin(), population.end());
    events.clear();
    genotype.setRange(first, end);
    genotype.getEvents(first, end, events);
    const size_t from = out.size();
    for (const VCFCache::Event* ev : events)
        if (snvIn(ev, first, end) && std::binary_search(population.begin(), population.end(), ev->pos) &&
            isHomVarGenotype(ev->FORMAT(), ev->samples(), algo.genotypeSampleColumn))
            out.push_back(ev->pos);
    // Sorts just the part appended by this call. The sieve asks for consecutive ranges, so its
    // earlier entries lie below first and the whole vector stays ascending, as the cursor and
    // lower_bound need.
    std::sort(out.begin() + (ptrdiff_t)from, out.end());
    // Several records at one position give one site, as a flag does in the windows.
    out.erase(std::unique(out.begin() + (ptrdiff_t)from, out.end()), out.end());
}

// On the same contig the selected sites, the cursor and the turned-down extents survive from shard
// to shard; a new contig discards them all and moves both readers.
void PuritySiteSieve::start(const char* name, Locus shardStart, Locus length) {
    contigLength = length;
    if (contig != name) {
        contig = name;
        popVcf->setContig(name);
        genotypeVcf->setContig(name);
        // Below any real start, so the first record of the contig is not taken for a step
        // backwards.
        lastStart = -1;
        turnedDown.clear();
        restart(shardStart);
    } else if (shardStart > siteTo) {
        // A shard further on: no record loaded so far reaches it.
        restart(shardStart);
    }
}

void PuritySiteSieve::restart(Locus from) {
    sites.clear();
    cursor = 0;
    // An empty range: nothing is selected yet, and the next selectUpTo reads from here.
    siteFrom = siteTo = from;
}

void PuritySiteSieve::selectUpTo(Locus end) {
    if (siteTo >= end) return;
    // Extends in large steps so that most records need no VCF access. With siteTo 100000 and end
    // 100150 the new limit is 165536; on a contig of 120000 bases the next line cuts it to 120000,
    // but never below end.
    Locus to = end - siteTo < kSieveSelectStep ? siteTo + kSieveSelectStep : end;
    to = std::max(end, std::min(to, contigLength));
    selectSites(algo, *popVcf, *genotypeVcf, siteTo, to, sites);
    siteTo = to;
}

// Expects records in ascending start order, which lets the cursor and the extents only move
// forward; a start below the previous one resets both. Returns true when a selected site lies in
// [start, end), otherwise notes the extent if the flag mask admits the record.
bool PuritySiteSieve::wanted(const bam1_t* rec, Locus end) {
    const Locus start = (Locus)rec->core.pos;
    if ((int64_t)start < lastStart) {
        // The read source loads again from further back: what was turned down there is offered again.
        turnedDown.clear();
        cursor = (size_t)(std::lower_bound(sites.begin(), sites.end(), start) - sites.begin());
    }
    // Sites before siteFrom were never selected or have been forgotten, so the selection has to
    // begin again at this record.
    if (start < siteFrom) restart(start);
    lastStart = start;
    if (end > start) {
        // Must come before the search: sites at or beyond siteTo are not in the vector yet, and a
        // read over one would be turned down.
        selectUpTo(end);
        while (cursor < sites.size() && sites[cursor] < start) ++cursor;
        if (cursor < sites.size() && sites[cursor] < end) return true;
        if (cursor >= kSieveForgetSites) {
            // The range now begins just after the last forgotten site, so a later return to a
            // position before it restarts the selection instead of missing sites.
            siteFrom = sites[cursor - 1] + 1;
            sites.erase(sites.begin(), sites.begin() + (ptrdiff_t)cursor);
            cursor = 0;
        }
    }
    // Reads the engine's mask would hand out: a window holding one has reads.
    const unsigned flags = readExtFlagsOf(rec->core) << 16 | rec->core.flag;
    if (!(flags & (unsigned)algo.readFlagMask)) {
        // A record without aligned length still occupies one base: start 500 and end 500 become
        // [500, 501).
        const Locus rend = std::max(end, start + 1);
        // Starts ascend, so comparing with the last extent is enough to keep the list merged:
        // after [100, 200), a record [150, 260) widens it to [100, 260).
        if (!turnedDown.empty() && start <= turnedDown.back().second)
            turnedDown.back().second = std::max(turnedDown.back().second, rend);
        else
            turnedDown.emplace_back(start, rend);
    }
    return false;
}

// Extents ending at or before first are dropped; as the rest are ascending and disjoint, the front
// one decides. With [100, 200) and [400, 500), the window [200, 300) drops the first and finds no
// overlap. An extent reaching past the window stays for the next one.
bool PuritySiteSieve::turnedDownOverlaps(Locus first, Locus end) {
    while (!turnedDown.empty() && turnedDown.front().second <= first) turnedDown.pop_front();
    return !turnedDown.empty() && turnedDown.front().first < end;
}

Purityprobe::Engine::Engine(AlgoContext* ctx, Purityprobe* algo)
    : Algo::Engine(ctx, algo), owner(algo), genotypeVcf(std::make_unique<VCFCache>(*algo->genotypeVcf)),
      popVcf(std::make_unique<VCFCache>(*algo->popVcf)), sieve(*algo) {}

// The read list's nodes are freed with it: the walker's read cache may already be gone.
Purityprobe::Engine::~Engine() {
    // Reached with an open part when the engine is destroyed between start and stop, for instance
    // after a step threw.
    if (part) std::fclose(part);
}

// Runs before the first step of each shard: both window readers and the sieve must be on the
// shard's contig before reads are loaded or sites selected.
void Purityprobe::Engine::start() {
    Algo::Engine::start();
    genotypeVcf->setContig(context->shard.contig);
    popVcf->setContig(context->shard.contig);
    sieve.start(context->shard.contig, context->shard.start,
                context->contig ? context->contig->length : context->shard.end);
    partPath.clear();
    if (!owner->baseReportPath.empty()) {
        partPath = tempfile(owner->baseReportPath, 0);
        part = std::fopen(partPath.c_str(), "w");
        if (!part)
            throw std::runtime_error(err_fmt("%s: Failed to create the base report part %s: %s\n", owner->name.c_str(),
                                             partPath.c_str(), std::strerror(errno)));
    }
    result = std::make_unique<Result>();
    result->partPath = partPath;
    // One list per category, since evaluateSites indexes it by category number.
    result->sites.resize(owner->categories().size());
}

std::unique_ptr<Algo::Result> Purityprobe::Engine::stop() {
    // Closed before the result is handed over, because the merge thread reads the part by its
    // path.
    checkedClose(part, owner->name, owner->baseReportPath);
    return std::move(result);
}

void Purityprobe::Engine::step(Locus first, Locus end) {
    static TimerStat* execTimer = getTimer("Engine_exec");
    ScopedTimer exec(execTimer);
    const size_t len = end - first;
    result->basesTraversed += len;
    windowStart = first;
    windowEnd = end;
    wantedStart = end;  // no later window needs a read that ends before this one's end
    positionFlags.assign(len, 0);
    // Alleles of an earlier window may remain in these entries. They are read only at positions
    // flagged in this window, where selectSites has rewritten them.
    siteInfos.resize(len);
    {
        static TimerStat* refTimer = getTimer("fetch_ref");
        ScopedTimer t(refTimer);
        // Stays N throughout when there is no reference; a zero byte is reported as N too.
        refBases.assign(len + 1, 'N');
        if (context->reference) context->reference->fetch(context->shard.contig, first, end, refBases.data());
        for (size_t i = 0; i < len; ++i) siteInfos[i].refBase = refBases[i] ? refBases[i] : 'N';
    }
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        // The previous window's reads are given back here, so Read pointers kept in observations
        // from that window must not be followed afterwards; each slot is cleared before it is used
        // again.
        context->reads->recycle(reads);
        context->reads->getReads(first, end, owner->readFlagMask, reads);
    }
    // Reads the sieve turned down cover no site, but they make the window one with reads.
    const bool turnedDown = sieve.turnedDownOverlaps(first, end);
    if (reads.empty() && !turnedDown) return;  // no VCF record of a window without reads is read
    selectSites(first, end);
    std::vector<uint32_t> selected;
    for (size_t i = 0; i < len; ++i)
        if (positionFlags[i] & SITE_HOM_VAR) selected.push_back(first + static_cast<uint32_t>(i));
    SparseEvents events;
    events.set(first, end, selected);
    // Grows but never shrinks, and clear keeps the capacity, so the pileup buffers are reused from
    // window to window.
    if (observations.size() < selected.size()) observations.resize(selected.size());
    for (size_t k = 0; k < selected.size(); ++k) {
        observations[k].clear();
        if (observations[k].capacity() < kObservationReserve) observations[k].reserve(kObservationReserve);
    }
    static TimerStat* estTimer = getTimer("calcReadEst");
    ScopedTimer t(estTimer);
    collectBases(first, end, reads, events);
    evaluateSites(events);
}

// Marks the window's arrays by the same rules as the sieve's selection. The population pass has to
// finish first, because the genotype pass accepts only positions it flagged.
void Purityprobe::Engine::selectSites(Locus first, Locus end) {
    std::vector<const VCFCache::Event*> events;
    popVcf->setRange(first, end);
    popVcf->getEvents(first, end, events);
    for (const VCFCache::Event* ev : events) {
        if (!snvIn(ev, first, end)) continue;
        if (populationEntry(*owner, *ev, siteInfos[ev->pos - first].population)) {
            positionFlags[ev->pos - first] |= SITE_POPULATION;
            ++result->populationSites;
        }
    }
    events.clear();
    genotypeVcf->setRange(first, end);
    genotypeVcf->getEvents(first, end, events);
    for (const VCFCache::Event* ev : events) {
        if (!snvIn(ev, first, end)) continue;
        int& flags = positionFlags[ev->pos - first];
        if (!(flags & SITE_POPULATION)) continue;
        if (isHomVarGenotype(ev->FORMAT(), ev->samples(), owner->genotypeSampleColumn)) {
            flags |= SITE_HOM_VAR;
            ++result->homVarSites;
            // Kept for evaluateSites, which drops the site unless this allele is the population's
            // minor one.
            siteInfos[ev->pos - first].genotypeAllele = ev->ALT()[0];
        }
    }
}

// Fills observations, whose index k belongs to the k-th selected site. Bases failing the quality
// limits are stored too, without OBS_PASSES, so that the unfiltered trace can show them.
void Purityprobe::Engine::collectBases(Locus first, Locus end, const std::list<Read*>& list,
                                       const SparseEvents& events) {
    const std::vector<uint32_t>& sites = events.events();
    for (Read* read : list) {
        const Locus a = std::max(read->start, first), b = std::min(read->end, end);
        // Equal prefix counts at both ends mean that no site lies in [a, b). Clipping to the
        // window also keeps both arguments inside the range that getEventCntBefore accepts.
        if (a >= b || events.getEventCntBefore(b) == events.getEventCntBefore(a)) continue;
        Read::AlignIter it;
        read->initAlignIter(it, a, b, Read::SNP | Read::DEL);
        // Overlapping mates and adapter read-through of short inserts: each mate keeps only the
        // part that the other does not also cover.
        const unsigned flag = read->flag;
        // Applies to mapped pairs on opposite strands. The limit of 100 is on the signed value, so
        // a negative insert size of any magnitude passes it.
        if (read->isize != 0 && read->isize <= 100 && (flag & BAM_FPAIRED) && !(flag & (BAM_FUNMAP | BAM_FMUNMAP)) &&
            ((flag & BAM_FREVERSE) != 0) != ((flag & BAM_FMREVERSE) != 0)) {
            if (flag & BAM_FREVERSE) {
                // With the mate at 1000, a reverse read over [980, 1080) keeps [1000, 1080).
                if (read->end > read->mpos + 1) it.windowStart = std::max(it.windowStart, read->mpos);
            } else if (static_cast<int64_t>(read->start) <= static_cast<int64_t>(read->mpos) + read->isize) {
                // Signed 64-bit arithmetic, as the insert size may be negative. A forward read
                // over [1000, 1100) with insert size 80 stops at 1080.
                const int64_t stop = static_cast<int64_t>(read->start) + std::abs(read->isize);
                if (stop < static_cast<int64_t>(it.windowEnd)) it.windowEnd = static_cast<Locus>(stop);
            }
        }
        if (it.windowStart >= it.windowEnd) continue;
        // Starts over for each read and then only advances, as the blocks of one read follow each
        // other along the reference.
        size_t cursor = 0;
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        const bool mapqPasses = read->mapq >= owner->minMapQual;
        while (read->nextAlignBlock(it)) {
            const Locus s = it.refBlockStart, e = it.refPos;
            if (e <= s || events.getEventCntBefore(e) == events.getEventCntBefore(s)) continue;
            while (cursor < sites.size() && sites[cursor] < s) ++cursor;
            for (; cursor < sites.size() && sites[cursor] < e; ++cursor) {
                if (it.type != Read::SNP) continue;  // a deletion over the site shows no base
                // Bases and qualities are fetched at the first site that an aligned block covers,
                // so reads without one skip that work.
                if (!bases) {
                    bases = read->getBases();
                    quals = read->getQuals();
                }
                // For a block starting at reference 2000 and read offset 30, site 2007 is read
                // offset 37.
                const int offset = it.readBlockStart + static_cast<int>(sites[cursor] - s);
                const uint8_t q = quals[offset];
                BaseObservation obs{read, static_cast<uint8_t>(upperBaseCode(bases[offset])), q, 0};
                if (q >= owner->minBaseQual && mapqPasses) obs.flags |= OBS_PASSES;
                observations[cursor].push_back(obs);
            }
        }
    }
}

// Prints the observations that have all bits of mask; 0 prints every one. The base appears as its
// character number, so A is 65.
void Purityprobe::Engine::dumpPileup(FILE* out, const std::vector<BaseObservation>& obs, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[1024];
    for (const BaseObservation& o : obs) {
        if ((o.flags & mask) != mask) continue;
        // An ambiguous base (code 4) prints as 'N'.
        std::snprintf(buf, sizeof buf, "%s %d %d %d", o.read->name, o.read->mapq, (int)"ACGTN"[o.code], o.quality);
        lines.emplace_back(buf);
    }
    // Makes the output independent of the order in which reads arrived.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) std::fprintf(out, "%s\n", l.c_str());
    std::fprintf(out, "Total cnt = %lu\n", (unsigned long)lines.size());
}

// Turns each site's pileup into one record per category. The Read pointers in observations must
// still be valid, so this has to run before the window's reads are recycled.
void Purityprobe::Engine::evaluateSites(const SparseEvents& events) {
    const std::vector<uint32_t>& sites = events.events();
    const bool trace = owner->debugLevel & PURITY_DEBUG_SITES;
    const std::vector<std::string>& cats = owner->categories();
    std::vector<CountedBase> counted;
    for (size_t k = 0; k < sites.size(); ++k) {
        std::vector<BaseObservation>& obs = observations[k];
        // A site without any base is skipped for all categories, even when minDepth is 0.
        if (obs.empty()) continue;
        const SiteInfo& info = siteInfos[sites[k] - windowStart];
        const int position = static_cast<int>(sites[k]);
        if (trace) {
            std::fprintf(stderr, "Locus: %d\n", position + 1);
            std::fprintf(stderr, "org pileup:\n");
            dumpPileup(stderr, obs, 0);
        }
        for (size_t c = 0; c < cats.size(); ++c) {
            uint64_t counts[4] = {0, 0, 0, 0};
            uint64_t depth = 0;
            counted.clear();
            for (BaseObservation& o : obs) {
                // The same observations serve every category, so the mark of the previous one has
                // to go first.
                o.flags &= ~OBS_COUNTED;
                // The code test also protects counts, which has room for codes 0 to 3.
                if (o.code > 3 || !(o.flags & OBS_PASSES) || owner->categoryOf(*o.read) != static_cast<int>(c)) continue;
                ++counts[o.code];
                o.flags |= OBS_COUNTED;
                ++depth;
                counted.push_back({o.code, o.quality});
            }
            if (trace) {
                std::fprintf(stderr, "Category: %s\n", cats[c].c_str());
                std::fprintf(stderr, "filtered pileup:\n");
                dumpPileup(stderr, obs, OBS_COUNTED);
            }
            // With minDepth 0 a category without a counted base goes on, provided the site has
            // some observation.
            if (depth < static_cast<uint64_t>(owner->minDepth)) continue;
            // Counts pairs of site and category, and does so before the allele test, so it can
            // exceed siteRecords.
            ++result->coveredSites;
            const PopulationAlleles& pop = info.population;
            if (pop.minor != info.genotypeAllele) continue;  // the sample carries the major allele
            const int minorCode = upperBaseCode(pop.minor), majorCode = upperBaseCode(pop.major);
            // An allele that is not A, C, G or T has no counter and counts as zero.
            const uint64_t minor = minorCode < 4 ? counts[minorCode] : 0;
            const uint64_t major = majorCode < 4 ? counts[majorCode] : 0;
            if (part || trace) {
                char line[1024];
                // Position is written 1-based. The minor allele appears twice as the genotype,
                // since only homozygous sites for that allele get this far.
                std::snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
                              cats[c].c_str(), context->shard.contig, position + 1, info.refBase, pop.major, pop.minor,
                              pop.minor, pop.minor, pop.maf, (int)major, (int)minor, (int)counts[0], (int)counts[1],
                              (int)counts[2], (int)counts[3]);
                if (part) std::fputs(line, part);
                if (trace) std::fputs(line, stderr);
            }
            auto d = std::make_unique<ContaminationData>();
            // The pointer is stored, not the text, so the contig name must outlive the record,
            // which leaves this engine with the result.
            d->contig = context->shard.contig;
            d->position = position;
            d->terms = siteTerms(counted, pop);
            d->maf = pop.maf;
            d->populationFit = sitePopulationFit(d->terms, pop.maf, owner->gridSize, owner->phredErrorTable);
            d->basesMatching = minor;
            d->basesMismatching = major;
            // Depth is the sum of the four counts: with 60 bases, 2 major and 57 minor, 1 is left.
            d->otherBases = depth - major - minor;
            d->p = trimProbability(major, minor);
            if (trace) {
                std::fprintf(stderr, "pop fit: %1.4f\n", d->populationFit);
                // The per-grid values are computed again for the trace alone; the record keeps
                // just the terms.
                std::vector<double> ll(owner->gridSize, 0.0);
                addSiteLogLikelihoods(d->terms, pop.maf, owner->gridSize, owner->phredErrorTable, ll.data());
                for (double v : ll) std::fprintf(stderr, "%1.4f,", v);
                std::fprintf(stderr, "\n");
            }
            // Sites are visited in ascending order, which keeps each category's list in genome
            // order.
            result->sites[c].push_back(std::move(d));
            ++result->siteRecords;
        }
    }
}
