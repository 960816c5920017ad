// dataset tests: PythonDataSet.*
// concurrency tests: PythonThreads.*
// The Python algo end to end: the driver runs the scripts of tests/e2e/python on the small BAM
// fixture and on the data set; their outputs are checked against samtools, pysam and the
// expected tables here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;

// Runs the driver as a child process with a Python script as its algo, then compares the exit
// status, the kept stderr and the files the script wrote with literal text or with the output of
// samtools and pysam for the same BAM. The command lines are put together from the path constants
// and handed to the shell by run(). Scripts come from the scripts folder or are written on the
// spot by scriptFile, and they report back through result files whose paths they get as arguments
// or in their text. Those files share one temporary folder, so a name must not be reused while its
// content is still needed.
const std::string kData = MORVATEL_TEST_DATA;
const std::string kDriver = MORVATEL_DRIVER;
// This and the constants below are built from kData, so kData must stay defined above them:
// objects at namespace scope in one file are initialised in the order of their definitions.
const std::string kScripts = kData + "/../e2e/python/";
const std::string kRef = kData + "/bam/ref.fa";
const std::string kBam = kData + "/bam/sample.bam";
// Python's own allocations that live until the process ends are not ours to report.
const std::string kEnv = "LSAN_OPTIONS=suppressions=" + kData + "/python/lsan.supp ";

// One folder for the binary's files, removed when it ends.
const std::string& dir() {
    // Created by the first call and destroyed at normal process exit, so paths made by out() stay
    // valid across tests.
    static testsupport::TempDir d("python");
    return d.path();
}

std::string out(const std::string& name) { return dir() + "/" + name; }

// The status starts at -1, a value that matches neither the 0 nor the 255 the tests ask for, so a
// status that was not filled in cannot pass as a result.
struct DriverRun {
    int status = -1;
    std::string err;
};

// driver <driverArgs> --algo Python <script> <scriptArgs>; stderr kept.
DriverRun python(const std::string& driverArgs, const std::string& script, const std::string& scriptArgs) {
    // The counter gives each call its own stderr file (err0.txt, err1.txt and so on), so a later
    // run does not overwrite what an earlier one reported. It is a plain int, so calls must come
    // from one thread at a time.
    static int n = 0;
    const std::string errFile = out("err" + std::to_string(n++) + ".txt");
    DriverRun r;
    // The pieces are joined without quotes and split again by the shell, so several script words
    // can be passed in one string, but a path with a space in it would fall apart. kEnv ends in a
    // space and acts as a variable assignment in front of the command.
    run(kEnv + kDriver + " " + driverArgs + " --algo Python " + kScripts + script + " " + scriptArgs + " 2>" + errFile,
        &r.status);
    r.err = readFile(errFile);
    return r;
}

std::string onFixture(int threads) { return "-t " + std::to_string(threads) + " -r " + kRef + " -i " + kBam; }

// Writing and naming go together so that the returned path can go straight into a command line; a
// second call with the same name replaces the script.
std::string scriptFile(const std::string& name, const std::string& text) {
    testsupport::writeFile(out(name), text);
    return out(name);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --------------------------------------------------------------------------------------------
// The script protocol

TEST(PythonProtocol, CallsTheScriptInGenomeOrderWithTheSameOutputAtAnyThreadCount) {
    std::string first;
    // The single-thread text becomes the reference for 4 and 8 threads, and after the loop the
    // same text is held against the literal. A shard that finishes early on another thread must
    // therefore not reach accumulate before its predecessors.
    for (int t : {1, 4, 8}) {
        const std::string file = out("protocol_t" + std::to_string(t) + ".txt");
        // With shards of 20,000 bases chrA is cut at 0, 20000 and 40000. The shard at 0 gives the
        // line "(None,)", the other two give a line with their bounds. The words a and b are the
        // ones that show up as init words; the class name and the output path before them do not.
        const DriverRun r = python(onFixture(t) + " --traverse_param 20000", "protocol.py", "Algo " + file + " a b");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(file);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "threads " << t;
    }
    // The class gets the Context and the words as str; the algo's Context has no shard; shards
    // starting at 0 return None, the others a tuple that arrives as accumulate's arguments.
    EXPECT_EQ(first,
              "init words=['a', 'b'] types=['str', 'str'] first_load=True\n"
              "mode='unsharded' fragment=None contig=None\n"
              "read_groups=[[('ID', 'rg1'), ('LB', 'lib1'), ('PL', 'ILLUMINA'), ('SM', 'sample1')]]\n"
              "open\n"
              "accumulate (None,)\n"
              "accumulate ('chrA', 20000, 40000, 20, 'unsharded')\n"
              "accumulate ('chrA', 40000, 60000, 20, 'unsharded')\n"
              "accumulate (None,)\n"
              "accumulate ('chrB', 20000, 40000, 20, 'unsharded')\n"
              "accumulate (None,)\n"
              "close\n");
}

TEST(PythonProtocol, ShardedAndNonTraversalRuns) {
    const std::string sharded = out("protocol_sharded.txt");
    // The --shard regions count from 1 with both ends included, the script sees 0-based half-open
    // bounds: chrA:20001-60000 is [20000, 60000), whose first piece of 20,000 is the 20000-40000
    // line expected below.
    DriverRun r = python(onFixture(4) + " --traverse_param 20000 --shard chrA:20001-60000 --shard chrB:1-40000", "protocol.py",
                   "Algo " + sharded);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string s = readFile(sharded);
    EXPECT_TRUE(contains(s, "accumulate ('chrA', 20000, 40000, 20, 'sharded')\n")) << s;
    EXPECT_TRUE(contains(s, "accumulate ('chrB', 20000, 40000, 20, 'sharded')\n")) << s;
    // run belongs to non-traversal runs, so its line must be absent when the engines do the work.
    EXPECT_FALSE(contains(s, "run\n")) << s;

    const std::string passthru = out("protocol_passthru.txt");
    r = python("--passthru -i " + kBam, "protocol.py", "Algo " + passthru);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(readFile(passthru), "mode='passthru'")) << readFile(passthru);
    // Without traversal there is nothing to accumulate, so run stands directly between open and
    // close.
    EXPECT_TRUE(contains(readFile(passthru), "open\nrun\nclose\n")) << readFile(passthru);
}

TEST(PythonProtocol, ModeErrorsNameTheMissingMethod) {
    struct Case {
        // cls goes to the script as its first word and picks the class to load. The first two
        // cases use the same class and differ in --shard alone, which must change "traversal" to
        // "sharded traversal" in the message.
        std::string args, cls, message;
    } cases[] = {
        {onFixture(2), "NoEngine", "NoEngine does not support traversal mode, NoEngine.engine() method is not defined"},
        {onFixture(2) + " --shard chrA:1-100", "NoEngine",
         "NoEngine does not support sharded traversal mode, NoEngine.engine() method is not defined"},
        {"--passthru -i " + kBam, "NoRun", "NoRun does not support non-traversal mode, NoRun.run() method is not defined"},
    };
    for (const Case& c : cases) {
        const DriverRun r = python(c.args, "protocol.py", c.cls + " " + out("mode_error.txt"));
        // 255 is also the status of a script call that fails during the run; a script that cannot
        // be loaded gives 1 instead, as LoadAndArgumentErrorsStopTheRunBeforeItStarts expects.
        EXPECT_EQ(r.status, 255) << c.cls;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST(PythonProtocol, TwoPythonAlgosHaveTheirOwnMainModule) {
    const std::string a = out("two_a.txt"), b = out("two_b.txt");
    int status = 0;
    // The command is spelled out here because python() has room for a single --algo. Each algo
    // gets its own result file so that the two can be told apart.
    run(kEnv + kDriver + " " + onFixture(4) + " --algo Python " + kScripts + "protocol.py Algo " + a +
            " --algo Python " + kScripts + "protocol.py Algo " + b + " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(contains(readFile(a), "first_load=True")) << readFile(a);
    EXPECT_TRUE(contains(readFile(b), "first_load=True")) << readFile(b);
    // The texts can be compared whole, although the scripts got different paths, because the
    // output path is not among the words the script records.
    EXPECT_EQ(readFile(a), readFile(b));
}

TEST(PythonProtocol, DefaultClassAndExtensionWidensTheReadsTheEngineSees) {
    // Only the script: the class "Algo" with the Context alone. Its engines widen the shard by
    // (100, 200) and, in the shard's first and last windows, fetch what lies in the extension.
    const std::string result = out("extension.txt");
    // The counts start at -1, so a first or last window that never came would show as -1 in the
    // result. stop() returns a tuple holding one tuple: the outer one is spread into arguments,
    // and accumulate receives the inner one as its single row. The tests on r.end and r.start keep
    // just the reads that reach into the extension.
    const std::string script = scriptFile("extension_script.py",
        "import morvatel\n"
        "class Algo:\n"
        "    def __init__(self, ctx):\n"
        "        self.rows = []\n"
        "    def open(self): pass\n"
        "    def engine(self, ctx): return Engine(ctx)\n"
        "    def accumulate(self, row): self.rows.append(row)\n"
        "    def close(self):\n"
        "        with open('" + result + "', 'w') as f:\n"
        "            for row in self.rows: f.write('%s %d %d %d\\n' % row)\n"
        "class Engine:\n"
        "    def __init__(self, ctx): self.ctx = ctx\n"
        "    def start(self):\n"
        "        self.ctx.extension = (100, 200)\n"
        "        self.before = self.after = -1\n"
        "    def step(self, a, b):\n"
        "        c, s, e = self.ctx.fragment\n"
        "        if a == s: self.before = sum(1 for r in self.ctx.fetch_reads(s - 100, s) if r.end > s - 100)\n"
        "        if b == e: self.after = sum(1 for r in self.ctx.fetch_reads(e, e + 200) if r.start < e + 200)\n"
        "    def stop(self):\n"
        "        c, s, e = self.ctx.fragment\n"
        "        return ((c, s, self.before, self.after),)\n");
    int status = 0;
    // The shard is [1000, 2000) in the script's terms, so the engine looks at [900, 1000) before
    // it and [2000, 2200) after it.
    run(kEnv + kDriver + " " + onFixture(2) + " --shard chrA:1001-2000 --traverse_param 1000 --algo Python " + script +
            " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    // samtools regions are 1-based and inclusive: [900, 1000) is 901-1000, [2000, 2200) 2001-2200.
    const std::string before = run("samtools view -c -F 0x704 " + kBam + " chrA:901-1000");
    // The mask 0x704 is 0x400 + 0x200 + 0x100 + 0x4: duplicates, reads failing quality checks,
    // secondary alignments and unmapped reads are left out. The counts agree only if the script's
    // default fetch drops the same reads.
    const std::string after = run("samtools view -c -F 0x704 " + kBam + " chrA:2001-2200");
    // With no reads on one side, an extension that fetched nothing would still match, so both
    // counts have to be positive.
    ASSERT_GT(std::stoi(before), 0);
    ASSERT_GT(std::stoi(after), 0);
    // The round trip through stoi drops the newline that samtools prints after the number.
    EXPECT_EQ(readFile(result), "chrA 1000 " + std::to_string(std::stoi(before)) + " " +
                                    std::to_string(std::stoi(after)) + "\n");
}

// --------------------------------------------------------------------------------------------
// Failures

TEST(PythonFailures, AFailedScriptCallEndsTheRunWithItsTraceback) {
    // where names the method that has to fail. The two "exit:" cases must end with the same status
    // and error line as the others but print no traceback.
    struct Case {
        std::string where, driverArgs;
        bool traceback;
    } cases[] = {
        {"open", onFixture(2), true},       {"engine", onFixture(2), true},
        {"start", onFixture(2), true},      {"step", onFixture(2), true},
        {"stop", onFixture(2), true},       {"accumulate", onFixture(2), true},
        {"close", onFixture(2), true},      {"run", "--passthru -i " + kBam, true},
        {"exit:step", onFixture(2), false}, {"exit:close", onFixture(2), false},
    };
    for (const Case& c : cases) {
        const DriverRun r = python(c.driverArgs, "fail.py", "Algo " + c.where);
        EXPECT_EQ(r.status, 255) << c.where << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "Python: python execution error")) << c.where << "\n" << r.err;
        // Comparing with the flag checks both directions: a traceback missing from an ordinary
        // failure and one printed for an "exit:" case both fail here.
        EXPECT_EQ(contains(r.err, "Traceback"), c.traceback) << c.where << "\n" << r.err;
        if (c.traceback) {
            // The text carries the method's name, so a failure raised in a different method than
            // the one asked for is noticed.
            EXPECT_TRUE(contains(r.err, "ValueError: boom in " + c.where)) << r.err;
        }
    }
}

TEST(PythonFailures, LoadAndArgumentErrorsStopTheRunBeforeItStarts) {
    struct Case {
        // The segment is everything after "--algo Python", so a case can hold an option, a path
        // that does not exist or nothing at all. python() could not express these, since it puts
        // the scripts folder in front of its script.
        std::string segment;
        std::vector<std::string> messages;
    } cases[] = {
        {kScripts + "fail.py Algo init", {"ValueError: boom in init", "Python: Error loading script file"}},
        // SystemExit while the file runs is a failed load, not the process's exit status.
        {kScripts + "exit_on_load.py", {"Python: Error loading script file"}},
        {kScripts + "not_callable.py", {"Python: Algo is not callable", "Python: Error loading script file"}},
        {kScripts + "protocol.py Missing x", {"AttributeError", "Python: Error loading script file"}},
        {out("no_such_script.py"),
         {"Python: Failed to open script file " + out("no_such_script.py") + ", No such file or directory",
          "Python: Error loading script file"}},
        {"-x " + kScripts + "protocol.py", {"Python: unknown option"}},
        {"", {"Python: missing script file"}},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string err = out("load_err.txt");
        // The error file is reused: the redirection empties it at the start of each run, and the
        // messages are read before the next case.
        run(kEnv + kDriver + " " + onFixture(1) + " --algo Python " + c.segment + " 2>" + err, &status);
        // Set-up errors end with 1, not with the 255 of a call that fails in a running script.
        EXPECT_EQ(status, 1) << c.segment << "\n" << readFile(err);
        // Where two messages are listed, the specific cause and the general load error must both
        // appear; their order is not checked.
        for (const std::string& m : c.messages) EXPECT_TRUE(contains(readFile(err), m)) << m << "\n" << readFile(err);
    }
}

// --------------------------------------------------------------------------------------------
// The module's objects

TEST(PythonModule, CallsGiveTheValuesAndErrorsOfTheTable) {
    // The driver gets a fresh folder as TMPDIR, so the check at the end of the test that it is
    // empty sees files of this run alone.
    const std::string tmp = out("tmpdir");
    std::filesystem::create_directories(tmp);
    const std::string table = out("bad_args.txt");
    int status = 0;
    run("TMPDIR=" + tmp + " " + kEnv + kDriver + " " + onFixture(2) + " --algo Python " + kScripts + "bad_args.py Algo " +
            table + " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    // tail drops the FASTA header line and tr joins the rest, leaving bare bases to put between
    // the quotes of the expected text. The size check below stops the test if samtools gave
    // nothing, as an empty string would otherwise become part of the table.
    const std::string ref10 = run("samtools faidx " + kRef + " chrA:1-10 | tail -n +2 | tr -d '\\n'");
    ASSERT_EQ(ref10.size(), 10u);
    // Name of the first read on chrA:1-1000 that passes the 0x704 filter, which the script's kept
    // read must match.
    const std::string kept = run("samtools view -F 0x704 " + kBam + " chrA:1-1000 | head -1 | cut -f1 | tr -d '\\n'");
    ASSERT_FALSE(kept.empty());
    // The bound is 2^32 - 1, the largest unsigned 32-bit value; reference positions, the read mask
    // and the advance argument are all expected to give this one message.
    const std::string overflow = "OverflowError: value must be between 0 and 4294967295";
    const std::string purged = "RuntimeError: The read has been purged";
    const std::string rg = "[('ID', 'rg1'), ('LB', 'lib1'), ('PL', 'ILLUMINA'), ('SM', 'sample1')]";
    // The rows are compared in order, so a new call in the script needs its row at the same place
    // here. In "extension bool" True is stored as 1, because bool is an integer type in Python.
    // "extension kept" shows the same (10, 1) after the refused values in between, so a failed
    // assignment must leave the old pair alone.
    const std::vector<std::string> expected = {
        "ref\tok '" + ref10 + "'",
        "ref clipped\tok 10",
        "ref negative\t" + overflow,
        "ref too far\t" + overflow,
        "ref reversed\tValueError: start 20 is after end 10",
        "ref unknown contig\tValueError: Failed to fetch the reference bases of nochr:0-10",
        "reads reversed\tValueError: start 20 is after end 10",
        "reads empty window\tok []",
        "reads unknown contig\tok []",
        "reads bad mask\t" + overflow,
        "kept read\tok '" + kept + "'",
        "read after contig fetch\t" + purged,
        "coverage reversed\tValueError: start 20 is after end 10",
        "coverage not a sequence\tTypeError: The third argument is not a sequence",
        "coverage not a read\tTypeError: Element 0 is not a Read object",
        "coverage purged read\t" + purged,
        "advance negative\t" + overflow,
        "extension bool\tok (10, 1)",
        "extension short\tTypeError: The extension attribute value must be a tuple of size 2",
        "extension list\tTypeError: The extension attribute value must be a tuple of size 2",
        "extension text\tTypeError: The extension attribute values must be integers",
        "extension negative\tValueError: The extension attribute values must be between 0 and 4294967295",
        "extension too big\tValueError: The extension attribute values must be between 0 and 4294967295",
        "extension kept\tok (10, 1)",
        "extension delete\tTypeError: Cannot delete the extension attribute",
        "mode read-only\tAttributeError: attribute 'mode' of 'morvatel.Context' objects is not writable",
        "new attribute\tAttributeError: 'morvatel.Context' object has no attribute 'other'",
        "new context\tTypeError: cannot create 'morvatel.Context' instances",
        "tempfile\tok (True, True)",
        "tempfile suffix too long\tValueError: Output file name x has no name before its suffix",
        "engine read\tok True",
        "engine ref\tok '" + ref10 + "'",
        "engine aux missing\tok None",
        "engine aux tag\tok 'rg1'",
        "engine group\tok " + rg,
        "engine kept read next step\t" + purged,
    };
    EXPECT_EQ(splitLines(readFile(table)), expected);
    // The script's temporary files went with the run.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// Reads of a hand-made SAM file: the coverage rule (match blocks only) and every auxiliary
// type, a non-UTF-8 text among them, seen in a non-traversal run through the contig forms.
TEST(PythonModule, CoverageAndAuxiliaryFieldsOfAHandMadeFile) {
    const std::string sam = out("reads.sam"), bam = out("reads.bam");
    // The records are already in coordinate order (10, 99, 101), which the index needs. SAM text
    // has the single integer type i, while BAM stores 8, 16 and 32 bits, signed and unsigned; the
    // values from -5 to 3000000000 are picked to need each of these. The byte \xe9 in XZ is not
    // valid UTF-8, and m95 has neither bases nor qualities.
    testsupport::writeFile(sam,
        "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:1000\n@RG\tID:g1\tSM:s1\n"
        "aux\t0\tchrA\t10\t60\t3S5M2D4M1I2M2H\t*\t0\t0\tACGTACGTACGTACG\tIIIIIIIIIIIIIII\tRG:Z:g1\tXA:A:x\t"
        "Xc:i:-5\tXC:i:200\tXs:i:-3000\tXS:i:60000\tXi:i:-100000\tXI:i:3000000000\tXf:f:1.5\tXZ:Z:caf\xe9\t"
        "XH:H:1AE3\tXb:B:c,1,2\tXB:B:I,4000000000\tXg:B:f,0.5,2\n"
        "m95\t0\tchrA\t99\t60\t95M\t*\t0\t0\t*\t*\tRG:Z:g1\n"
        "d5\t0\tchrA\t101\t60\t5M2D5M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g1\n");
    int status = 0;
    // The index is needed because the script fetches by region.
    run("samtools view -b -o " + bam + " " + sam + " && samtools index " + bam, &status);
    ASSERT_EQ(status, 0);
    const std::string result = out("reads.txt");
    // There is no current shard in a non-traversal run, so fetch_reads is given the contig by
    // name. Encoding XZ with surrogateescape must bring back the file's own bytes, 63 61 66 e9,
    // and NM, a tag the read lacks, must give None.
    const std::string script = scriptFile("reads_script.py",
        "import morvatel\n"
        "class Algo:\n"
        "    def __init__(self, ctx): self.ctx = ctx\n"
        "    def open(self): pass\n"
        "    def run(self):\n"
        "        c = self.ctx\n"
        "        with open('" + result + "', 'w') as f:\n"
        "            f.write('%r\\n' % (c.coverage(100, 110, c.fetch_reads('chrA', 100, 110)),))\n"
        "            r = c.fetch_reads('chrA', 0, 20)[0]\n"
        "            f.write('%s %r %r\\n' % (r.name, r.cigar, r.cigar_blocks))\n"
        "            f.write('%r\\n' % (r.aux(),))\n"
        "            f.write('%s %r %r\\n' % (r.aux('XZ').encode('utf-8', 'surrogateescape').hex(), r.aux('Xb'), r.aux('NM')))\n"
        "            f.write('%r %r %r %r\\n' % (r.group['SM'], r.mate_chr, r.mate_start, r.insert_size))\n"
        "    def close(self): pass\n");
    run(kEnv + kDriver + " --passthru -i " + bam + " --algo Python " + script + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    // Coverage of 100-110: m95 spans [98, 193) and adds 1 everywhere; d5 matches [100, 105) and
    // [107, 112), so its deletion leaves 1 at 105 and 106. Each CIGAR block is operation,
    // reference start and end, read start and end: 3S stays at reference 9 and uses bases 0-3, 5M
    // then covers 9-14 and 3-8, and the final 2H gives no block. The absent mate has position -1,
    // which reads as 4294967295 in unsigned 32 bits.
    EXPECT_EQ(splitLines(readFile(result)),
              (std::vector<std::string>{
                  "(2, 2, 2, 2, 2, 1, 1, 2, 2, 2)",
                  "aux '3S5M2D4M1I2M2H' [('S', 9, 9, 0, 3), ('M', 9, 14, 3, 8), ('D', 14, 16, 8, 8), "
                  "('M', 16, 20, 8, 12), ('I', 20, 20, 12, 13), ('M', 20, 22, 13, 15)]",
                  "[('RG', 'g1'), ('XA', 'x'), ('Xc', -5), ('XC', 200), ('Xs', -3000), ('XS', 60000), "
                  "('Xi', -100000), ('XI', 3000000000), ('Xf', 1.5), ('XZ', 'caf\\udce9'), ('XH', '1AE3'), "
                  "('Xb', (1, 2)), ('XB', (4000000000,)), ('Xg', (0.5, 2.0))]",
                  "636166e9 (1, 2) None",
                  "'s1' None 4294967295 0",
              }));
}

// --------------------------------------------------------------------------------------------
// On the data set, against samtools and pysam

struct DataSet {
    // An empty dir is what dataSet() takes to mean that the data set is not there.
    std::string dir, ref, bam;
    std::string region = "--interval ";  // three contigs keep the comparisons quick
    std::vector<std::string> contigs;
};

// The paths and the BED file are made once, on the first call, and shared by the later ones. The
// result is null without the data set, so the tests assert its presence before they dereference
// it.
const DataSet* dataSet() {
    static DataSet d = [] {
        DataSet s;
        if (!testsupport::dataSetPresent(&s.dir)) return s;
        s.ref = s.dir + "/ref.fa";
        s.bam = s.dir + "/sample1.bam";
        const std::vector<std::string> fai = splitLines(readFile(s.ref + ".fai"));
        // The index has one line per contig with the name in front of the first tab; a genome with
        // fewer than three contigs gives a shorter list.
        for (size_t i = 0; i < fai.size() && i < 3; ++i) s.contigs.push_back(fai[i].substr(0, fai[i].find('\t')));
        const std::string bed = out("dataset.bed");
        std::string text;
        for (size_t i = 0; i < s.contigs.size(); ++i) {
            const std::string& line = fai[i];
            const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            // The second index column is the contig length, so the BED line covers the whole
            // contig. For a line starting "chrA\t60000\t" the tabs are at 4 and 10, and substr(5,
            // 5) gives "60000".
            text += s.contigs[i] + "\t0\t" + line.substr(t1 + 1, t2 - t1 - 1) + "\n";
        }
        testsupport::writeFile(bed, text);
        s.region += bed;
        return s;
    }();
    return d.dir.empty() ? nullptr : &d;
}

TEST(PythonDataSet, WindowCountsEqualSamtools) {
    std::string unused;
    // A missing data set fails the test rather than skipping it, and it must be checked before the
    // next line, where dataSet() would return null.
    ASSERT_TRUE(testsupport::dataSetPresent(&unused));
    const DataSet& d = *dataSet();
    const std::string counts = out("window_counts.tsv");
    const DriverRun r = python("-t 4 -r " + d.ref + " -i " + d.bam + " " + d.region, "window_count.py", "Algo " + counts);
    ASSERT_EQ(r.status, 0) << r.err;
    // The same table from samtools: each read counted in the window where it starts.
    std::string contigs;
    for (const std::string& c : d.contigs) contigs += " " + c;
    const std::string oracle = out("window_counts_samtools.tsv");
    int status = 0;
    // Columns 3 and 4 are the contig and the 1-based start, all that is needed to place a read in
    // a window.
    run("samtools view -F 0x704 " + d.bam + contigs + " | cut -f3,4 > " + oracle + ".pos", &status);
    ASSERT_EQ(status, 0);
    // The first file fills n by contig and window, the second prints the driver's rows with the
    // samtools count in place of its own. Starts count from 1, hence the -1: start 1000 falls in
    // window 0, start 1001 in window 1. Adding 0 turns an unset entry into 0. As the rows come
    // from the driver's table, a window it left out cannot differ here; the comparison of totals
    // below notices its reads.
    const std::string awk =
        "awk 'BEGIN{FS=OFS=\"\\t\"} NR==FNR{n[$1\" \"int(($2-1)/1000)]++; next} "
        "{print $1,$2,$3,n[$1\" \"int($2/1000)]+0}' " + oracle + ".pos " + counts + " > " + oracle;
    run(awk, &status);
    ASSERT_EQ(status, 0);
    // Guards against a nearly empty table, which would agree with samtools without showing much.
    EXPECT_GT(splitLines(readFile(counts)).size(), 100u);
    EXPECT_TRUE(testsupport::sameOutput("cat " + counts, "cat " + oracle));
    // Every read was counted once.
    EXPECT_EQ(run("awk '{s+=$4} END{print s}' " + counts), run("wc -l < " + oracle + ".pos | tr -d ' '"));
}

TEST(PythonDataSet, CoverageEqualsSamtoolsDepth) {
    std::string unused;
    ASSERT_TRUE(testsupport::dataSetPresent(&unused));
    const DataSet& d = *dataSet();
    const std::string depth = out("coverage.tsv");
    const DriverRun r = python("-t 4 -r " + d.ref + " -i " + d.bam + " " + d.region, "coverage_dump.py", "Algo " + depth);
    ASSERT_EQ(r.status, 0) << r.err;
    // samtools depth: the same flag filter by default; deletions are not counted without -J.
    std::string cmd = "(";
    // One depth call per contig, in the order of the reference index, inside a subshell so that
    // their outputs form one stream to compare. -a also prints positions of depth 0, so the script
    // has to write those too.
    for (const std::string& c : d.contigs) cmd += "samtools depth -a -r " + c + " " + d.bam + ";";
    cmd += ")";
    EXPECT_TRUE(testsupport::sameOutput("cat " + depth, cmd));
}

TEST(PythonDataSet, ReadFieldsEqualPysam) {
    std::string unused;
    ASSERT_TRUE(testsupport::dataSetPresent(&unused));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const DataSet& d = *dataSet();
    const std::string subset = out("subset.bam");
    std::string contigs;
    for (const std::string& c : d.contigs) contigs += " " + c;
    int status = 0;
    // The checker gets the same small BAM as the driver, so both sides see the reads of the chosen
    // contigs and no others.
    run("samtools view -b -o " + subset + " " + d.bam + contigs + " && samtools index " + subset, &status);
    ASSERT_EQ(status, 0);
    // 1796 is 0x704 in decimal, the filter used with samtools above; 0 filters nothing, so
    // duplicates, secondary alignments and the like are compared as well.
    for (const std::string mask : {"1796", "0"}) {
        const std::string dump = out("reads_" + mask + ".jsonl");
        const DriverRun r = python("-t 4 -r " + d.ref + " -i " + subset + " " + d.region, "read_dump.py",
                             "Algo " + dump + " " + mask);
        ASSERT_EQ(r.status, 0) << r.err;
        // stderr is merged into the captured text so that a Python error shows up in the failure
        // message.
        const std::string check = run(testsupport::python3() + " " + kScripts + "check_reads.py " + dump + " " + subset +
                                          " " + mask + " 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << check;
        // A zero status is not enough: the checker must also have printed its "ok " line.
        EXPECT_TRUE(contains(check, "ok ")) << check;
    }
}

// --------------------------------------------------------------------------------------------
// The interpreter lives in a module loaded by the first Python algo

// Compiled extension modules (numpy's) resolve the interpreter's symbols in the process-wide scope,
// where a module loaded on its own does not put libpython by itself.
TEST(PythonPlugin, AScriptImportingNumpyCountsAsThePlainOne) {
    // Checked first so that a missing numpy is reported as such and not as a failed script load.
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    const std::string plain = out("numpy_plain.tsv"), withNumpy = out("numpy_counts.tsv");
    DriverRun r = python(onFixture(4) + " --traverse_param 5000/500", "window_count.py", "Algo " + plain);
    ASSERT_EQ(r.status, 0) << r.err;
    r = python(onFixture(4) + " --traverse_param 5000/500", "numpy_count.py", "Algo " + withNumpy);
    ASSERT_EQ(r.status, 0) << r.err;
    // The equality below would also hold for two empty files, so the plain table must have some
    // rows.
    EXPECT_GT(splitLines(readFile(plain)).size(), 10u);
    EXPECT_EQ(readFile(withNumpy), readFile(plain));
}

// Only the module links libpython: the driver starts without it, a Python run maps it.
TEST(PythonPlugin, OnlyAPythonRunMapsLibpython) {
    int status = 0;
    // ldd lists the libraries the program is linked against, directly or through others. Finding
    // libc.so proves that the list was really produced; without that, an empty answer would pass
    // the libpython check.
    const std::string libs = run("ldd " + kDriver + " 2>&1", &status);
    ASSERT_EQ(status, 0) << libs;
    ASSERT_TRUE(contains(libs, "libc.so")) << libs;
    EXPECT_FALSE(contains(libs, "libpython")) << libs;

    const std::string maps = out("maps.txt");
    // The script runs inside the driver's process, so /proc/self/maps shows what the driver itself
    // has mapped at that moment.
    const std::string script = scriptFile("maps.py",
                                          "class Algo:\n"
                                          "    def __init__(self, ctx, out):\n"
                                          "        self.out = out\n"
                                          "    def open(self):\n"
                                          "        pass\n"
                                          "    def run(self):\n"
                                          "        open(self.out, 'w').write(open('/proc/self/maps').read())\n"
                                          "    def close(self):\n"
                                          "        pass\n");
    run(kEnv + kDriver + " --passthru -i " + kBam + " --algo Python " + script + " Algo " + maps + " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(contains(readFile(maps), "/libpython3")) << readFile(maps);
}

// A module that is there but cannot be loaded ends the run at set-up with the loader's reason; the
// program looks beside itself first, so a copy of it in a folder of its own finds the damaged one.
TEST(PythonPlugin, AModuleThatCannotLoadEndsTheRunNamingIt) {
    testsupport::TempDir tmp("python_module");
    const std::filesystem::path program = std::filesystem::path(tmp.path()) / "driver";
    std::error_code ec;
    // A hard link gives the program a second path without copying it. Links cannot cross file
    // systems, so when the temporary folder is on another one the error code is set and the file
    // is copied instead.
    std::filesystem::create_hard_link(kDriver, program, ec);
    if (ec) std::filesystem::copy_file(kDriver, program);
    testsupport::writeFile(tmp.path() + "/morvatel_python.so", "not a shared object\n");
    int status = 0;
    const std::string errFile = out("bad_module_err.txt");
    run(kEnv + program.string() + " " + onFixture(1) + " --algo Python " + kScripts + "window_count.py Algo " +
            out("never.tsv") + " 2>" + errFile,
        &status);
    const std::string err = readFile(errFile);
    EXPECT_EQ(status, 1) << err;
    EXPECT_TRUE(contains(err, "Python: cannot load the Python module: ")) << err;
    EXPECT_TRUE(contains(err, tmp.path() + "/morvatel_python.so")) << err;
    // No result file may exist: the run has to stop before the script writes anything.
    EXPECT_FALSE(std::filesystem::exists(out("never.tsv")));
}

// --------------------------------------------------------------------------------------------

TEST(PythonMemory, ResidentMemoryStaysFlatOverTenThousandWindows) {
    // 12,000 windows of 5 bases over one contig; resident memory is read after 2000 windows, after
    // 7000 and after the last, inside the pass (the end of the run allocates for its own reasons).
    // A leak per window grows both halves alike; a one-off allocation of the run (a helper thread
    // or an allocator arena that a loaded machine's scheduling brings in late) grows only one.
    // So the run fails when both halves grow by more than 2.5% of the first reading: the same
    // 34 bytes per window a 5% bound over all 10,000 windows allows.
    const std::string result = out("memory.txt");
    // The address sanitizer's quarantine would hold every freed block: measured without it.
    int status = 0;
    // A shard size of 1,000,000 is larger than chrA, so one engine takes the whole contig; its
    // 60,000 bases in steps of 5 make the 12,000 windows. A single thread keeps other workers'
    // allocations out of the readings.
    run("ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0 " + kDriver + " " + onFixture(1) +
            " --interval chrA --traverse_param 1000000/5 --algo Python " + kScripts + "memory.py Algo " + result + " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    long windows = 0, early = 0, middle = 0, late = 0;
    // The script writes the window count and then the three readings; fewer than four numbers
    // would leave zeros and make the comparison below meaningless.
    ASSERT_EQ(std::sscanf(readFile(result).c_str(), "%ld %ld %ld %ld", &windows, &early, &middle, &late), 4);
    EXPECT_GE(windows, 12000);  // growth over at least 10,000 windows
    ASSERT_GT(early, 0);
    const double bound = 0.025 * (double)early;
    // Both halves must pass the bound to fail. With a first reading of 40,000 kB the bound is
    // 1,000 kB: growth of 1,200 and then 300 passes, 1,200 and then 1,100 fails. Shrinking memory
    // gives a negative difference and passes.
    EXPECT_FALSE(middle - early > bound && late - middle > bound)
        << early << " kB after 2000 windows, " << middle << " kB after 7000, " << late << " kB after the last";
}

// Two Python algos at 8 threads, their engines calling into the interpreter from every worker:
// the same outputs as one thread.
TEST(PythonThreads, TwoAlgosAtEightThreadsMatchOneThread) {
    std::string outputs[2];
    for (int i = 0; i < 2; ++i) {
        // The single-thread run comes first and serves as the reference. The thread count is part
        // of the file names, so the files of both runs remain for inspection until the folder
        // goes.
        const int t = i == 0 ? 1 : 8;
        const std::string counts = out("threads_counts" + std::to_string(t) + ".tsv");
        const std::string reads = out("threads_reads" + std::to_string(t) + ".jsonl");
        int status = 0;
        run(kEnv + kDriver + " " + onFixture(t) + " --traverse_param 5000/500 --algo Python " + kScripts +
                "window_count.py Algo " + counts + " --algo Python " + kScripts + "read_dump.py Algo " + reads +
                " 2>/dev/null",
            &status);
        ASSERT_EQ(status, 0) << "threads " << t;
        outputs[i] = readFile(counts) + readFile(reads);
        // Ensures that enough reads went through the interpreter for equal outputs to mean
        // something.
        EXPECT_GT(splitLines(readFile(reads)).size(), 2000u);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
