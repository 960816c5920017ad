/*
 * Holds both ends of the score-information exchange: the values and text of a line, and the map
 * that answers a read's question about its mate. load splits a window's events into chunks, parses
 * them, on the pool if there is one, and merges the results into one map. Writer and reader must
 * agree on the field order and on the name hash. The keys point at names in blocks owned by the
 * map's object, so both are replaced together.
 */
#include "algo/dupmark/score_info.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

// Examples: a forward read starting at 100 with 3 clipped bases in front gives 97; a reverse read
// with end 150 and 5 clipped bases behind gives 154.
int32_t fivePrimePosition(const Read* r, bool withClips) {
    int head = 0, tail = 0;
    if (withClips) r->countClippedBases(head, tail, 0);
    if (r->flag & BAM_FREVERSE) return (int32_t)r->end - 1 + tail;
    return (int32_t)r->start - head;
}

// Qualities 14, 20 and 30 give 50. A read without qualities scores 0.
int32_t readScore(const Read* r) {
    int32_t score = 0;
    const uint8_t* q = r->quals;
    if (!q) return 0;
    for (int32_t i = 0; i < r->length; ++i)
        if (q[i] >= 15) score += q[i];
    return score;
}

int32_t contigIndexOf(const MergedBAMHeader* header, const char* name) {
    if (!header || !name) return -1;
    auto it = header->contigIndex.find(name);
    return it == header->contigIndex.end() ? -1 : it->second;
}

std::string ScoreInfoRecord::format() const {
    std::string line;
    line.reserve(std::strlen(mateContig) + std::strlen(name) + 80);
    line += mateContig;
    line += '\t';
    line += std::to_string(matePos);
    line += "\t*\t*\t*\t*\t*\t";
    // parseScoreInfoChunk reads the values in this same order; a change here needs one there.
    for (int32_t v : {fivePrime, end, score, flags, ordinal}) {
        line += std::to_string(v);
        line += ';';
    }
    // The name comes last and without a terminator, so a ';' inside it does not disturb the
    // parsing.
    line += name;
    line += '\n';
    return line;
}

// The cast to signed char gives bytes above 127 the same hash whether or not plain char is signed.
// For the name "A" (65) the code is 130 for the first of a pair and 131 otherwise.
int32_t mateKeyCode(const char* name, bool firstOfPair) {
    uint32_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131u + (uint32_t)(int32_t)(signed char)*p;
    return (int32_t)((h << 1) | (firstOfPair ? 0u : 1u));
}

// The name is compared last, both to save time and to keep names with the same hash apart.
bool MateKey::operator<(const MateKey& o) const {
    if (position != o.position) return position < o.position;
    if (code != o.code) return code < o.code;
    return std::strcmp(name, o.name) < 0;
}

namespace {

// One ';'-terminated decimal value at p: optional '-', digits, within int32. Empty text is 0.
bool parseValue(const char*& p, int32_t& out) {
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    long long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        v = v * 10 + (*p - '0');
        // Stops long digit strings before v can overflow. One more than INT32_MAX still passes,
        // because with a minus sign it is INT32_MIN; the check further down refuses it without
        // one.
        if (v > (long long)INT32_MAX + 1) return false;
    }
    if (*p != ';') return false;
    if (neg && digits == 0) return false;
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = (int32_t)v;
    ++p;
    return true;
}

}  // namespace

// Writes only to its own data, so several chunks can be parsed at once without a lock.
void parseScoreInfoChunk(ScoreInfoTaskData* data, const std::vector<const VCFCache::Event*>* events, size_t from,
                         size_t to) {
    data->records.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
        const VCFCache::Event* ev = (*events)[i];
        const char* p = ev->INFO();
        MateInfo info;
        int32_t* values[] = {&info.fivePrime, &info.end, &info.score, &info.flags, &info.ordinal};
        bool ok = true;
        for (int32_t* v : values)
            if (!parseValue(p, *v)) {
                ok = false;
                break;
            }
        const size_t len = ok ? std::strlen(p) : 0;
        // A name longer than any BAM name cannot come from Markscan.
        if (!ok || len == 0 || len > (size_t)kScoreInfoMaxName) {
            data->error = true;
            return;
        }
        // Blocks have a fixed size and are not reallocated, so the name pointers in the keys stay
        // valid while more names are added.
        if (data->blocks.empty() || data->blockUsed + len + 1 > MateInfoByVcf::kBlockSize) {
            data->blocks.emplace_back(new char[MateInfoByVcf::kBlockSize]);
            data->blockUsed = 0;
        }
        char* name = data->blocks.back().get() + data->blockUsed;
        std::memcpy(name, p, len + 1);
        data->blockUsed += len + 1;
        MateKey key{(uint32_t)ev->pos, mateKeyCode(name, (info.flags & BAM_FREAD1) != 0), name};
        data->records.emplace_back(key, info);
    }
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* coop) {
    static TimerStat* loadTimer = getTimer("MateInfoByVcf::load");
    ScopedTimer loadScope(loadTimer);
    map.clear();
    blocks.clear();
    error = false;
    const size_t n = events.size();
    // Rounds up: 40000 events make 2 chunks and 40001 make 3. No events make one empty chunk.
    const size_t chunks = n == 0 ? 1 : (n - 1) / kChunk + 1;
    std::vector<ScoreInfoTaskData> data(chunks);
    {
        static TimerStat* parseTimer = getTimer("MateInfoByVcf::parse_events");
        ScopedTimer parseScope(parseTimer);
        if (coop && chunks > 1) {
            std::vector<std::future<void>> futures;
            futures.reserve(chunks);
            for (size_t i = 0; i < chunks; ++i) {
                const size_t from = i * kChunk, to = std::min(n, from + kChunk);
                ScoreInfoTaskData* d = &data[i];
                futures.push_back(coop->submit([d, &events, from, to] { parseScoreInfoChunk(d, &events, from, to); }));
            }
            coop->wait_all(futures.begin(), futures.end());
        } else {
            for (size_t i = 0; i < chunks; ++i)
                parseScoreInfoChunk(&data[i], &events, i * kChunk, std::min(n, (i + 1) * kChunk));
        }
    }
    static TimerStat* buildTimer = getTimer("MateInfoByVcf::buildInfoMap");
    ScopedTimer buildScope(buildTimer);
    // Chunks are merged in event order and emplace keeps the first entry of a key, so the map
    // comes out the same with or without the pool. Moving a block's owner leaves its characters in
    // place.
    for (ScoreInfoTaskData& d : data) {
        if (d.error) error = true;
        for (auto& rec : d.records) map.emplace(rec.first, rec.second);
        for (auto& b : d.blocks) blocks.push_back(std::move(b));
    }
    if (error) throw std::runtime_error("Twinmark: score info fie is in incorrect format or corrupted");
}

// The pointer returned refers into the map and holds only until the next load.
const MateInfo* MateInfoByVcf::lookup(const Read* r) const {
    if (map.empty() || !r->name) return nullptr;
    // The asking read is the writer's mate, so its first-of-pair state is the opposite one.
    MateKey key{(uint32_t)r->start, mateKeyCode(r->name, (r->flag & BAM_FREAD1) == 0), r->name};
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}
