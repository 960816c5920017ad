/*
 * Checks the algo base class through stub algos that process nothing: registration and lookup by
 * name, the modes that open accepts, and where temporary and declared output files may be made.
 * The stubs are registered by static initialisers, so the registry is filled before a test looks
 * them up. Tests of engine files build two contexts, one for the algo and a copy for its engine,
 * because the directory comes from the first and the shard number from the second. File tests work
 * in a fresh directory that their fixture makes and deletes.
 */
#include "algo/algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// The least that can be instantiated: results are dropped and no engine is made, so these algos
// serve for registration, modes and file names but not for a traversal.
class NullAlgo : public Algo {
public:
    NullAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}
    void accumulate(const Shard*, std::unique_ptr<Result>) override {}
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext*) override { return nullptr; }
};

class NonTraversalAlgo : public NullAlgo {
public:
    NonTraversalAlgo(AlgoContext* ctx, int argc, char** argv) : NullAlgo(ctx, argc, argv) {
        // The mode is added in the constructor because open checks the context's mode against the
        // supported ones.
        addMode(MODE_NON_TRAVERSAL);
    }
};

// Differs from NullAlgo in type alone, so that a dynamic_cast can tell which of two registrations
// built an object.
class OtherAlgo : public NullAlgo {
public:
    using NullAlgo::NullAlgo;
};

// Registered by static initialisers like every real algo; the second registration of a name wins.
TemplateAlgoBuilder<NullAlgo> gListed("TestListedAlgo", "Metrics");
// A null group must be accepted and still leaves the algo listed; the two groups below that start
// with an underscore hide theirs.
TemplateAlgoBuilder<NullAlgo> gNoGroup("TestNoGroupAlgo", nullptr);
TemplateAlgoBuilder<NullAlgo> gHidden("TestHiddenAlgo", "_Dosecall");
TemplateAlgoBuilder<NullAlgo> gInternal("TestInternalAlgo", "__INTERNAL__");
TemplateAlgoBuilder<NullAlgo> gFirst("TestTwiceAlgo", "first");
// Objects of one source file are initialised in the order of their definitions, so this
// registration surely comes after gFirst. Swapping the two lines would change the winner.
TemplateAlgoBuilder<OtherAlgo> gSecond("TestTwiceAlgo", "second");

TEST(AlgoRegistry, ListingFollowsTheGroup) {
    const struct {
        const char* name;
        bool listed;
    } cases[] = {{"TestListedAlgo", true}, {"TestNoGroupAlgo", true},
                 {"TestHiddenAlgo", false}, {"TestInternalAlgo", false}};
    for (const auto& c : cases) {
        AlgoBuilder* b = findAlgoBuilder(c.name);
        // Fatal on purpose, since the next line dereferences the builder.
        ASSERT_NE(b, nullptr) << c.name;
        EXPECT_EQ(b->isListed(), c.listed) << c.name;
    }
    // An unknown name gives null rather than an exception, so callers have to test the result.
    EXPECT_EQ(findAlgoBuilder("NoSuchAlgo"), nullptr);
}

TEST(AlgoRegistry, LaterRegistrationReplacesEarlier) {
    AlgoBuilder* b = findAlgoBuilder("TestTwiceAlgo");
    // Compared by address: the registry hands out the static builder object itself, and the
    // earlier one is no longer reachable by this name.
    ASSERT_EQ(b, &gSecond);
    AlgoContext ctx;
    char name[] = "TestTwiceAlgo";
    char* argv[] = {name, nullptr};
    std::unique_ptr<Algo> a = b->create(&ctx, 1, argv);
    EXPECT_NE(dynamic_cast<OtherAlgo*>(a.get()), nullptr);
    EXPECT_EQ(a->name, "TestTwiceAlgo");
    // Name and group come from the winning registration, not from the class, which sets neither.
    EXPECT_EQ(a->group, "second");
    EXPECT_EQ(a->context, &ctx);
}

// Each unsupported mode has its own wording, and numbers outside the known modes, negative ones
// included, are refused with the number in the text. The name in the message is argv[0], here
// "Test".
TEST(AlgoModes, OpenRejectsUnsupportedModes) {
    const struct {
        int mode;
        bool nonTraversal;
        const char* error;  // null: open succeeds
    } cases[] = {
        {MODE_TRAVERSAL, false, nullptr},
        {MODE_SHARDED, false, "Algo Test does not support sharded traversal mode"},
        {MODE_NON_TRAVERSAL, false, "Algo Test does not support non-traversal mode"},
        {MODE_NON_TRAVERSAL, true, nullptr},
        {7, false, "Algo Test unknown mode 7"},
        {-1, false, "Algo Test unknown mode -1"},
    };
    for (const auto& c : cases) {
        AlgoContext ctx;
        ctx.mode = c.mode;
        char name[] = "Test";
        char* argv[] = {name, nullptr};
        std::unique_ptr<Algo> a;
        if (c.nonTraversal) a = std::make_unique<NonTraversalAlgo>(&ctx, 1, argv);
        else a = std::make_unique<NullAlgo>(&ctx, 1, argv);
        if (!c.error) {
            EXPECT_NO_THROW(a->open()) << c.mode;
            continue;
        }
        // A try block instead of EXPECT_THROW, because the exact text matters here. ADD_FAILURE
        // records a missing exception without leaving the loop, so the remaining modes are still
        // tried.
        try {
            a->open();
            ADD_FAILURE() << "no exception for mode " << c.mode;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// Help must work for an algo that declared nothing about it: the help context alone makes
// MODE_HELP supported. It adds no other mode, so non-traversal stays refused.
TEST(AlgoModes, HelpModeIsSupportedInHelpContext) {
    AlgoContext ctx;
    ctx.mode = MODE_HELP;
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    NullAlgo a(&ctx, 1, argv);
    EXPECT_TRUE(a.helpMode());
    EXPECT_TRUE(a.supportsMode(MODE_HELP));
    EXPECT_TRUE(a.supportsMode(MODE_TRAVERSAL));
    EXPECT_FALSE(a.supportsMode(MODE_NON_TRAVERSAL));
}

TEST(AlgoModes, LongNameIsCutNotOverflowed) {
    AlgoContext ctx;
    ctx.mode = MODE_SHARDED;
    std::string longName(400, 'n');
    char* argv[] = {longName.data(), nullptr};
    NullAlgo a(&ctx, 1, argv);
    try {
        a.open();
        FAIL();
    } catch (const std::runtime_error& e) {
        // Uncut, the text would have 5 + 400 + 40 = 445 characters. The 255 that remain, with a
        // terminating zero, fill 256 bytes.
        EXPECT_EQ(std::string(e.what()).size(), 255u);
    }
}

// Gives each test a directory of its own and removes it with everything inside, whether the test
// passed or not.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to the literal, because mkdtemp writes the unique letters
        // over the X's.
        char tmpl[] = "/tmp/algo_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

class TestEngine : public Algo::Engine {
public:
    using Engine::Engine;
    void step(Locus, Locus) override {}
    std::unique_ptr<Algo::Result> stop() override { return nullptr; }
};

// The last argument is the length of the suffix that must stay at the end: ".vcf.gz" has 7
// characters. The unique part goes between "calls" and that suffix, and the "out/" of the name is
// dropped in favour of the given directory.
TEST_F(TempDir, TempfileInDirectoryIsANewUniqueFile) {
    const std::string a = Algo::tempfile(dir, "out/calls.vcf.gz", 7);
    const std::string b = Algo::tempfile(dir, "out/calls.vcf.gz", 7);
    const std::regex shape(dir + "/calls_[A-Za-z0-9]{6}\\.vcf\\.gz");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_NE(a, b);
    struct stat st;
    // The file must exist already, and empty: creating it is what reserves the name against other
    // callers.
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The usual permissions (0666 less the umask): a part may become the output itself.
    const mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // expected mode is 0644.
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(TempDir, TempfileWithoutDirectoryNeverReusesAnExistingFile) {
    // A user's file that has exactly the per-shard name of a fixed naming scheme.
    const std::string user = dir + "/calls_0.vcf.gz";
    { std::ofstream(user) << "precious"; }
    AlgoContext driverCtx;  // no temporary directory
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    NullAlgo algo(&driverCtx, 1, argv);
    AlgoContext walkerCtx = driverCtx;
    // Shard 0 makes the part's stem "calls_0", the same as the user's file, so only the unique
    // letters keep the two apart.
    walkerCtx.shard.shardNumber = 0;
    TestEngine engine(&walkerCtx, &algo);
    // Without a temporary directory the part is made beside the output, hence the full path in the
    // pattern below.
    const std::string part = engine.tempfile(dir + "/calls.vcf.gz", 7);
    EXPECT_NE(part, user);
    EXPECT_TRUE(std::regex_match(part, std::regex(dir + "/calls_0_[A-Za-z0-9]{6}\\.vcf\\.gz"))) << part;
    EXPECT_TRUE(fs::exists(part));
    std::ifstream in(user);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious");
}

// Both contexts matter: the file lands in the algo's directory although the engine's own is empty,
// and 12 comes from the engine's shard.
TEST_F(TempDir, EngineTempfileUsesTheDriversDirectoryAndShardNumber) {
    AlgoContext driverCtx;
    driverCtx.tempdir = dir;
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    NullAlgo algo(&driverCtx, 1, argv);
    AlgoContext walkerCtx = driverCtx;
    walkerCtx.tempdir.clear();  // the driver's context holds the directory that counts
    walkerCtx.shard.shardNumber = 12;
    TestEngine engine(&walkerCtx, &algo);
    const std::string part = engine.tempfile("out/a.bam", 4);
    EXPECT_TRUE(std::regex_match(part, std::regex(dir + "/a_12_[A-Za-z0-9]{6}\\.bam"))) << part;
}

TEST_F(TempDir, RelativeNameWithoutDirectoryStaysRelative) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    const std::string part = Algo::tempfile("", "a.bam", 4);
    // The current folder belongs to the whole process, so it is restored before any check. The
    // returned name has no folder in front, which is why the existence check adds dir itself.
    fs::current_path(old);
    EXPECT_TRUE(std::regex_match(part, std::regex("a_[A-Za-z0-9]{6}\\.bam"))) << part;
    EXPECT_TRUE(fs::exists(dir + "/" + part));
}

TEST(Tempfile, Failures) {
    // A name that is all suffix cannot carry a part name.
    EXPECT_THROW(Algo::tempfile("/tmp", "dir/.vcf.gz", 7), std::invalid_argument);
    // A negative suffix length is refused before it can be used to cut the name.
    EXPECT_THROW(Algo::tempfile("/tmp", "x.bam", -1), std::invalid_argument);
    // A directory that does not exist: an error, never a fall-back to a fixed name.
    EXPECT_THROW(Algo::tempfile("/nonexistent/dir/for/sure", "a.bam", 4), std::runtime_error);
}

// The message of what `f` throws, "" when it throws nothing.
template <typename F>
std::string thrown(F f) {
    // Catches only what derives from std::exception; anything else passes through and fails the
    // calling test.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A part or unfinished file that cannot be made beside an output is reported under the output's
// name: the unique name was never the user's.
TEST(Tempfile, AFailureBesideTheOutputNamesTheOutput) {
    // The message has "a.bam", without the unique letters that were tried. The engine's variant
    // below must hide its shard number in the same way.
    EXPECT_EQ(thrown([] { Algo::tempfile("", "/nonexistent/dir/a.bam", 4); }),
              "Error: Failed to create file /nonexistent/dir/a.bam: No such file or directory\n");
    AlgoContext driverCtx;
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    NullAlgo algo(&driverCtx, 1, argv);
    AlgoContext walkerCtx = driverCtx;
    walkerCtx.shard.shardNumber = 3;
    TestEngine engine(&walkerCtx, &algo);
    EXPECT_EQ(thrown([&] { engine.tempfile("/nonexistent/dir/calls.vcf.gz", 7); }),
              "Error: Failed to create file /nonexistent/dir/calls.vcf.gz: No such file or directory\n");
}

// The up-front check of declared outputs: what is refused, in which words, and what is left to the
// writers.
TEST_F(TempDir, OutputsThatCannotBeWrittenAreRefusedByName) {
    // The cases need a real folder and a plain file. Only the direct parent is named in a refusal,
    // so "missing/deeper" is reported whole, and a path below a plain file counts as a folder that
    // does not exist.
    fs::create_directory(dir + "/sub");
    { std::ofstream(dir + "/plain") << "x"; }
    struct Case {
        std::string path;
        std::string why;  // "" when the output may be tried
    } cases[] = {
        {dir + "/out.vcf.gz", ""},
        {dir + "/sub/out.txt", ""},
        {dir + "/missing/out.txt", "the folder " + dir + "/missing does not exist"},
        {dir + "/missing/deeper/out.txt", "the folder " + dir + "/missing/deeper does not exist"},
        {dir + "/sub", "it is a folder"},
        {dir + "/sub/", "it is a folder"},
        {dir + "/plain/out.txt", dir + "/plain is not a folder"},
        {dir + "/plain/deeper/out.txt", "the folder " + dir + "/plain/deeper does not exist"},
        // Written in place, never beside: the writers report their own errors.
        {"-", ""},
        {"/dev/null", ""},
        {"s3://bucket/missing/out.vcf.gz", ""},
    };
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    AlgoContext ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NullAlgo algo(&ctx, 1, argv);
        // A good output is declared first, so the check has to go on past it to find the bad one.
        algo.declareOutput(dir + "/fine.txt", OutputKind::TEXT);
        algo.declareOutput(c.path, OutputKind::TEXT);
        const std::string said = thrown([&] { algo.checkOutputsWritable(); });
        EXPECT_EQ(said, c.why.empty() ? "" : "Error: Test: cannot write " + c.path + ": " + c.why);
    }
    // A relative name is written into the current folder.
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    NullAlgo algo(&ctx, 1, argv);
    EXPECT_EQ(thrown([&] { algo.checkOutputWritable("out.txt"); }), "");
    EXPECT_EQ(thrown([&] { algo.checkOutputWritable("sub"); }), "Error: Test: cannot write sub: it is a folder");
    // Restored before the fixture deletes the folder, or later tests would run in a folder that is
    // gone.
    fs::current_path(old);
}

TEST(EngineDefaults, StartWantsTheShard) {
    AlgoContext ctx;
    ctx.shard.start = 100;
    ctx.shard.end = 2000;
    char name[] = "Test";
    char* argv[] = {name, nullptr};
    NullAlgo algo(&ctx, 1, argv);
    TestEngine e(&ctx, &algo);
    // The wanted range stays 0 to 0 after construction; start copies the shard's bounds into it,
    // so it must run before the range is read.
    EXPECT_EQ(e.wantedStart, 0u);
    EXPECT_EQ(e.wantedEnd, 0u);
    e.start();
    EXPECT_EQ(e.wantedStart, 100u);
    EXPECT_EQ(e.wantedEnd, 2000u);
    EXPECT_EQ(Algo::Result().size(), 1024);
}

}  // namespace
