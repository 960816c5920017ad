/*
 * Checks the driver from the outside: it starts the program with a chosen command line and
 * compares exit status, standard output and standard error with texts written out here. Runs go
 * through runDriver, which executes the real binary, or, for rows of the status table not marked
 * otherwise, through runDriverInProcess, which forks this test program. Tests that leave files use
 * a fixture with a fresh directory, passed to the driver as its working directory so that relative
 * output names land there. Some tests call the driver's own functions directly, to pin down how
 * words split into algo segments, how the command line is joined and how the run directory is
 * made.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/help.h"
#include "driver/driver_in_process.h"
#include "driver/driver_process.h"
#include "morvatel_version.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own empty directory under /tmp, so tests can use the same file names and run
// side by side without meeting each other's output.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/driver_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The error_code overloads keep a failed clean-up from throwing out of TearDown and hiding
        // the test's own result.
        std::error_code ec;
        // Deleting entries needs write and search permission on the directory, so the owner's
        // rights are added back first, in case a test took them away. This covers the top
        // directory only, not what lies below it.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // The result is absolute, so it names the same file in the test and in a child that has
    // changed its working directory.
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// --- exit statuses ----------------------------------------------------------------------------

struct StatusCase {
    std::vector<std::string> args;
    int status;
    // The text may stand anywhere in standard error, which also carries other lines such as the
    // echoed command line.
    const char* errHas;  // text that standard error must contain ("" for any)
    // Through the real program; the other cases run the driver's entry point in a forked test
    // program (runDriverInProcess), without a sanitizer build's start-up cost per case.
    bool program = false;
};

TEST_F(ScratchDir, ExitStatusTable) {
    // Absolute names shared by all rows. The rows run one after another in one directory, so a
    // file written by one row is still there for the next.
    const std::string trace = path("trace.txt");
    const std::string stats = path("stats.txt");
    // Several rows depend on order within the command line. For example, "--version
    // --no-such-option" ends with 0 because the version request is served before the bad word
    // matters, while "_ShardTrace -t 4" fails because the words behind --algo are read as the
    // algo's own options.
    const StatusCase cases[] = {
        // requests that end the run at once
        {{}, 0, "Usage: ", true},
        {{"--help"}, 0, "Usage: "},
        {{"-h"}, 0, "Usage: "},
        {{"--help", "algo"}, 0, "Available algos:"},
        {{"--help", "algo", "NoSuchAlgo"}, 0, "Unknown algo NoSuchAlgo\n"},
        {{"--help", "--algo", "NoSuchAlgo"}, 0, "Unknown algo NoSuchAlgo\n"},
        {{"--help", "--algo"}, 0, "Missing algo name\n"},
        {{"--help", "no_such_topic"}, 1, "Unknown --help no_such_topic\n\nFor algo or other help information, type\n"},
        {{"--version", "--no-such-option"}, 0, ""},
        {{"--query_error_format"}, 0, ""},
        // argument errors
        {{"--no-such-option", "--algo", "_ShardTrace", trace}, 1, "Unknown option\nUsage: ", true},
        {{"--in", "x", "--algo", "_ShardTrace", trace}, 1, "Unknown option\n"},  // ambiguous prefix
        {{"-t"}, 1, "Unknown option\n"},                                          // missing argument
        {{"-t", "0", "--algo", "_ShardTrace", trace}, 1, "Invalid thread count 0\n"},
        {{"-t", "many", "--algo", "_ShardTrace", trace}, 1, "Invalid thread count many\n"},
        {{"--inter_traverse_group_steal_policy", "sideways", "--algo", "_ShardTrace", trace}, 1,
         "Invalid --inter_traverse_group_steal_policy sideways, least/most/random expected\n"},
        {{"--intra_traverse_group_steal_policy", "most", "--algo", "_ShardTrace", trace}, 1,
         "Invalid --intra_traverse_group_steal_policy most, first/last/random expected\n"},
        {{"--scheduler_memory_capacity", "8x", "--algo", "_ShardTrace", trace}, 1,
         "Invalid scheduler_memory_capacity 8x\n"},
        {{"--traverse_param", "0/1000", "--algo", "_ShardTrace", trace}, 1, "Invalid --traverse_param 0/1000\n"},
        {{"stray", "--algo", "_ShardTrace", trace}, 1, "driver: extra argument \"stray\"\n"},
        {{"-i", "-", "--algo", "_ShardTrace", trace}, 1, "driver: Don't support \"-\" as input file name\n"},
        {{"--shard", "chr1:1-100", "--algo", "_ShardTrace", trace}, 1, "Non-sharded mode with --shard options\n"},
        {{"-t", "2"}, 1, "Please specify at least one algo.\nUsage: "},
        {{"--algo"}, 1, "Missing algo name\n"},
        {{"--algo", "NoSuchAlgo"}, 1, "Unknown algo NoSuchAlgo\n"},
        {{"--algo", "_ShardTrace"}, 1, "_ShardTrace: one trace file expected\n"},
        // everything after --algo belongs to the algo, also words that look like driver options
        {{"--algo", "_ShardTrace", "-t", "4", trace}, 1, "_ShardTrace: unknown option\n", true},
        {{"--algo", "_ShardTrace", trace, "--algo", "NoSuchAlgo"}, 1, "Unknown algo NoSuchAlgo\n"},
        // runs
        {{"--algo", "_ShardTrace", trace}, 0, "algo: _ShardTrace\n", true},
        {{"-t", "3", "--scheduler_memory_capacity", "8GB", "--intra_traverse_group_steal_policy", "FIRST",
          "--algo", "_ShardTrace", trace, "--algo", "_ShardTrace", path("trace2.txt")},
         0, "algo: _ShardTrace _ShardTrace\n"},
        // failures inside pool tasks end the process at once
        {{"--passthru", "--algo", "_ReadStat", stats}, 255, "Algo _ReadStat does not support non-traversal mode\n",
         true},
        {{"-t", "3", "--algo", "_ReadStat", stats}, 255, "Algo _ReadStat does not support non-traversal mode\n"},
    };
    for (const StatusCase& c : cases) {
        // Only for the failure message: the words joined by blanks identify the row that failed.
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        // Both paths return the same DriverResult, so the checks below don't depend on which one
        // ran. A row marked `program` costs a full program start.
        DriverResult r = c.program ? runDriver(c.args, dir) : runDriverInProcess(c.args, dir);
        // EXPECT rather than ASSERT, so one bad row does not keep the rows after it from being
        // checked.
        EXPECT_EQ(r.status, c.status) << "driver" << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << "driver" << line << "\n" << r.err;
    }
}

// A thread count of 0 is an error in a normal run, as the status table shows. Status 0 with an
// empty standard error means the version request ended the run before that value was judged.
TEST(DriverRequests, VersionGoesToStandardOutputOnly) {
    DriverResult r = runDriver({"--version", "-t", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(MORVATEL_VERSION) + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(DriverRequests, MissingAlgoNameComesAfterTheCommandLine) {
    DriverResult r = runDriver({"--algo"});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so the echo must come first and no usage text may
    // follow. The program name is the path that runDriver passed as the first word.
    EXPECT_EQ(r.err, std::string("cmdline: ") + MORVATEL_DRIVER + " --algo\nMissing algo name\n");
}

// --- usage and help ---------------------------------------------------------------------------

// Written out rather than taken from the registries: a registration the linker dropped must show.
// Help topics in the order the driver lists them, and the algos it lists (not the "_" ones).
const char* const kHelpTopics[] = {"algo", "cram_read_options", "cram_write_options", "read_filter", "read_flag_mask"};
// The list is compared as one text, so a new algo must be added at its place in byte order: "CNV"
// stands before "Callsurvey" because 'N' sorts before 'a'.
const char* const kListedAlgos[] = {
    "Baitcapture", "Basetune", "Boostfilter", "CNV", "Callsurvey", "Cohortjoin", "Copylane", "Damagescan", "Depthsurvey",
    "Duopile", "Duoweft", "Duoweft2",
    "Exoncut", "Genomedepth", "Harvestcount", "Mapsummary", "Markscan", "Mixgate", "Mixtrain", "Orbisect", "Pilecall",
    "Purityprobe", "Python", "Riftjoin", "Scorehist", "Shiftfix", "Spanhist", "Stepmean", "Stepmix",
    "Tiltcurve", "Treefilter", "Twinmark", "Vantor", "Weftcall"};

// Only the first line shows the name the program was started with. The topic lines at the end say
// "driver" whatever the path was.
std::string expectedUsage(const std::string& prog) {
    std::string s = "Usage: " + prog + " [options] --algo <algo_name> [algo_options]\n"
        "\n"
        "Options:\n"
        "  -r, --reference       Reference file (FASTA)\n"
        "  -i, --input           Read sequence input file (BAM/CRAM)\n"
        "  -q, --base_tune       Base quality calibration table\n"
        "  -t, --thread_count    Number of threads\n"
        "      --interval        Interval string or file (BED/Picard)\n"
        "      --interval_padding\n"
        "                        Amount to pad all intervals\n"
        "      --skip_no_coor    Skip unmapped reads\n"
        "      --temp_dir        Directory for temporary files\n"
        "      --cram_read_options\n"
        "                        CRAM read options\n"
        "      --version         Display version string\n"
        "  -h, --help            Display help information\n"
        "      --read_filter     Read filter name and params\n"
        "\n"
        "For algo or other help information, type\n";
    for (const char* topic : kHelpTopics) s += std::string("  driver --help ") + topic + "\n";
    return s;
}

TEST(DriverUsage, GoldenText) {
    // An empty command line and --help must give the same text with status 0, and on standard
    // error, so standard output stays empty for callers that pipe it.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        DriverResult r = runDriver(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, expectedUsage(MORVATEL_DRIVER));
        EXPECT_EQ(r.out, "");
    }
}

TEST(DriverUsage, UnknownTopicListsTheTopics) {
    DriverResult r = runDriver({"--help", "bogus"});
    EXPECT_EQ(r.status, 1);
    // An unknown topic gets only the closing part of the usage text, without the option list, and
    // unlike plain help it ends with status 1.
    std::string expect = "Unknown --help bogus\n\nFor algo or other help information, type\n";
    for (const char* topic : kHelpTopics) expect += std::string("  driver --help ") + topic + "\n";
    EXPECT_EQ(r.err, expect);
}

TEST(DriverUsage, AlgoListHidesUnderscoreGroups) {
    DriverResult r = runDriver({"--help", "algo"});
    EXPECT_EQ(r.status, 0);
    std::string expect = "\nAvailable algos:\n";
    for (const char* algo : kListedAlgos) expect += std::string("  ") + algo + "\n";
    expect += "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
    EXPECT_EQ(r.err, expect);
    // The comparison above already implies this. It states the rule by name, so that editing the
    // expected list cannot quietly drop it.
    EXPECT_EQ(r.err.find("_ShardTrace"), std::string::npos);
}

// Ends with its own newline, as the next text does, so tests can join the two directly or put an
// empty line between them with one extra "\n".
const char* kShardTraceUsage =
    "Usage for _ShardTrace:\n"
    "  driver --algo _ShardTrace [options] trace.txt\n"
    "Options for _ShardTrace:\n"
    "      --skip_unmapped   Do not ask for the unmapped reads\n"
    "      --result_size     Bytes each shard result claims to hold (default 1024)\n";
const char* kReadStatUsage =
    "Usage for _ReadStat:\n"
    "  driver -r ref.fa -i in.bam --algo _ReadStat stats.txt\n";

TEST(DriverUsage, HelpWithTwoAlgoSegmentsOpensNothing) {
    // The reference does not exist: help must not try to open it, nor parse the algo options.
    DriverResult r = runDriver({"--ref", "/nonexistent/ref.fa", "--help", "--algo", "_ShardTrace", "--bogus",
                                "--algo", "_ReadStat"});
    // Either a missing reference or the unknown --bogus would make a real run fail, so status 0
    // shows that help was served first.
    EXPECT_EQ(r.status, 0);
    // Algos named by segments are separated by an empty line, whereas the names after "--help
    // algo" in the next test are not.
    EXPECT_EQ(r.err, std::string(kShardTraceUsage) + "\n" + kReadStatUsage);
}

TEST(DriverUsage, HelpAlgoTopicShowsNamedAlgosBackToBack) {
    DriverResult r = runDriver({"--help", "algo", "_ShardTrace", "NoSuch", "_ReadStat"});
    EXPECT_EQ(r.status, 0);
    // The unknown name in the middle is reported in its place, and neither stops the names after
    // it nor changes the status.
    EXPECT_EQ(r.err, std::string(kShardTraceUsage) + "Unknown algo NoSuch\n" + kReadStatUsage);
}

// --- segments ---------------------------------------------------------------------------------

TEST(AlgoSegments, SplitAtEveryAlgoWord) {
    const struct {
        std::vector<std::string> args;  // after the program name
        // Half-open ranges of argv indexes, with the program name at 0. A segment begins at its
        // --algo word and ends at the next one or at argc: in "driver -t 2 --algo A x --algo B"
        // the words stand at 3 and 6 and argc is 8, giving {3, 6} and {6, 8}.
        std::vector<std::pair<int, int>> segments;
    } cases[] = {
        {{}, {}},
        {{"-t", "2"}, {}},
        {{"--algo"}, {{1, 2}}},
        {{"-t", "2", "--algo", "A", "x", "--algo", "B"}, {{3, 6}, {6, 8}}},
        {{"--algo", "--algo", "B"}, {{1, 2}, {2, 4}}},
        {{"--algo", "A", "--algo=B", "-algo", "--algox"}, {{1, 6}}},  // only exact words count
    };
    for (const auto& c : cases) {
        std::vector<std::string> words{"driver"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside `words`, so `words` must be complete before
        // this loop. Growing it later could move the strings and leave argv dangling.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer, as argc does in main.
        std::vector<AlgoSegment> got = findAlgoSegments(static_cast<int>(words.size()), argv.data());
        std::vector<std::pair<int, int>> pairs;
        for (const AlgoSegment& s : got) pairs.emplace_back(s.begin, s.end);
        EXPECT_EQ(pairs, c.segments) << words.size();
    }
}

TEST(CommandLine, ProgramNameThenBlankSeparatedWords) {
    std::vector<std::string> words{"driver", "-t", "2", "--algo", "A"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    EXPECT_EQ(joinCommandLine(5, argv.data()), "driver -t 2 --algo A");
    // The first argument decides how many words are joined, not the null at the end, and no blank
    // follows the last word.
    EXPECT_EQ(joinCommandLine(3, argv.data()), "driver -t 2");
    EXPECT_EQ(joinCommandLine(1, argv.data()), "driver");
}

// --- run header, phases, job information -------------------------------------------------------

TEST_F(ScratchDir, NonTraversalRunHeaderPhasesAndReport) {
    // The tag reaches the driver through its environment, which runDriver sets in the child only,
    // so later tests do not see it.
    DriverResult r = runDriver({"--algo", "_ShardTrace", "trace.txt"}, dir, {}, {"MORVATEL_JOB_TAG=nightly-7"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = slurp(path("trace.txt"));
    // One thread, non-traversal: no worker starts, the main thread opens and closes.
    EXPECT_EQ(trace, "open non-traversal main\nclose main\n");

    const std::string& e = r.err;
    // Each search returns the first place where its text stands. The offsets are compared below to
    // check the order of the lines, leaving free the parts that vary, such as times and the thread
    // maximum.
    const size_t cmd = e.find(std::string("cmdline: ") + MORVATEL_DRIVER + " --algo _ShardTrace trace.txt\n");
    const size_t ver = e.find(std::string("sw version: ") + MORVATEL_VERSION + "\n");
    const size_t thr = e.find("threads: 1 max ");
    const size_t tag = e.find("job tag: nightly-7\n");
    const size_t alg = e.find("algo: _ShardTrace\n");
    const size_t rds = e.find("reads: 0\n");
    const size_t info = e.find("output file size: " + std::to_string(trace.size()) + "\n");
    // The leading newline ties the match to the start of a line, so the word cannot be found
    // inside another one.
    const size_t init = e.find("\ninit: 1 calls ");
    const size_t done = e.find("\ndone: 1 calls ");
    const size_t overall = e.find("\noverall: ");
    // Must come before the order checks: npos is the largest size_t, so a missing last line would
    // otherwise pass as "after" everything else.
    for (size_t p : {cmd, ver, thr, tag, alg, rds, info, init, done, overall}) ASSERT_NE(p, std::string::npos) << e;
    // Offset 0 means nothing at all is written before the command line.
    EXPECT_EQ(cmd, 0u);
    EXPECT_LT(cmd, ver);
    EXPECT_LT(ver, thr);
    EXPECT_LT(thr, tag);
    EXPECT_LT(tag, alg);
    EXPECT_LT(alg, rds);
    EXPECT_LT(rds, info);
    EXPECT_LT(info, done);
    EXPECT_LT(done, init);  // timers in name order
    EXPECT_LT(init, overall);
}

TEST_F(ScratchDir, OpensAndClosesRunOnWorkersWithSeveralThreads) {
    DriverResult r = runDriver({"-t", "2", "--algo", "_ShardTrace", "a.txt", "--algo", "_ShardTrace", "b.txt"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The relative names resolve in the fixture's directory, the child's working directory. With
    // two threads the trace says "worker" where the single-threaded run says "main".
    EXPECT_EQ(slurp(path("a.txt")), "open non-traversal worker\nclose worker\n");
    EXPECT_EQ(slurp(path("b.txt")), "open non-traversal worker\nclose worker\n");
    EXPECT_NE(r.err.find("threads: 2 max "), std::string::npos);
    // One size per algo, in command-line order. Each trace holds "open non-traversal worker" and
    // "close worker" with their newlines, 26 + 13 = 39 bytes.
    EXPECT_NE(r.err.find("output file size: 39 39\n"), std::string::npos) << r.err;
}

// --- temporary directory ----------------------------------------------------------------------

TEST_F(ScratchDir, RunTempDirIsPrivateAndExclusive) {
    const std::string job = path("job1");
    ASSERT_TRUE(makeRunTempDir(job));
    struct stat st;
    ASSERT_EQ(stat(job.c_str(), &st), 0);
    // The mask drops the file type bits. Group and others must have no rights, as the directory
    // may hold a user's data.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(makeRunTempDir(job));
    // errno is part of the result here: it must be read before any other call can change it, and
    // it tells "already there" from other failures.
    EXPECT_EQ(errno, EEXIST);
    // Only the last path component is created; a missing parent makes the call fail.
    EXPECT_FALSE(makeRunTempDir(path("missing/job2")));
}

TEST_F(ScratchDir, TempDirIsCreatedAndRemoved) {
    for (bool viaEnv : {false, true}) {
        std::vector<std::string> args{"--algo", "_ShardTrace", "t.txt"};
        std::vector<std::string> env;
        // --temp_dir goes in front because words behind --algo belong to the algo. Both ways of
        // naming the base must behave alike.
        if (viaEnv) env.push_back("MORVATEL_TMPDIR=" + path("base"));
        else args.insert(args.begin(), {"--temp_dir", path("base")});
        fs::create_directory(path("base"));
        DriverResult r = runDriver(args, dir, {}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        // Checks two things: is_empty throws when the path does not exist, so the base itself must
        // survive while the run's own directory inside it is gone.
        EXPECT_TRUE(fs::is_empty(path("base"))) << "the run directory must be gone";
        fs::remove(path("base"));
    }
}

TEST_F(ScratchDir, ExistingRunDirectoryIsRefused) {
    fs::create_directory(path("base"));
    const std::string base = path("base");
    // The hook runs in the child between fork and exec. getpid() there is already the id the
    // driver will have, so it can take the name before the driver asks for it.
    DriverResult r = runDriver({"--temp_dir", base, "--algo", "_ShardTrace", "t.txt"}, dir, [base] {
        // Someone else's directory with the name this run will choose, holding a file.
        const std::string job = base + "/job" + std::to_string(getpid());
        mkdir(job.c_str(), 0777);
        FILE* f = std::fopen((job + "/theirs").c_str(), "w");
        std::fputs("keep", f);
        std::fclose(f);
    });
    // The same name seen from the parent, built from the child's id that runDriver recorded.
    const std::string job = base + "/job" + std::to_string(r.pid);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to create temporary directory " + job + ": File exists\n"), std::string::npos) << r.err;
    // The refused directory must be neither reused nor cleaned up on the way out: its file is
    // still there, unchanged.
    EXPECT_EQ(slurp(job + "/theirs"), "keep");
    // The run ended before the algo opened its output.
    EXPECT_FALSE(fs::exists(path("t.txt")));
}

TEST_F(ScratchDir, MissingTempDirBaseFailsBeforeAnyOutput) {
    DriverResult r = runDriver({"--temp_dir", path("nope"), "--algo", "_ShardTrace", "t.txt"}, dir);
    EXPECT_EQ(r.status, 1);
    // Checked in two pieces, since the process id stands between them. The base is not created on
    // demand.
    EXPECT_NE(r.err.find("Failed to create temporary directory " + path("nope") + "/job"), std::string::npos);
    EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("t.txt")));
}

}  // namespace
