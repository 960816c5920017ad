// dataset tests: CnvCnvkit.*
// The CNV calling run on the simulated copy-number set against the planted changes and against
// cnvkit's batch run on the same BAMs and targets, region by region (cnvkit_compare.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "algo/cnv/copy_number_set.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

std::string driver(const std::string& args, int* status) { return testsupport::run(kDriver + " " + args + " 2>&1", status); }

// Our panel of the six normals and the tumour's calls at 8 and 1 threads; cnvkit's batch run with
// the same normals and targets (its results cached across build flavours), and `cnvkit call` of its
// CBS segments. Every planted gain and loss is called with its sign by both, our bounds lie within
// 2 targets of the planted edges and of cnvkit's, the copy-neutral LOH is called 0, and neither
// calls more than 5 targets elsewhere; the table lists the three side by side.
TEST(CnvCnvkit, PlantedRegionsCalledAsCnvkitCallsThem) {
    for (const char* t : {"samtools", "bwa", "dwgsim", "cnvkit", "Rscript"}) ASSERT_TRUE(testsupport::toolPresent(t));
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string set = cnvtest::copyNumberSet(ds);
    testsupport::TempDir w("cnv_cnvkit");
    std::string normals;
    for (int i = 1; i <= 6; ++i) normals += " " + set + "/n" + std::to_string(i) + ".bam";
    // The panel and the calls at 8 threads (cnv.seg) are those the Dosecall tests start from.
    std::string log;
    ASSERT_TRUE(cnvtest::panelAndTumourCalls(set, w.path(), &log)) << log;
    int st = 0;
    log = driver("-t 1 -r " + set + "/ref.fa -i " + set + "/tumour.bam --algo CNV --pon " + w / "pon.h5 " + w / "t1.seg", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(testsupport::readFile(w / "t1.seg"), testsupport::readFile(w / "cnv.seg"));

    // The cache restores files only into a folder that exists; "-d ck/" with its slash is keyed as
    // an output folder, so the key does not depend on this run's temporary folder. The key holds
    // the identity of the cnvkit program file, which a package upgrade replaces.
    const std::string ck = w / "ck";
    std::filesystem::create_directories(ck);
    log = testsupport::runPeer({"{ cnvkit batch " + set + "/tumour.bam --normal" + normals + " --targets " + set +
                                    "/t.bed --fasta " + set + "/ref.fa -p 1 --output-reference " + ck + "/ref.cnn -d " +
                                    ck + "/ && cnvkit call " + ck + "/tumour.cns -o " + ck + "/segments.call.cns; } 2>&1",
                                {ck + "/tumour.call.cns", ck + "/segments.call.cns"},
                                {},
                                {}},
                               &st);
    ASSERT_EQ(st, 0) << log;
    log = testsupport::run(testsupport::python3() + " " + kHere + "/cnvkit_compare.py " + set + "/truth.bed " + set +
                               "/t.bed " + w / "cnv.seg " + ck + "/segments.call.cns " + ck + "/tumour.call.cns --check 2>&1",
                           &st);
    EXPECT_EQ(st, 0) << log;
    std::cout << log;
}

}  // namespace
