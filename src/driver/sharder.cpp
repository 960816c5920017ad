/*
 * Cuts the work list into numbered shards, gives them to the walkers and holds their results until
 * the merge thread may take them in item order. A walker calls next, which serves its queue,
 * refills it through fillGroup and nextShard, or steals, and then returns the results through
 * handOver. That moves the merge point over finished shards, takeBatch releases what lies behind
 * it, and merged gives the memory back. One mutex guards the queues, the cutting cursor and the
 * merge state; walkers sleep on walkerCond and the merge thread on mergerCond.
 */
#include "driver/sharder.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "driver/driver_options.h"

namespace {

double wallSeconds() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return tv.tv_sec + tv.tv_usec / 1e6;
}

int peakRssMiB() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux reports ru_maxrss in KiB: 2097152 becomes 2048 MiB.
    return (int)((ru.ru_maxrss * 1024L) >> 20);
}

bool isUnmapped(const Shard& s) { return s.contig && std::strcmp(s.contig, NO_COOR) == 0; }

bool sameContig(const char* a, const char* b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

std::mutex progressMutex;

}  // namespace

void writeProgressLine(const char* line, size_t length) {
    // When descriptor 0 is not a terminal, the line is written there as well as to standard error.
    // The test is made once per process.
    static const bool stdinWatched = !isatty(0);
    std::lock_guard<std::mutex> lock(progressMutex);
    if (stdinWatched) {
        ssize_t r = ::write(0, line, length);
        (void)r;
    }
    ssize_t r = ::write(2, line, length);
    (void)r;
}

// ---------------------------------------------------------------------------------------------

ShardScheduler::ShardScheduler(int threads_, int groupRefLen_, int groupChrNum_, int inter, int intra)
    : queues(std::max(threads_, 1)),
      threads(std::max(threads_, 1)),
      groupRefLen(std::max(groupRefLen_, 1)),
      groupChrNum(groupChrNum_),
      interPolicy(inter),
      intraPolicy(intra) {}

ShardScheduler::~ShardScheduler() = default;

bool ShardScheduler::next(CutShard& out, int walker) {
    std::lock_guard<std::mutex> lock(mutex);
    return nextLocked(out, walker);
}

bool ShardScheduler::nextLocked(CutShard& out, int walker) {
    std::deque<CutShard>* q = nullptr;
    if (walker >= 0) {
        q = &queues[walker % threads];
    } else {
        // Without a walker number, the queue whose front shard has the lowest number is served, so
        // the earliest queued work goes out first.
        for (auto& cand : queues) {
            if (cand.empty()) continue;
            if (!q || cand.front().shard.shardNumber < q->front().shard.shardNumber) q = &cand;
        }
        if (!q) q = &queues[0];
    }
    if (q->empty()) fillGroup(*q);
    if (!q->empty()) {
        out = q->front();
        q->pop_front();
        return true;
    }

    // The work list is cut: steal from another walker's group.
    std::deque<CutShard>* victim = nullptr;
    // The strict comparisons in the first two policies leave a tie with the lower-numbered queue.
    switch (interPolicy) {
    case 0:  // least
        for (auto& cand : queues)
            if (!cand.empty() && (!victim || cand.size() < victim->size())) victim = &cand;
        break;
    case 1:  // most
        for (auto& cand : queues)
            if (!cand.empty() && (!victim || cand.size() > victim->size())) victim = &cand;
        break;
    default: {  // random
        std::vector<std::deque<CutShard>*> nonEmpty;
        for (auto& cand : queues)
            if (!cand.empty()) nonEmpty.push_back(&cand);
        // nrand48 returns a non-negative value, so the remainder is a valid index; it also updates
        // randState, which the held mutex protects.
        if (!nonEmpty.empty()) victim = nonEmpty[nrand48(randState) % nonEmpty.size()];
        break;
    }
    }
    if (!victim) return false;
    switch (intraPolicy) {
    case 0:
        out = victim->front();
        victim->pop_front();
        break;
    case 1:
        out = victim->back();
        victim->pop_back();
        break;
    default: {
        size_t k = nrand48(randState) % victim->size();
        out = (*victim)[k];
        victim->erase(victim->begin() + (long)k);
        break;
    }
    }
    return true;
}

// Adds shards until the group spans groupRefLen bases, goes past groupChrNum contigs or takes an
// unmapped shard. The limits are tested after the shard is queued, so the one that crosses a limit
// stays in. With 1000000-base shards and groupRefLen 2500000, a long contig gives three shards;
// with groupRefLen 1, the first non-empty shard ends the group.
bool ShardScheduler::fillGroup(std::deque<CutShard>& queue) {
    queue.clear();
    const char* contig = nullptr;
    int contigs = 0;
    int64_t earlierSpans = 0;
    int64_t firstStart = 0;
    CutShard cut;
    while (nextShard(cut)) {
        queue.push_back(cut);
        const Shard& s = cut.shard;
        if (!sameContig(contig, s.contig)) {
            // The new shard is already queued, so the previous contig's last shard is second from
            // the end. Spans run from a contig's first start to its last end, so gaps between
            // intervals count too.
            if (contigs > 0) earlierSpans += std::max<int64_t>(0, (int64_t)queue[queue.size() - 2].shard.end - firstStart);
            contig = s.contig;
            firstStart = s.start;
            ++contigs;
        }
        const int64_t span = std::max<int64_t>(0, (int64_t)s.end - firstStart);
        if (earlierSpans + span >= groupRefLen || contigs > groupChrNum || isUnmapped(s)) break;
    }
    return !queue.empty();
}

// ---------------------------------------------------------------------------------------------

Sharder::Sharder(const std::vector<Shard>& items_, const DriverOptions& opts)
    : ShardScheduler(opts.threads, opts.groupRefLen, opts.groupChrNum, opts.interPolicy, opts.intraPolicy),
      items(items_),
      shardSize(opts.shardSize ? opts.shardSize : 1),
      capacity((uint32_t)opts.schedulerCapacity),
      memCapacity(opts.schedulerMemoryCapacity),
      active(threads),
      startTime(wallSeconds()) {
    // 80% marks; a huge capacity must not overflow the int mark.
    capacityLow = (int)std::min<double>(capacity * 0.8, INT_MAX);
    memCapacityLow = (int64_t)(memCapacity * 0.8);
    const int n = (int)items.size();
    // Holds, per item, its first shard number and the number after its last; -1 means the item is
    // not fully cut yet.
    ranges.assign(n, {0, -1});
    for (const Shard& s : items)
        if (s.start < s.end) totalBases += s.end - s.start;
    if (n == 0) {
        // With no items, nextShard returns false and takeBatch returns an empty batch at once.
        cursor = -1;
        mergeItem = -1;
        rangeItem = -1;
        return;
    }
    // Counts back over the unmapped items at the end of the list; if the whole list is unmapped,
    // the order stays as it is.
    int firstUnmapped = n;
    while (firstUnmapped > 0 && isUnmapped(items[firstUnmapped - 1])) --firstUnmapped;
    mergeItem = 0;
    mergeNext = 0;
    if (firstUnmapped < n && firstUnmapped > 0) {
        // Unmapped reads take long and cannot be split: hand them out first, merge them last.
        cursor = firstUnmapped;
        // With mapped items 0 to 2 and unmapped item 3, cutting starts at 3, then wraps to 0 and
        // stops before 3.
        wrapTo = firstUnmapped;
        // Item 0 has no first number until the wrap, so no shard can match the merge point, and
        // handOver holds no walker back meanwhile.
        mergeNext = -1;
    } else {
        cursor = 0;
        wrapTo = 0;
    }
    cursorLimit = n;
    rangeItem = cursor;
    ranges[cursor].first = 0;
    nextStart = items[cursor].start;
    shardCounter = 0;
}

Sharder::~Sharder() = default;

bool Sharder::next(CutShard& out, int walker) {
    std::lock_guard<std::mutex> lock(mutex);
    // active leaves out walkers waiting in handOver. When fewer than two remain, this one takes
    // the earliest queued shard from any queue, since the merge may be waiting for a shard in a
    // sleeping walker's queue.
    return nextLocked(out, active < 2 ? -1 : walker);
}

// An item from 0 to 2500000 with shard size 1000000 gives 0-1000000, 1000000-2000000 and
// 2000000-2500000. Numbers run on across items in cutting order. Called with the mutex held.
bool Sharder::nextShard(CutShard& out) {
    if (cursor < 0) return false;
    const Shard& item = items[cursor];
    out.shard = item;
    out.item = cursor;
    out.shard.start = nextStart;
    // A shard ends at the next multiple of the shard size from the item start; near the top of
    // the coordinate range the unsigned sum would wrap, so it is clipped to the item end.
    const uint32_t room = nextStart < item.end ? item.end - nextStart : 0;
    // An exact fit counts as last, so no empty piece follows it. An empty item still gives one
    // shard, which the merge point needs in order to step past that item.
    const bool last = room <= shardSize;
    nextStart += shardSize;
    out.shard.end = nextStart;
    out.shard.shardNumber = shardCounter++;
    if (!last) return true;

    out.shard.end = item.end;
    ++cursor;
    if (cursor < cursorLimit) {
        nextStart = items[cursor].start;
        if (cursor != rangeItem) {
            // The range is closed in the same call that cuts the item's last shard, so its end is
            // known before that shard can be finished.
            ranges[rangeItem].second = shardCounter;
            ranges[cursor].first = shardCounter;
            rangeItem = cursor;
        }
        return true;
    }
    // The unmapped items are cut; go on with the mapped ones before them. If they used number 0
    // alone, item 0 starts at number 1 and the merge point is set to 1.
    if (wrapTo > 0) {
        cursorLimit = wrapTo;
        wrapTo = 0;
        cursor = 0;
        nextStart = items[0].start;
        if (rangeItem != 0) {
            ranges[rangeItem].second = shardCounter;
            ranges[0].first = shardCounter;
            rangeItem = 0;
        }
        mergeItem = 0;
        mergeNext = ranges[0].first;
        return true;
    }
    // A negative cursor marks the list as fully cut, which is half of takeBatch's end condition.
    cursor = -1;
    ranges[rangeItem].second = shardCounter;
    mergerCond.notify_one();
    return true;
}

// ---------------------------------------------------------------------------------------------

void Sharder::advanceMergePoint() {
    ++mergeNext;
    // For an item with shards 0 to 2 the range ends at 3, so passing shard 2 moves on to the next
    // item. An end of -1 cannot match, because mergeNext is at least 1 here.
    if (mergeNext == ranges[mergeItem].second) {
        ++mergeItem;
        if (mergeItem >= (int)items.size()) {
            // A negative item means the merge point has passed the whole list and whatever is
            // still held may be merged.
            mergeItem = -1;
        } else {
            mergeNext = ranges[mergeItem].first;
        }
    }
}

void Sharder::insertFinished(const CutShard& cut, Results results, int64_t bytes) {
    heldBytes += bytes;
    // Ordering by item before number puts unmapped shards, cut first with low numbers, behind the
    // mapped ones.
    const std::pair<int, int> key(cut.item, cut.shard.shardNumber);
    auto [it, inserted] = finished.emplace(key, Finished{cut.shard, cut.item, std::move(results)});
    if (!inserted) return;  // a shard is handed over once; a repeat would be a walker bug
    if (cut.item != mergeItem || cut.shard.shardNumber != mergeNext) return;
    // The shard sits exactly at the merge point: move over it and every consecutive finished
    // shard behind it, then let the merge thread take them.
    advanceMergePoint();
    // With the merge point at 4 and shards 5, 6 and 8 of the item waiting, the arrival of 4 moves
    // it to 7; the gap stops it there.
    for (++it; it != finished.end() && mergeItem >= 0; ++it) {
        const int item = it->first.first, number = it->first.second;
        if (item > mergeItem) break;
        if (item == mergeItem) {
            if (number > mergeNext) break;
            if (number == mergeNext) advanceMergePoint();
        }
    }
    mergerCond.notify_one();
}

void Sharder::progressLocked(const Shard& s) {
    if (s.start >= s.end) return;
    const int64_t len = s.end - s.start;
    // Without a total there is no percentage, and the division below would be by zero.
    if (totalBases == 0) {
        doneBases += len;
        return;
    }
    const int oldPct = (int)(doneBases * 100 / totalBases);
    doneBases += len;
    const int pct = (int)(doneBases * 100 / totalBases);
    // Prints when a multiple of 5% is crossed: 4% to 6% gives a line, 6% to 9% does not.
    if (oldPct / 5 >= pct / 5) return;
    const double elapsed = wallSeconds() - startTime;
    // Assumes a steady pace: 30 s at 20% leaves 120 s.
    const double remaining = pct > 0 ? elapsed / pct * (100 - pct) : 0;
    char line[1024];
    int n = std::snprintf(line, sizeof line,
                          "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, "
                          "sys %.1fs, output queue size %d\n",
                          pct, s.contig, (int)(s.start + 1), elapsed, remaining, peakRssMiB(), userMicros / 1e6,
                          sysMicros / 1e6, (int)finished.size());
    if (n < 0) return;
    // snprintf returns the full length even when it cuts the text, so the count is capped at 1023
    // to stay inside the buffer.
    writeProgressLine(line, std::min<size_t>((size_t)n, sizeof line - 1));
}

void Sharder::handOver(const CutShard& cut, Results results, const ShardStats& stats, int progress) {
    // Must be the same sum that the merge thread later passes to merged, or heldBytes drifts. It
    // is taken before locking to keep the locked section short.
    int64_t bytes = 0;
    for (const auto& r : results)
        if (r) bytes += r->size();
    std::unique_lock<std::mutex> lock(mutex);
    --active;
    userMicros += stats.userMicros;
    sysMicros += stats.sysMicros;
    if (progress != 0) progressLocked(cut.shard);
    const int number = cut.shard.shardNumber;
    insertFinished(cut, std::move(results), bytes);

    // Hold-back: a walker far ahead of the merge point waits, unless it is the last one still
    // working (someone must keep producing the shard the merge waits for).
    if (active > 0 && mergeNext >= 0 && mergeNext < number) {
        // Sleeps while either limit is exceeded. It also leaves when no other walker is active or
        // the merge point has reached this shard's number, and wakes through merged.
        while (finished.size() > capacity || heldBytes > memCapacity) {
            walkerCond.wait(lock);
            if (active == 0) break;
            if (mergeNext >= number || mergeNext < 0) break;
        }
    }
    ++active;
}

bool Sharder::mayMerge(const std::pair<int, int>& key) const {
    return mergeItem < 0 || key.first < mergeItem || (key.first == mergeItem && key.second < mergeNext);
}

// Blocks until something can be merged. An empty batch means that all shards are cut and passed,
// and it ends the merge thread's loop. The results leave the map here, so accumulate runs without
// the mutex, but their bytes stay counted until merged is called.
std::vector<Sharder::Finished> Sharder::takeBatch() {
    std::vector<Finished> batch;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!finished.empty() && mayMerge(finished.begin()->first)) {
            batch.push_back(std::move(finished.begin()->second));
            finished.erase(finished.begin());
        }
        if (!batch.empty()) return batch;
        if (cursor < 0 && mergeItem < 0) return batch;
        mergerCond.wait(lock);
    }
}

void Sharder::merged(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    heldBytes -= bytes;
    // Waking at the 80% marks rather than at the limits keeps walkers from stopping again after
    // one more shard: a capacity of 1000000 wakes them at 800000 or fewer, if the bytes are low
    // enough too.
    if ((int64_t)finished.size() <= capacityLow && heldBytes <= memCapacityLow) walkerCond.notify_all();
}

size_t Sharder::finishedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished.size();
}

int64_t Sharder::heldByteCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return heldBytes;
}

int Sharder::activeCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return active;
}

// The item is -1 once the last shard is passed; the number is -1 while leading unmapped items are
// still being cut.
std::pair<int, int> Sharder::mergePoint() {
    std::lock_guard<std::mutex> lock(mutex);
    return {mergeItem, mergeNext};
}
