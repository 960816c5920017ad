// concurrency tests: ReadRecycleBin.*
#include "readdata/reads/read_recycle_bin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/sanitizers.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

// A record named "r" without bases or cigar.
struct TinyRecord {
    bam1_t* b = bam_init1();
    TinyRecord() {
        b->core.tid = 0;
        b->core.pos = 100;
        b->core.l_qname = 2;
        b->core.mtid = -1;
        b->core.mpos = -1;
        bam_reserve_data(b, 2);
        std::memcpy(b->data, "r", 2);
        b->data_len = 2;
    }
    ~TinyRecord() { bam_destroy1(b); }
};

// Buffers come in power-of-two classes from 256 bytes to 64 KiB and the one given back last is
// taken next; larger ones are made to measure. The bin is on in every build, sanitizers included.
TEST(ReadRecycleBin, BuffersComeBackByClass) {
    struct Case {
        int need, capacity;
    } cases[] = {{1, 256}, {256, 256}, {257, 512}, {40000, 65536}, {65536, 65536}, {65537, 65537}};
    for (const Case& c : cases) {
        int capacity = 0;
        uint8_t* p = ReadRecycleBin::takeBuffer(c.need, &capacity);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.capacity, capacity) << c.need;
        std::memset(p, 7, (size_t)capacity);  // all of it is usable
        ReadRecycleBin::giveBuffer(p, capacity);
        if (c.capacity == c.need && c.need > 65536) continue;  // not kept: it may or may not come back
        int again = 0;
        EXPECT_EQ(p, ReadRecycleBin::takeBuffer(c.capacity / 2 + 1, &again)) << c.need;
        EXPECT_EQ(capacity, again);
        ReadRecycleBin::giveBuffer(p, again);
    }
    ReadRecycleBin::giveBuffer(nullptr, 256);
}

// A buffer that is not of a class (grown by realloc, say) is released, not kept for the class.
TEST(ReadRecycleBin, OddSizedBuffersAreNotKept) {
    int capacity = 0;
    uint8_t* kept = ReadRecycleBin::takeBuffer(300, &capacity);
    ASSERT_EQ(512, capacity);
    ReadRecycleBin::giveBuffer(kept, capacity);
    auto* odd = static_cast<uint8_t*>(std::malloc(600));
    ReadRecycleBin::giveBuffer(odd, 600);
    int again = 0;
    EXPECT_EQ(kept, ReadRecycleBin::takeBuffer(512, &again));
    ReadRecycleBin::giveBuffer(kept, again);
}

// A dropped read's object and record buffer are what the thread's next read gets, also when the
// read was made on another thread.
TEST(ReadRecycleBin, ReadsReuseTheBlocksOfDroppedReads) {
    TinyRecord rec;
    std::unique_ptr<Read> first;
    std::thread([&] { first.reset(new BAMRead(rec.b, nullptr, false, 0)); }).join();
    // Dropped and reused on a thread of its own, whose bin starts empty (a full bin frees instead).
    std::thread([&] {
        const Read* object = first.get();
        const char* buffer = first->name;
        first.reset();
        std::unique_ptr<Read> second(new BAMRead(rec.b, nullptr, false, 1));
        EXPECT_EQ(object, second.get());
        EXPECT_EQ(buffer, second->name);
        EXPECT_STREQ("r", second->name);
        EXPECT_EQ(100u, second->start);
        EXPECT_EQ(1, second->input);
    }).join();
}

// A thread takes back what it was given; its bin is released when it ends (the leak checker of
// the sanitizer build sees it).
TEST(ReadRecycleBin, EachThreadHasItsOwnBin) {
    std::set<void*> other;
    std::thread([&] {
        for (int i = 0; i < 8; ++i) {
            int capacity = 0;
            uint8_t* p = ReadRecycleBin::takeBuffer(1000, &capacity);
            other.insert(p);
        }
        for (void* p : other) ReadRecycleBin::giveBuffer(static_cast<uint8_t*>(p), 1024);
        int capacity = 0;
        uint8_t* p = ReadRecycleBin::takeBuffer(1000, &capacity);
        EXPECT_EQ(1u, other.count(p));
        ReadRecycleBin::giveBuffer(p, capacity);
    }).join();
    // This thread's bin goes on from its own blocks.
    int capacity = 0;
    uint8_t* mine = ReadRecycleBin::takeBuffer(1000, &capacity);
    ReadRecycleBin::giveBuffer(mine, capacity);
    int again = 0;
    EXPECT_EQ(mine, ReadRecycleBin::takeBuffer(1000, &again));
    ReadRecycleBin::giveBuffer(mine, again);
}

#ifdef MORVATEL_ASAN
// Blocks in the bin are poisoned: a read used after the read source dropped it is reported, as it
// would be without recycling.
TEST(ReadRecycleBinDeathTest, UseOfADroppedReadIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TinyRecord rec;
            Read* read = new BAMRead(rec.b, nullptr, false, 0);
            Read* volatile alias = read;
            delete read;
            volatile Locus start = alias->start;
            (void)start;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            TinyRecord rec;
            Read* read = new BAMRead(rec.b, nullptr, false, 0);
            const char* volatile name = read->name;
            delete read;
            volatile char c = name[0];
            (void)c;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            int capacity = 0;
            uint8_t* p = ReadRecycleBin::takeBuffer(300, &capacity);
            ReadRecycleBin::giveBuffer(p, capacity);
            volatile uint8_t* v = p;
            v[capacity - 1] = 1;
        },
        "use-after-poison");
}
#endif

}  // namespace
