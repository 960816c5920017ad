// The realignment of the SV stages: the coverage files (windows, missing, truncated and unreadable
// files, contig names that cannot be file names), the read-back of the aligner's SAM (the update
// rule of each call kind, skipped and malformed lines, contig names holding '_'), the FASTQ of the
// left-over records, and the aligner started without a shell (arguments, descriptors, failures,
// paths with blanks and ';', no file left behind).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/sv_realign.h"
#include "algo/sv/sv_realign_aligner.h"
#include "algo/sv/sv_vcf_text.h"
#include "base/temp_files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

class SvRealign : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::sharedTempDir() + "/sv realign;" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A coverage file of n positions, position p holding depth p.
    std::string writeCoverage(const std::string& name, const std::string& contig, uint32_t n) {
        std::string bytes;
        for (uint32_t p = 1; p <= n; ++p)
            for (int b = 0; b < 4; ++b) bytes.push_back((char)((p >> (8 * b)) & 0xff));
        const std::string path = name + "_" + contig + ".bpu";
        testsupport::writeFile(path, bytes);
        return path;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        testsupport::writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::set<std::string> files() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
        return names;
    }

    std::string dir;
};

TEST_F(SvRealign, CoverageWindows) {
    const std::string name = dir + "/sv_tumor_pileup";
    writeCoverage(name, "chr1", 1000);
    CoverageFiles files;
    const struct {
        uint32_t from, to;
        float mean;
    } cases[] = {
        {900, 1100, (900.0f + 999.0f) * 100 / 2 / 200},  // the file ends inside: the whole window divides
        {10, 20, 14.5f},
        {0, 100, 50.0f},  // position 0 does not exist: the window starts at 1
        {1000, 1100, 0.0f},
        {500, 500, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(meanCoverage(files, name, c.from, c.to, "chr1"), c.mean) << c.from << "-" << c.to;
    EXPECT_EQ(meanCoverage(files, name, 10, 20, "chr2"), 0.0f);  // no file
    ASSERT_EQ(files.count("chr2"), 1u);
    EXPECT_EQ(files["chr2"].file, nullptr);
    // A file shorter than when it was opened.
    fs::resize_file(name + "_chr1.bpu", 400 * 4);
    try {
        meanCoverage(files, name, 500, 600, "chr1");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("corrupted/truncated file at offset"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(name + "_chr1.bpu"), std::string::npos) << e.what();
    }
    for (auto& [contig, f] : files)
        if (f.file) std::fclose(f.file);
}

TEST_F(SvRealign, CoverageFileNamesStayInTheirDirectory) {
    fs::create_directories(dir + "/pile");
    const std::string name = dir + "/pile/sv_normal_pileup";
    // Files that the unsafe names would reach.
    fs::create_directories(dir + "/pile/sv_normal_pileup_x");
    testsupport::writeFile(name + "_x/y.bpu", std::string(400, '\1'));
    writeCoverage(name, ".hidden", 100);
    CoverageFiles files;
    for (const char* contig : {"x/y", ".hidden", "../pile/z"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(meanCoverage(files, name, 10, 20, contig), 0.0f) << contig;
        EXPECT_EQ(meanCoverage(files, name, 30, 40, contig), 0.0f) << contig;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Warning: no coverage file for contig"), std::string::npos) << err;
        EXPECT_EQ(err.find("Warning", 1), std::string::npos) << "one warning: " << err;
    }
    // An existing file that cannot be read is an error, not depth 0.
    fs::create_directories(name + "_chr3.bpu");
    EXPECT_THROW(meanCoverage(files, name, 10, 20, "chr3"), std::runtime_error);
}

TEST_F(SvRealign, PileupsGiveOneValuePerPileupAndRatios) {
    writeCoverage(dir + "/sv_normal_pileup", "chr1", 1000);
    testsupport::writeFile(dir + "/sv_tumor_pileup_chr1.bpu", std::string(4000, '\0'));
    CoveragePileups pileups({dir + "/sv_normal_pileup", dir + "/sv_tumor_pileup"});
    const std::vector<float> cov = pileups.coverage(20, 10, "chr1");
    ASSERT_EQ(cov.size(), 2u);
    EXPECT_FLOAT_EQ(cov[0], 14.5f);
    EXPECT_FLOAT_EQ(cov[1], 0.0f);
    EXPECT_FLOAT_EQ(coverageRatio(cov), 0.0f);
    EXPECT_EQ(pileups.coverage(10, 20, "chr1", "chr2"), (std::vector<float>{-1.0f, -1.0f}));
    EXPECT_EQ(coverageRatio({3.0f}), -1.0f);
}

// A SAM line: name, flag, reference, position, MAPQ and the other six columns.
std::string samLine(const std::string& name, int flag, const std::string& ref, long pos, int mapq = 60) {
    return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
           "\t10M\t*\t0\t0\tACGTACGTAC\tACGTACGTAC\n";
}

class SvReadBack : public SvRealign {
protected:
    void SetUp() override {
        SvRealign::SetUp();
        leftOver.pos = 10000;
        collected["c_1_x"] = {&leftOver};
        hits["c_1_x"].resize(1);
        SVCallRecord ds;
        ds.contig = "chr1";
        ds.posA = 1000;
        ds.posB = 5000;
        lists.DS = {ds};
        SVCallRecord is;
        is.contig = "chr1";
        is.posA = 300;
        is.posB = 100;
        is.offsetA = 40;
        is.orient = 1;
        lists.IS = {is};
    }
    void readBack(const std::string& sam) {
        const std::string path = dir + "/out.sam";
        testsupport::writeFile(path, sam);
        readAlignerOutput(path, collected, nullptr, hits, lists, 1000000);
    }
    std::string readBackError(const std::string& sam) {
        try {
            readBack(sam);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    PointMtStruct leftOver;
    CollectedRecords collected;
    RealignHits hits;
    SynCallLists lists;
};

// A contig name holding '_' (c_1_x): its read names still split into tag, contig and index.
TEST_F(SvReadBack, LeftOverHitsPreferTheRecordsOwnContigAndTheClosestHit) {
    const struct {
        const char* ref;
        long pos;
        const char* contig;  // the hit after the line
        uint32_t hitPos;
    } steps[] = {
        {"chr9", 400, "chr9", 400},      // the first hit stays until one on the record's contig
        {"c_1_x", 10500, "c_1_x", 10500},
        {"c_1_x", 9900, "c_1_x", 9900},  // closer
        {"c_1_x", 10200, "c_1_x", 9900},
        {"chr9", 10000, "c_1_x", 9900},  // another contig never replaces one on its own
    };
    for (const auto& s : steps) {
        readBack(samLine("RS_c_1_x_0", 0, s.ref, s.pos, 37));
        EXPECT_EQ(hits["c_1_x"][0].contig, s.contig) << s.ref << ":" << s.pos;
        EXPECT_EQ(hits["c_1_x"][0].pos, s.hitPos) << s.ref << ":" << s.pos;
    }
    EXPECT_EQ(hits["c_1_x"][0].mapq, 37);
}

TEST_F(SvReadBack, SingleSequenceCalls) {
    const struct {
        std::string sam;
        uint32_t dsPosB, isPosA;
    } cases[] = {
        {samLine("DS_chr1_0", 0, "chr1", 1200), 1200, 300},
        {samLine("DS_chr1_0", 0, "chr1", 6000), 5000, 300},   // further than the call's own end
        {samLine("DS_chr1_0", 16, "chr1", 1200), 5000, 300},  // reverse strand
        {samLine("DS_chr1_0", 0, "chr2", 1200), 5000, 300},   // another reference
        {samLine("IS_chr1_0", 0, "chr1", 200), 5000, 240},    // q = 240: v = 140, below 40 + 300 - 100
        {samLine("IS_chr1_0", 16, "chr1", 200), 5000, 300},
        {samLine("IS_chr1_0", 0, "chr2", 200), 5000, 300},
        {samLine("IS_chr1_0", 0, "chr1", 50), 5000, 300},   // v < 0
        {samLine("IS_chr1_0", 0, "chr1", 400), 5000, 300},  // v = 340: not closer
        // Header and unmapped lines, and a tag that names no list, change nothing.
        {"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n" + samLine("DS_chr1_0", 4, "*", 1200) +
             samLine("ZZ_chr1_0", 0, "chr1", 1200),
         5000, 300},
    };
    for (const auto& c : cases) {
        SetUp();
        readBack(c.sam);
        EXPECT_EQ(lists.DS[0].posB, c.dsPosB) << c.sam;
        EXPECT_EQ(lists.IS[0].posA, c.isPosA) << c.sam;
    }
}

TEST_F(SvReadBack, TwoSequenceCallsPairTheirEnds) {
    SVCallRecord dd;
    dd.contig = "chr1";
    dd.seqA = std::string(40, 'A');
    dd.seqB = std::string(30, 'C');
    dd.posA = 1000;
    dd.posB = 9000;
    dd.orient = 1;
    lists.DD = {dd, dd};
    // Call 0: first sequence at 2000 (ends at 2040), second at 2500 on the forward strand.
    // Call 1: a second sequence without a first-sequence hit of its own does not pair with
    // call 0's.
    readBack(samLine("DD_L_0", 0, "chr2", 2000) + samLine("DD_L_0", 0, "chr2", 7000) +
             samLine("DD_R_0", 0, "chr2", 2500) + samLine("DD_R_1", 0, "chr2", 2600));
    EXPECT_EQ(lists.DD[0].contig, "chr2");
    EXPECT_EQ(lists.DD[0].posA, 2040u);
    EXPECT_EQ(lists.DD[0].posB, 2500u);
    EXPECT_EQ(lists.DD[1].contig, "chr1");
    EXPECT_EQ(lists.DD[1].posA, 1000u);
}

TEST_F(SvReadBack, MalformedLinesFailNamingTheLine) {
    const struct {
        std::string sam;
        const char* what;
    } cases[] = {
        {"@HD\tVN:1.6\n" + samLine("DS_chr1_0", 0, "chr1", 1200) + "DS_chr1_0\t0\tchr1\t1200\n",
         "line 3 (fewer than 11 columns)"},
        {samLine("DSchr10", 0, "chr1", 1200), "line 1 (read name of another shape)"},
        {samLine("DS_chr1", 0, "chr1", 1200), "line 1 (read name of another shape)"},
        {samLine("DS_chr1_x", 0, "chr1", 1200), "line 1 (read name of another shape)"},
        {samLine("DS_chr1_7", 0, "chr1", 1200), "line 1 (index outside its list)"},
        {samLine("DD_X_0", 0, "chr1", 1200), "line 1 (read name of another shape)"},
        {samLine("RS_chr5_0", 0, "chr1", 1200), "line 1 (no such left-over record)"},
        {samLine("DS_chr1_0", 0, "chr1", 1200, 256), "line 1 (MAPQ is not a number from 0 to 255)"},
        {samLine("DS_chr1_0", 0x10000, "chr1", 1200), "line 1 (FLAG or POS is not a number)"},
        {"DS_chr1_0\t0\tchr1\t1200\t60\t10Q\t*\t0\t0\tACGTACGTAC\tACGTACGTAC\n", "line 1 (malformed CIGAR)"},
        {"DS_chr1_0\t0\tchr1\t1200\t60\t9M\t*\t0\t0\tACGTACGTAC\tACGTACGTAC\n", "line 1 (CIGAR and SEQ lengths differ)"},
        {"DS_chr1_0\t0\tchr1\t1200\t60\t10M\t*\t0\t0\tACGTACGTAC\tACG\n", "line 1 (SEQ and QUAL lengths differ)"},
        {samLine("DS_chr1_0", 0, "chr1", 1200) + "DS_chr1_0\t0\tchr1\t1200\t60\t10M\t*\t0\t0\tACGTACGTAC\tACGTACGTAC",
         "line 2 (the output ends inside this line)"},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string err = readBackError(c.sam);
        EXPECT_NE(err.find(c.what), std::string::npos) << c.sam << " -> " << err;
        EXPECT_NE(err.find(dir + "/out.sam"), std::string::npos) << err;
    }
    // No file at all (the aligner wrote none) is an error too.
    EXPECT_THROW(readAlignerOutput(dir + "/none.sam", collected, nullptr, hits, lists, 1000000), std::runtime_error);
}

// With the reads sent and the reference's contigs: a mapped record within its contig (its last
// base on the contig's last one), an unmapped one and a secondary one answer; a record past the
// end, on another contig or of a read never sent, and a read with only a secondary record, do
// not.
TEST_F(SvReadBack, AnswersAreCheckedAgainstTheReadsSentAndTheReference) {
    const AlignerAnswerChecks checks{{"DS_chr1_0", "IS_chr1_0"}, {{"chr1", 2000}}};
    const struct {
        std::string sam;
        const char* what;  // empty: accepted
    } cases[] = {
        {samLine("DS_chr1_0", 0, "chr1", 1991) + samLine("IS_chr1_0", 4, "*", 0) + samLine("IS_chr1_0", 256, "chr1", 5),
         ""},
        {samLine("DS_chr1_0", 0, "chr1", 1992) + samLine("IS_chr1_0", 4, "*", 0), "line 1 (a position outside its contig)"},
        {samLine("DS_chr1_0", 0, "chr1", 0) + samLine("IS_chr1_0", 4, "*", 0), "line 1 (a position outside its contig)"},
        {samLine("DS_chr1_0", 0, "chr2", 100), "line 1 (a contig the reference does not have)"},
        {samLine("DS_chr1_0", 0, "chr1", 100) + samLine("DD_L_0", 0, "chr1", 100), "line 2 (a read that was not sent)"},
        {samLine("DS_chr1_0", 0, "chr1", 100) + samLine("IS_chr1_0", 2048, "chr1", 100), "no record of read IS_chr1_0"},
        {"", "no record of read DS_chr1_0 (0 of 2 reads sent came back)"},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string path = dir + "/out.sam";
        testsupport::writeFile(path, c.sam);
        std::string err;
        try {
            readAlignerOutput(path, collected, nullptr, hits, lists, 1000000, &checks);
        } catch (const std::runtime_error& e) {
            err = e.what();
        }
        if (!*c.what) {
            EXPECT_EQ(err, "") << c.sam;
        } else {
            EXPECT_NE(err.find(c.what), std::string::npos) << c.sam << " -> " << err;
        }
    }
}

TEST_F(SvRealign, LeftOverRecordsSentToTheAligner) {
    SeqWordPool pool;
    PointMtMap records;
    std::vector<PMUGroup> groups;
    LeftOverThresholds t{40, 8, 70, 5};
    const struct {
        size_t clip;
        uint32_t reads;
        double mapq;
        bool sent;
    } cases[] = {
        {41, 8, 5.0, true},   // clip above MinMutLen, reads at MinReadSupport
        {41, 7, 5.0, false},
        {41, 8, 4.9, false},  // mean MAPQ below 5
        {40, 8, 5.0, false},  // clip of exactly MinMutLen: only through the other test
        {71, 5, 5.0, true},   // clip above InitMinMutLen, reads at InitMinReadSupport
        {70, 5, 5.0, false},
    };
    for (const auto& c : cases) {
        PointMtStruct r;
        r.side = 'L';
        packSequence(r, std::string(c.clip, 'C'), std::string(30, 'G'), pool);
        r.reads = c.reads;
        r.mapqSum = (uint32_t)(c.mapq * c.reads + 0.5);
        std::vector<RealignHit> hits;
        const std::string path = dir + "/rs.fq";
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_EQ(writeRecordFastq({&r}, "c_1_x", groups, records, hits, f, path, t), c.sent ? 1u : 0u);
        std::fclose(f);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].pos, RealignHit::kNoHit);
        const std::string fq = testsupport::readFile(path);
        if (c.sent) {
            const std::string clip(c.clip, 'C');
            EXPECT_EQ(fq, "@RS_c_1_x_0\n" + clip + "\n+\n" + clip + "\n");
            EXPECT_EQ(hits[0].reads, (int)c.reads);
        } else {
            EXPECT_EQ(fq, "") << c.clip << " " << c.reads << " " << c.mapq;
        }
    }
}

TEST_F(SvRealign, AlignerRunsWithoutAShell) {
    // The reference path and the files hold blanks, ';' and '$': a shell would split or run them.
    const std::string log = dir + "/args";
    const std::string aligner = script("echo aligner", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + log +
                                                           "'\nexec cat\n");
    const std::string ref = dir + "/ref $(touch x); ls.fa";
    const std::string fq = dir + "/in;1.fq", sam = createUniqueFile(dir + "/out ;", ".sam");
    testsupport::writeFile(fq, "@a\nACGT\n+\nACGT\n");
    runAligner({aligner, "-x", "'a", "b'"}, ref, fq, sam, false);
    EXPECT_EQ(testsupport::readFile(log), "[-x]['a][b'][" + ref + "]");
    EXPECT_EQ(testsupport::readFile(sam), "@a\nACGT\n+\nACGT\n");
    EXPECT_FALSE(fs::exists("x"));
    TempFiles::remove(sam);
}

TEST_F(SvRealign, AlignerSeesOnlyTheStandardDescriptors) {
    const std::string fq = dir + "/in.fq", sam = createUniqueFile(dir + "/out", ".sam");
    testsupport::writeFile(fq, "");
    const int leaked = ::open(fq.c_str(), O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);
    const std::string aligner = script("fds", "exec ls /proc/self/fd\n");
    runAligner({aligner}, "ref.fa", fq, sam, false);
    ::close(57);
    ::close(leaked);
    std::set<std::string> fds;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(sam))) fds.insert(line);
    EXPECT_EQ(fds.count("57"), 0u);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
    TempFiles::remove(sam);
}

TEST_F(SvRealign, AlignerFailuresEndTheRun) {
    const std::string fq = dir + "/in.fq";
    testsupport::writeFile(fq, "@a\nACGT\n+\nACGT\n");
    const struct {
        std::string command;
        const char* message;
    } cases[] = {
        {script("exit3", "cat >/dev/null; exit 3\n"), "failed with exit status 3"},
        {script("killed", "kill -9 $$\n"), "was killed by signal 9"},
        {dir + "/missing-aligner", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string sam = createUniqueFile(dir + "/out", ".sam");
        try {
            runAligner({c.command}, "ref.fa", fq, sam, false);
            ADD_FAILURE() << c.command << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.command + " ref.fa"), std::string::npos) << e.what();
        }
        TempFiles::remove(sam);
    }
}

TEST_F(SvRealign, AlignerProgramIsCheckedBeforeTheRun) {
    const std::string ok = script("aligner", "exit 0\n");
    const std::string notExecutable = dir + "/plain";
    testsupport::writeFile(notExecutable, "#!/bin/sh\n");
    EXPECT_EQ(checkAlignerProgram({ok, "mem"}, "A"), ok);
    EXPECT_NO_THROW(checkAlignerProgram({"sh"}, "A"));  // through PATH
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{}, "A: the aligner command is empty"},
        {{notExecutable}, "is not an executable file"},
        {{dir}, "is not an executable file"},
        {{"no-such-aligner-program"}, "A: aligner program no-such-aligner-program is not found in PATH"},
    };
    for (const auto& c : cases) {
        try {
            checkAlignerProgram(c.words, "A");
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(splitAlignerCommand(" bwa\tmem  -t 2 "), (std::vector<std::string>{"bwa", "mem", "-t", "2"}));
}

// The whole step with a stand-in aligner that places every sequence at a fixed position: the
// waiting deletion is moved and written, the FASTQ and SAM files are gone afterwards, and a link
// planted at the old fixed names is not followed.
TEST_F(SvRealign, RealignmentStepWritesTheConfirmedCallsAndLeavesNoFile) {
    const std::string outside = dir + "/outside";
    testsupport::writeFile(outside, "keep");
    const std::string stem = dir + "/run;1 map";
    fs::create_symlink(outside, stem + ".fq");
    fs::create_symlink(outside, stem + ".sam");
    const std::string aligner = script("place aligner",
                                       "while read name; do read seq; read plus; read qual;\n"
                                       "  printf '%s\\t0\\tchr1\\t1200\\t60\\t10M\\t*\\t0\\t0\\t%s\\t%s\\n' "
                                       "\"${name#@}\" \"$seq\" \"$qual\"; done\n");
    PointMtMap records;
    std::vector<PMUGroup> groups;
    SynCallContext ctx;
    ctx.records = &records;
    ctx.groups = &groups;
    ctx.minSVSize = 50;
    ctx.maxSVSize = 1000000;
    SVCallRecord ds;
    ds.contig = "chr1";
    ds.seqA = "ACGTACGTTT";
    ds.posA = 1000;
    ds.posB = 5000;
    ds.orient = -1;
    ds.ref = 'G';
    ctx.lists.DS = {ds};
    RealignSettings s;
    s.alignerArgs = {aligner};
    s.referencePath = dir + "/ref; x.fa";
    s.contigLengths = {{"chr1", 100000}};
    s.stem = stem;
    const std::string vcf = dir + "/calls.vcf";
    FILE* f = std::fopen(vcf.c_str(), "w");
    SvVcfWriter w(f, vcf, nullptr);
    ctx.writer = &w;
    realignLeftOvers(ctx, s);
    std::fclose(f);
    // posB moved to 1200: e = 1001, DUP from 1001 to 1200.
    EXPECT_EQ(testsupport::readFile(vcf),
              "chr1\t1001\t.\tG\t<DUP>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DUP;SVLEN=199;SOMATIC;CIEND=-100,"
              "100;END=1200\tGT\t./.\n");
    EXPECT_EQ(ctx.callCounter, 1u);
    EXPECT_EQ(testsupport::readFile(outside), "keep");
    EXPECT_EQ(files(), (std::set<std::string>{"calls.vcf", "outside", "place aligner", "run;1 map.fq",
                                              "run;1 map.sam"}));
}

}  // namespace
