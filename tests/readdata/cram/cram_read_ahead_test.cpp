// The read-ahead of a CRAM reader (idle workers uncompress the next slice) against the plain
// reader, step by step: the same records in the same order over whole files of every layout, over
// ranges reached by index seeks (ahead of, inside and behind what was read ahead), and the same
// failure, message and record count on a damaged file. The reader with the read-ahead runs beside
// idle workers of a pool, so the read-ahead is used, not merely allowed.
// concurrency tests: CramReadAhead.*
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kRef = MORVATEL_TEST_DATA "/bam/ref.fa";
const std::string kBam = MORVATEL_TEST_DATA "/bam/sample.bam";

std::string q(const std::string& s) { return "'" + s + "'"; }

void makeCram(const std::string& cram, const std::string& opts) {
    int st = 0;
    std::string msg = run("samtools view -C -T " + q(kRef) + " " + opts + " -o " + q(cram) + " " + q(kBam) +
                              " 2>&1 && samtools index " + q(cram) + " 2>&1",
                          &st);
    ASSERT_EQ(0, st) << msg;
}

// A pool whose workers are all asleep: a reader given it reads ahead at every slice.
struct IdlePool {
    thread_coop pool;
    IdlePool() {
        pool.start_workers(3);
        waitIdle();
    }
    ~IdlePool() { pool.shutdown(); }
    void waitIdle() {
        for (int i = 0; i < 2000 && pool.sleeping_count() < 3; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// One reader over a CRAM with its index and a reference provider; with a pool, reading ahead.
struct Reader {
    FAHandle fa{kRef.c_str()};
    cram_fd* fd = nullptr;
    cram_index_node* index = nullptr;
    int nIndex = 0;
    bam1_t* rec = nullptr;
    int sawAhead = 0;  // records read while a read-ahead was pending

    Reader(const std::string& cram, thread_coop* pool) {
        fd = cramio_open(cram.c_str(), "rb");
        EXPECT_NE(nullptr, fd);
        if (!fd) return;
        cramio_set_ref_provider(fd, CramRef::acquire(&fa));
        EXPECT_EQ(0, cramio_index_load(&index, &nIndex, cram.c_str()));
        cramio_set_index(fd, index, nIndex);
        cramio_set_read_pool(fd, pool);
    }
    ~Reader() {
        if (fd) cramio_close(fd);
        cramio_index_free(index, nIndex);
        bam_destroy1(rec);
        CramRef::remove(&fa);
    }
    // The records up to the end of the file or range, each as its core fields and data bytes;
    // the status of the read that ended them is the last element.
    std::vector<std::string> readAll() {
        std::vector<std::string> out;
        int r;
        while ((r = cramio_read_record(fd, &rec)) >= 0) {
            std::string one((const char*)&rec->core, sizeof rec->core);
            one.append((const char*)rec->data, (size_t)rec->data_len);
            out.push_back(std::move(one));
            if (fd->ahead_pending) sawAhead++;
        }
        out.push_back("end " + std::to_string(r) + " flags " + std::to_string(cramio_get_flags(fd)));
        return out;
    }
    // As the CRAM input seeks: the range from 0-based start to the end of the contig, through the index.
    int seek(int tid, int64_t start) {
        cramio_set_range(fd, tid, start, INT32_MAX);
        cram_index_node* node = cramio_index_query(index, nIndex, tid, start);
        return node ? cramio_seek_to_entry(fd, node, 1) : -1;
    }
};

TEST(CramReadAhead, WholeFilesReadAsWithoutIt) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramahead");
    IdlePool idle;
    // One slice per container, several per container, gzip only, rANS with bzip2 and lzma
    // (blocks a worker leaves to the reader), version 2.1.
    for (const char* opts : {"--output-fmt-option seqs_per_slice=100",
                             "--output-fmt-option seqs_per_slice=100 --output-fmt-option slices_per_container=3",
                             "--output-fmt-option seqs_per_slice=150 --output-fmt-option use_rans=0",
                             "--output-fmt-option seqs_per_slice=100 --output-fmt-option use_bzip2=1 "
                             "--output-fmt-option use_lzma=1",
                             "--output-fmt-option version=2.1 --output-fmt-option seqs_per_slice=200"}) {
        SCOPED_TRACE(opts);
        const std::string cram = dir / "f.cram";
        makeCram(cram, opts);
        Reader plain(cram, nullptr), ahead(cram, &idle.pool);
        std::vector<std::string> want = plain.readAll();
        ASSERT_GT(want.size(), 2000u);
        EXPECT_EQ(want, ahead.readAll());
        EXPECT_GT(ahead.sawAhead, 1000);
        EXPECT_EQ(0, plain.sawAhead);
        idle.waitIdle();
    }
}

// Ranges as the walkers ask for them: a contig from its start, a contig from inside, the same
// contig again from behind where the reader stands, the next contig (whose first container was
// not read ahead), a position inside the slice in hand, and the reads without coordinate.
TEST(CramReadAhead, RangesReadAsWithoutIt) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramahead");
    IdlePool idle;
    for (const char* opts : {"--output-fmt-option seqs_per_slice=100",
                             "--output-fmt-option seqs_per_slice=100 --output-fmt-option slices_per_container=3"}) {
        SCOPED_TRACE(opts);
        const std::string cram = dir / "r.cram";
        makeCram(cram, opts);
        Reader plain(cram, nullptr), ahead(cram, &idle.pool);
        struct Range {
            int tid;
            int64_t start;
        };
        const Range ranges[] = {{0, 0},     {0, 30000}, {0, 12000}, {1, 0},    {1, 39000},
                                {0, 59000}, {2, 0},     {1, 20000}, {1, 20050}, {0, 1000}};
        for (const Range& r : ranges) {
            SCOPED_TRACE(std::to_string(r.tid) + ":" + std::to_string(r.start));
            ASSERT_EQ(plain.seek(r.tid, r.start), ahead.seek(r.tid, r.start));
            EXPECT_EQ(plain.readAll(), ahead.readAll());
            EXPECT_EQ(cramio_tell(plain.fd), cramio_tell(ahead.fd));
            idle.waitIdle();
        }
        cramio_set_range(plain.fd, -1, -1, INT32_MAX);
        cramio_set_range(ahead.fd, -1, -1, INT32_MAX);
        EXPECT_EQ(plain.readAll(), ahead.readAll());
        EXPECT_GT(ahead.sawAhead, 500);
    }
}

// A damaged byte past the first containers: the reader with the read-ahead meets it quietly
// ahead of time, yet fails where the plain reader fails, after the same records, with the same
// messages (a damaged block's checksum message printed once, not twice).
TEST(CramReadAhead, DamageFailsWhereThePlainReaderFails) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramahead");
    IdlePool idle;
    const std::string cram = dir / "d.cram";
    makeCram(cram, "--output-fmt-option seqs_per_slice=100");
    std::string bytes = testsupport::readFile(cram);
    // Somewhere in the middle of the file: inside some container's blocks, past the header.
    for (size_t at : {bytes.size() / 2, bytes.size() / 3 + 17}) {
        SCOPED_TRACE(at);
        std::string damaged = bytes;
        damaged[at] ^= 0x5a;
        const std::string file = dir / "damaged.cram";
        testsupport::writeFile(file, damaged);
        run("cp " + q(cram + ".crai") + " " + q(file + ".crai"));
        std::vector<std::string> want, got;
        std::string wantText, gotText;
        {
            Reader plain(file, nullptr);
            testing::internal::CaptureStderr();
            want = plain.readAll();
            wantText = testing::internal::GetCapturedStderr();
        }
        {
            Reader ahead(file, &idle.pool);
            testing::internal::CaptureStderr();
            got = ahead.readAll();
            gotText = testing::internal::GetCapturedStderr();
        }
        EXPECT_NE(std::string::npos, want.back().find("end -1 flags ")) << want.back();
        EXPECT_NE("end -1 flags 0", want.back());
        EXPECT_EQ(want, got);
        EXPECT_EQ(wantText, gotText);
        idle.waitIdle();
    }
}

}  // namespace
