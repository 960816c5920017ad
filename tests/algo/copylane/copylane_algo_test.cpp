// CopylaneAlgo's argument handling: the @PG command line, options, formats and run modes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/copylane/copylane_algo.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/reads/read_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::errorOf;

// Builds CopylaneAlgo from argument lists, as the driver would, and checks what the constructor
// makes of them: the recorded command line, writer options, read flag mask, output list and error
// texts. Each case gets a Fixture, which opens the sample BAM, puts a ReadCache over it into the
// context and turns strings into an argc/argv pair. Context fields that a test changes, such as
// mode, cmdline or reads, have to be set before make(), because make() runs the constructor under
// test.
const std::string kBam = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";

struct Fixture {
    std::unique_ptr<BAMHandle> input{openBamInput(kBam.c_str(), nullptr, true)};
    std::unique_ptr<ReadCache> reads;
    AlgoContext ctx;
    Fixture() {
        reads = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()}, nullptr);
        ctx.reads = reads.get();
    }
    ~Fixture() {
        // The cache was built over the raw pointer from input, so it is torn down while that
        // handle is still open.
        reads.reset();
    }
    // Prepends the algo name as argv[0], the slot option parsing skips. The pointers in argv point
    // into the strings of store, so they hold only until the next make() on this fixture or its
    // end.
    std::unique_ptr<CopylaneAlgo> make(std::vector<std::string> args) {
        args.insert(args.begin(), "Copylane");
        store = args;
        argv.clear();
        for (std::string& a : store) argv.push_back(a.data());
        // Keeps the C convention that argv[argc] is null; the count passed below leaves this entry
        // out.
        argv.push_back(nullptr);
        // optind is getopt's process-wide position. Without this reset, a second make() in the
        // same process would start parsing where the previous one stopped.
        optind = 1;
        return std::make_unique<CopylaneAlgo>(&ctx, (int)store.size(), argv.data());
    }
    std::vector<std::string> store;
    std::vector<char*> argv;
};

TEST(CopylaneAlgoTest, CommandLineOfTheProgramRecord) {
    struct Case {
        std::string run;
        std::vector<std::string> segment;
        std::string want;
    } cases[] = {
        {"driver -t 8 -i in.bam", {"out.bam"}, "driver -t 8 -i in.bam --algo Copylane out.bam"},
        {"driver -t 8 --shard chr1:1-1000 -i in.bam", {"out.bam"},
         "driver -t 8 -i in.bam --algo Copylane MORVATEL_SHARDED_BAM_OUTPUT"},
        {"driver --shard  a  --shard b -i x.bam --shard c", {"--bam_compression", "1", "o.bam"},
         "driver -i x.bam  --algo Copylane --bam_compression 1 MORVATEL_SHARDED_BAM_OUTPUT"},
        {"driver -i in.bam", {"--read_flag_mask", "drop=DUP", "o.bam"},
         "driver -i in.bam --algo Copylane --read_flag_mask drop=DUP o.bam"},
    };
    // A --shard option leaves the command line with its value and the blanks after it, and the
    // output name becomes a placeholder, so shards of one run record the same text. In the third
    // case the blank before the last --shard stays, which gives the two blanks before --algo.
    for (const Case& c : cases) {
        Fixture f;
        f.ctx.cmdline = c.run;
        auto a = f.make(c.segment);
        EXPECT_EQ(c.want, a->commandLine()) << c.run;
    }
}

TEST(CopylaneAlgoTest, OptionsApplyInCommandLineOrder) {
    Fixture f;
    auto a = f.make({"--bam_compression", "3", "--cram_write_options", "version=3.0,level=2,version=2.1",
                     "--bam_compression", "1", "--read_flag_mask", "drop=DUP+QCFAIL", "out.bam"});
    // Both option kinds land in one map and a later value replaces an earlier one: bam_compression
    // goes from 3 to 1, version from 3.0 to 2.1, while level=2 stays.
    const std::map<std::string, std::string> want{{"bam_compression", "1"}, {"level", "2"}, {"version", "2.1"}};
    EXPECT_EQ(want, a->writerOptions());
    // DUP is 0x400 and QCFAIL is 0x200, together 0x600.
    EXPECT_EQ(0x600, a->readFlagMask());
    EXPECT_TRUE(a->supportsMode(MODE_TRAVERSAL));
    EXPECT_TRUE(a->supportsMode(MODE_SHARDED));
    EXPECT_FALSE(a->supportsMode(MODE_NON_TRAVERSAL));
    EXPECT_FALSE(a->skipsUnmapped());
}

TEST(CopylaneAlgoTest, FormatsAndArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"out.bam"}, "<no error>"},
        {{"out.CRAM"}, "<no error>"},  // the suffix is compared with case
        {{"--output_format", "BAM", "out.cram"}, "<no error>"},
        {{"out.cram"}, "<no error>"},
        {{"--output_format", "Cram", "out.bam"}, "<no error>"},
        {{"--output_format", "sam", "out.bam"}, "Copylane: Invalid output_format sam"},
        {{}, "Copylane: missing output file"},
        {{"a.bam", "b.bam"}, "Copylane: extra argument after output"},
        {{"--bam_compression"}, "Copylane: unknown option"},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string msg = errorOf([&] { f.make(c.args); });
        // Only the start of the message is compared, so text after the expected words may vary.
        EXPECT_EQ(0u, msg.find(c.error)) << msg;
    }
    Fixture f;
    f.ctx.reads = nullptr;
    // Clearing ctx.reads takes the input away from the algo only; the fixture still owns the
    // cache. Here the whole message must match.
    EXPECT_EQ("Error: Copylane: Missing bam input", errorOf([&] { f.make({"out.bam"}); }));
}

// The format option outranks the suffix, so out.x written as cram gets the CRAM indexes. By
// default CRAM declares both a .crai and a .bai; naming output_index_file puts that one name in
// place of both.
TEST(CopylaneAlgoTest, DeclaredOutputsFollowTheFormat) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    } cases[] = {
        {{"out.bam"}, {"out.bam", "out.bam.bai"}},
        {{"out.cram"}, {"out.cram", "out.cram.crai", "out.cram.bai"}},
        {{"--output_format", "cram", "out.x"}, {"out.x", "out.x.crai", "out.x.bai"}},
        {{"--cram_write_options", "output_index_file=i.bai", "out.cram"}, {"out.cram", "i.bai"}},
        {{"--cram_write_options", "output_index_file=", "out.cram"}, {"out.cram"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto a = f.make(c.args);
        EXPECT_EQ(c.outputs, a->outputs) << c.args.back();
    }
}

TEST(CopylaneAlgoTest, HelpModePrintsUsage) {
    Fixture f;
    f.ctx.mode = MODE_HELP;
    testing::internal::CaptureStderr();
    // With no arguments this would fail for a missing output file in a normal run; in help mode
    // the constructor prints the usage instead. The capture has to start earlier because the
    // printing happens in here.
    auto a = f.make({});
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, text.find("Usage for Copylane:\n  driver -i input.bam [driver_options] \\\n         --algo Copylane "
                            "[algo_options] output.bam\n\nOptions for Copylane:\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("--bam_compression"));
    // The option is accepted, as the format cases show, but the help text leaves it out.
    EXPECT_EQ(std::string::npos, text.find("--output_format"));
    EXPECT_TRUE(a->supportsMode(MODE_HELP));
}

}  // namespace
