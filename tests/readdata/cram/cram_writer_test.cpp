// The CRAM writers without the driver: a part's bytes do not depend on how many encode slots the
// pool gives it; parts joined by ParallelCramWriter read back as the input; an encode that fails
// anywhere ends with "CramWriter: Failed to encode container" instead of a container missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "base/temp_files.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/header_test_util.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_writer.h"
#include "readdata/cram/sam_text.h"
#include "readdata/reference/fa_handle.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kBamDir = MORVATEL_TEST_DATA "/bam";
const std::string kRef = kBamDir + "/ref.fa";
const std::string kBam = kBamDir + "/sample.bam";

std::string q(const std::string& s) { return "'" + s + "'"; }

struct Input {
    std::unique_ptr<BAMImpl> handle;
    std::vector<bam1_t*> recs;
    ~Input() {
        for (bam1_t* b : recs) bam_destroy1(b);
    }
};

void readBam(const std::string& path, Input& out) {
    out.handle = std::make_unique<BAMImpl>(path.c_str());
    out.handle->open("r");
    out.handle->readHeader();
    bam1_t* rec = nullptr;
    while (out.handle->bam_read1(rec) > 0) out.recs.push_back(bam_dup_record(rec));
    if (rec) bam_destroy1(rec);
}

struct Reference {
    FAHandle fa{kRef.c_str()};
    ~Reference() { CramRef::remove(&fa); }
};

std::unique_ptr<CramWriter> partWriter(FAHandle* ref, const std::map<std::string, std::string>& options) {
    FAHandle* r = ref;
    std::unique_ptr<Copylane> w = createCopylane("out.cram", r, options, "cram");
    return std::unique_ptr<CramWriter>(static_cast<CramWriter*>(w.release()));
}

// Writes recs into a new part; returns the part's file and data.
std::unique_ptr<ParallelCopylane::Result> writePart(const std::string& dir, bam1_header_t* header,
                                                    const std::vector<bam1_t*>& recs, FAHandle* ref,
                                                    thread_coop* pool, int* slots = nullptr) {
    auto w = partWriter(ref, {{"reads_per_slice", "100"}, {"slices_per_container", "2"}});
    const std::string file = createUniqueFile(dir + "/part_");
    w->initBam(file.c_str(), header, 0, 1);
    w->setCoop(pool);
    if (slots) *slots = w->slots();
    for (bam1_t* b : recs) EXPECT_GE(w->writeBam(b), 0);
    w->doneBam();
    auto r = std::make_unique<ParallelCopylane::Result>();
    r->file = file;
    r->data = w->takeData();
    return r;
}

TEST(CramWriter, PartsDoNotDependOnPoolSizeAndJoinIntoTheInput) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramwriter");
    Input in;
    readBam(kBam, in);
    Reference ref;
    // chrA's reads in one part, the rest in a second, and an empty part between them.
    std::vector<bam1_t*> first, second;
    for (bam1_t* b : in.recs) (b->core.tid == 0 ? first : second).push_back(b);

    // Once the codec has learnt its choices, every container starts from them, whichever slot
    // encodes it: a pool of three gives the bytes of a pool of one (one slot, one container at a time).
    thread_coop pool, single;
    pool.start_workers(3);
    single.start_workers(1);
    int slots = 0;
    auto pooled = writePart(dir.path(), in.handle->getHeader(), first, &ref.fa, &pool, &slots);
    EXPECT_EQ(3, slots);
    auto plain = writePart(dir.path(), in.handle->getHeader(), first, &ref.fa, &single, &slots);
    EXPECT_EQ(1, slots);
    pool.shutdown();
    single.shutdown();
    EXPECT_TRUE(testsupport::readFile(pooled->file) == testsupport::readFile(plain->file));
    EXPECT_GT(testsupport::readFile(plain->file).size(), 10000u);
    auto* pd = dynamic_cast<CramData*>(pooled->data.get());
    auto* ld = dynamic_cast<CramData*>(plain->data.get());
    ASSERT_TRUE(pd && ld);
    EXPECT_GT(pd->containers.size(), 3u);
    ASSERT_EQ(ld->entries.size(), pd->entries.size());
    for (size_t i = 0; i < pd->entries.size(); i++) {
        EXPECT_EQ(ld->entries[i].offset, pd->entries[i].offset);
        EXPECT_EQ(ld->entries[i].start, pd->entries[i].start);
        EXPECT_EQ(ld->entries[i].len, pd->entries[i].len);
    }
    std::filesystem::remove(plain->file);

    auto empty = writePart(dir.path(), in.handle->getHeader(), {}, &ref.fa, nullptr);
    EXPECT_TRUE(dynamic_cast<CramData*>(empty->data.get())->containers.empty());
    auto rest = writePart(dir.path(), in.handle->getHeader(), second, &ref.fa, nullptr);

    const std::string out = dir / "joined.cram";
    {
        FAHandle* r = &ref.fa;
        std::unique_ptr<ParallelCopylane> join = createParallelCopylane(out, r, {}, "cram");
        join->initBam(in.handle->getHeader());
        join->mergeBam(std::move(pooled));
        join->mergeBam(std::move(empty));
        join->mergeBam(nullptr);
        join->mergeBam(std::move(rest));
        join->doneBam();
    }
    // Only the output and its indexes are left: every part was removed by the join.
    std::vector<std::string> left;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) left.push_back(f.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"joined.cram", "joined.cram.bai", "joined.cram.crai"}), left);
    int st = 1;
    run("samtools quickcheck " + q(out), &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(cramtest::normaliseSam(run("samtools view " + q(kBam)), true),
              cramtest::normaliseSam(run("samtools view -T " + q(kRef) + " " + q(out)), true));
    std::string copy = dir / "copy.cram";
    std::filesystem::copy_file(out, copy);
    ASSERT_EQ("", run("samtools index " + q(copy) + " 2>&1"));
    EXPECT_TRUE(testsupport::sameOutput("zcat " + q(copy + ".crai"), "zcat " + q(out + ".crai")));
}

TEST(CramWriter, EncodeFailuresEndTheWrite) {
    testsupport::TempDir dir("cramwriterfail");
    Input in;
    readBam(kBam, in);
    Reference ref;
    // A contig the reference lacks: its containers cannot be encoded.
    std::string text = in.handle->getHeader()->text;
    text += "@SQ\tSN:chrZ\tLN:100000\n";
    std::unique_ptr<bam1_header_t, void (*)(bam1_header_t*)> header(headertest::makeHeader(text), [](bam1_header_t* h) {
        bam_free_header(h);
        free(h);
    });
    const int z = header->n_targets - 1;
    std::vector<bam1_t*> onZ;
    for (size_t i = 0; i < 20; i++) {
        bam1_t* b = bam_dup_record(in.recs[i]);
        b->core.tid = z;
        b->core.mtid = z;
        onZ.push_back(b);
    }
    const std::string expect = "Error: CramWriter: Failed to encode container";
    for (int pooled = 0; pooled < 2; pooled++) {
        SCOPED_TRACE(pooled ? "pool" : "calling thread");
        thread_coop pool;
        if (pooled) pool.start_workers(2);
        // The flush at the change of reference (chrZ, then chrA).
        {
            auto w = partWriter(&ref.fa, {});
            const std::string file = createUniqueFile(dir / "part_");
            w->initBam(file.c_str(), header.get(), 0, 1);
            w->setCoop(pooled ? &pool : nullptr);
            for (bam1_t* b : onZ) EXPECT_GE(w->writeBam(b), 0);
            EXPECT_EQ(expect, testsupport::errorOf([&] { w->writeBam(in.recs[0]); }));
        }
        // The flush that finishes the part (chrA, then chrZ).
        {
            auto w = partWriter(&ref.fa, {{"reads_per_slice", "10"}});
            const std::string file = createUniqueFile(dir / "part_");
            w->initBam(file.c_str(), header.get(), 0, 1);
            w->setCoop(pooled ? &pool : nullptr);
            for (size_t i = 0; i < 200; i++) EXPECT_GE(w->writeBam(in.recs[i]), 0);
            for (size_t i = 0; i < 5; i++) EXPECT_GE(w->writeBam(onZ[i]), 0);
            EXPECT_EQ(expect, testsupport::errorOf([&] { w->doneBam(); }));
        }
        if (pooled) pool.shutdown();
    }
    for (bam1_t* b : onZ) bam_destroy1(b);
}

}  // namespace
