// Riftcall's per-walker engine: each window of a shard, 150 bases behind the walker, becomes mate
// records and data records in the shard's two text parts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/riftcall/riftcall.h"
#include "algo/riftcall/soft_clip_detector.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

enum MateCategory : int { MATE_DISTANT = 0, MATE_SAME_STRAND = 1, MATE_UNMAPPED = 2 };

struct MateCandidate {
    Read* read;
    int category;
    int sample;       // 1 tumour
    int orientation;  // 1 forward
};

// Locus is unsigned, so the clamp keeps a window near 0 from wrapping: minus(100, 150) is 0.
Locus minus(Locus x, Locus d) { return x < d ? 0 : x - d; }

// A bam1_t that frees its data.
struct BamRecord {
    bam1_t rec{};
    BamRecord() = default;
    // The source is zeroed, so only one of the two destructors has data to free.
    BamRecord(BamRecord&& o) noexcept : rec(o.rec) { o.rec = bam1_t{}; }
    BamRecord& operator=(BamRecord&&) = delete;
    ~BamRecord() { std::free(rec.data); }
};

}  // namespace

// The line stands at the mate's position and carries the read's own place in the apr fields. POS
// is 1-based but aprpos 0-based: a read starting at 4999 with its mate at 999 gives POS 1000 and
// aprpos=4999.
std::string formatMateRecord(const Read& read, int category, int tumour) {
    const char* mateContig = read.getMateContigName();
    const char* contig = read.getContigName();
    std::string line = mateContig ? mateContig : "*";
    line += '\t';
    line += std::to_string(read.mpos + 1);
    line += '\t';
    line += read.name;
    char buf[256];
    std::snprintf(buf, sizeof buf, "\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=", (int)read.flag, category, tumour,
                  (read.flag & BAM_FREVERSE) ? 0 : 1);
    line += buf;
    line += contig ? contig : "*";
    std::snprintf(buf, sizeof buf, ";aprpos=%u;aprmapq=%d;aprend=%d\n", read.start, (int)read.mapq, (int)read.end);
    return line + buf;
}

// A 0-based pos of 100 is written as 101 with end=102. contig must not be null; ref and alt bypass
// buf because they can be longer than it.
std::string formatDataRecord(const char* contig, const ClipCandidate& c) {
    char buf[128];
    std::string line = contig;
    std::snprintf(buf, sizeof buf, "\t%u\t*\t*\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=", c.pos + 1, c.pos + 2, c.rct, c.type);
    line += buf;
    line += c.ref;
    line += ";alt=";
    line += c.alt;
    std::snprintf(buf, sizeof buf, ";tmapq=%u;rd=%u\n", c.tmapq, c.rd);
    return line + buf;
}

Riftcall::Engine::Engine(AlgoContext* ctx, Riftcall* owner) : Algo::Engine(ctx, owner), owner(owner) {}

Riftcall::Engine::~Engine() {
    // A shard abandoned by a failure: its parts are temporary files, removed with the run's. The
    // read list's nodes are freed with it: the walker's read cache may already be gone.
    closeParts(false);
}

void Riftcall::Engine::openPart(std::string& path, FILE*& file, const std::string& tempName) {
    path = tempfile(tempName, 0);
    file = fopenCreatedFile(path);
    if (!file) throw std::invalid_argument(owner->name + ": cannot open file " + path + ", " + std::strerror(errno));
}

void Riftcall::Engine::start() {
    Algo::Engine::start();
    const Shard& shard = context->shard;
    wantedStart = minus(shard.start, kLag);
    const Locus length = context->contig ? context->contig->length : shard.end;
    // Summed in 64 bits so that a shard end near the top of the Locus range cannot wrap. Without a
    // contig the limit is shard.end itself.
    wantedEnd = std::min<uint64_t>((uint64_t)shard.end + kLag, length);
    openPart(dataPartName, dataPart, owner->dataTempName());
    openPart(matePartName, matePart, owner->mateTempName());
}

// Scans a window that trails the walker by kLag, and fetches wider so that reads crossing its
// edges are in the list. With kLag 150, a step from 1000 to 2000 inside a shard scans [850, 1850)
// and fetches [700, 2000); the next step scans from 1850, leaving neither gap nor overlap. The
// step that reaches shard.end has no lag there: it scans to that end and fetches to wantedEnd.
void Riftcall::Engine::step(Locus from, Locus to) {
    static TimerStat* travTimer = getTimer("SVTrav");
    ScopedTimer trav(travTimer);
    const Shard& shard = context->shard;
    scanBegin = from == shard.start ? from : minus(from, kLag);
    scanEnd = to == shard.end ? to : minus(to, kLag);
    fetchBegin = minus(scanBegin, kLag);
    fetchEnd = to == shard.end ? wantedEnd : to;
    // The next step's fetchBegin: 1700 for a step to 2000 with kLag 150. Set before the early
    // return, so a step with nothing to scan still moves it.
    wantedStart = minus(to, 2 * kLag);
    if (scanBegin >= scanEnd || !context->reads) return;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        // The previous window's reads go back before the list is refilled. Nothing points into
        // them by then: scan has written its records, and the detector's results hold copies of
        // the text.
        context->reads->recycle(reads);
        context->reads->getReads(fetchBegin, fetchEnd, owner->getParam().drop_flag_mask, reads);
    }
    if (reads.empty()) return;
    static TimerStat* detTimer = getTimer("SCDet");
    ScopedTimer det(detTimer);
    scan(shard.contig, scanBegin, scanEnd, reads, owner->getParam(), fetchBegin, fetchEnd, context->pool);
}

void Riftcall::Engine::scan(const char* contig, Locus sBegin, Locus sEnd, const std::list<Read*>& list,
                            const ZaduSVAlgoParam& param, Locus fBegin, Locus fEnd, thread_coop* coop) {
    // Must run before detectSoftClips, which takes each record's rd from the depth filled here.
    scanPairs(sBegin, sEnd, list, param, fBegin, fEnd);
    const std::vector<Read*> windowReads(list.begin(), list.end());
    writeData(contig, detectSoftClips(windowReads, sBegin, sEnd, param, owner->tumorIndex(), fBegin, depth, coop));
}

void Riftcall::Engine::scanPairs(Locus sBegin, Locus sEnd, const std::list<Read*>& list, const ZaduSVAlgoParam& param,
                                 Locus fBegin, Locus fEnd) {
    depth.assign(fEnd > fBegin ? fEnd - fBegin : 0, 0);
    const int tumourIndex = owner->tumorIndex();
    const int minMapq = param.min_maq_sv & 0xff;
    std::vector<MateCandidate> kept;
    for (Read* r : list) {
        const bool tumour = r->readGroup && r->readGroup->sampleIndex == tumourIndex;
        // The start test gives a read to one window, though overlapping fetches return it again.
        // Quality 255 means "unavailable" in SAM, so it is refused although it passes the minimum.
        if (sBegin <= r->start && r->start < sEnd && r->mapq >= minMapq && r->mapq != 255 &&
            (r->flag & (BAM_FPAIRED | BAM_FUNMAP)) == BAM_FPAIRED) {
            const bool forward = !(r->flag & BAM_FREVERSE);
            int category = -1;
            if (r->flag & BAM_FMUNMAP) {
                category = MATE_UNMAPPED;
            } else if (forward == !(r->flag & BAM_FMREVERSE)) {
                category = MATE_SAME_STRAND;
            } else if (r->mtid != r->tid) {
                // A mate on another contig is never a normal pair, however near its position.
                category = MATE_DISTANT;
            } else {
                // Signed and measured in the read's direction: a forward read at 1000 gives 300
                // for a mate at 1300 and -100 for one at 900. Both limits are exclusive, so a
                // distance equal to min_isize or max_isize counts as distant.
                const int64_t distance = forward ? (int64_t)r->mpos - r->start : (int64_t)r->start - r->mpos;
                if (!(param.min_isize < distance && distance < param.max_isize)) category = MATE_DISTANT;
            }
            if (category >= 0) kept.push_back({r, category, tumour ? 1 : 0, forward ? 1 : 0});
        }
        // Depth ignores the quality and pairing tests above and counts a read from start to end,
        // deleted bases included.
        if (tumour) {
            // Depth as differences (one up where a read starts, one down past its end), summed
            // below: two writes a read instead of one per base.
            const Locus b = std::max(r->start, fBegin), e = std::min(r->end, fEnd);
            if (b < e) {
                ++depth[b - fBegin];
                if (e < fEnd) --depth[e - fBegin];
            }
        }
    }
    // Every prefix sum is a count of reads, so the unsigned steps down never leave a wrapped value.
    for (size_t i = 1; i < depth.size(); ++i) depth[i] += depth[i - 1];
    if (kept.empty()) return;
    // This order decides only between records that the BAM comparison below finds equal, because
    // that sort is stable too.
    std::stable_sort(kept.begin(), kept.end(), [](const MateCandidate& a, const MateCandidate& b) {
        if (a.category != b.category) return a.category < b.category;
        if (a.sample != b.sample) return a.sample < b.sample;
        return a.orientation < b.orientation;
    });
    std::vector<BamRecord> records(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) kept[i].read->toBam(&records[i].rec);
    // Indices are sorted because BamRecord has no move assignment, and an index also leads back to
    // the read in kept. The BAM copies serve only the comparison.
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return bam_compare_records(&records[a].rec, &records[b].rec, 2, 0, 0) < 0;
    });
    for (size_t i : order) {
        const std::string line = formatMateRecord(*kept[i].read, kept[i].category, kept[i].sample);
        std::fputs(line.c_str(), matePart);
    }
}

void Riftcall::Engine::writeData(const char* contig, const std::vector<ClipCandidate>& candidates) {
    for (const ClipCandidate& c : candidates) std::fputs(formatDataRecord(contig, c).c_str(), dataPart);
}

void Riftcall::Engine::closeParts(bool throwOnError) {
    // The pairs hold pointers to the members, so nulling *file reaches the engine and a later call
    // passes over that part. If closing the first part throws, the second stays open for the
    // destructor's call.
    for (auto [file, path] : {std::pair{&dataPart, &dataPartName}, std::pair{&matePart, &matePartName}}) {
        if (!*file) continue;
        if (!throwOnError) {
            std::fclose(*file);
            *file = nullptr;
            continue;
        }
        checkedClose(*file, owner->name, *path);
    }
}

std::unique_ptr<Algo::Result> Riftcall::Engine::stop() {
    closeParts(true);
    auto result = std::make_unique<Riftcall::Result>();
    result->dataPart = dataPartName;
    result->matePart = matePartName;
    dataPartName.clear();
    matePartName.clear();
    return result;
}
