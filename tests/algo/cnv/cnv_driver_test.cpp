// dataset tests: CnvDriver.CoverageCountsMatchPysamAndDoNotDependOnThreadsOrShards:CnvDriver.PanelOfNormalsAgainstNumpyAndH5py
// The CNV algo run through the driver: read counts against pysam, panels of normals against a
// numpy recomputation and h5py, tangent-normal tables, determinism, and refused inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

// Runs the driver as a shell command and judges it by exit status, log text and the files it
// leaves in a temporary folder. Data goes from reads or a coverage table to a panel of normals,
// and from a tumour and that panel to a tangent-normal table and segments. Python scripts
// recompute the numbers or damage the inputs, and runs that should agree are compared byte for
// byte. Later steps read the files of earlier ones, so a failed step ends its test through an
// ASSERT.
const std::string kDriver = MORVATEL_DRIVER;
const std::string kData = MORVATEL_TEST_DATA;
// The Python scripts are reached relative to the test data folder, so the two folders have to keep
// their places to each other.
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

std::string py() { return testsupport::python3(); }

// The derived normals of the shared data set, made once per run under a lock.
std::string normals(const std::string& ds) {
    // The folder sits beside the data set and outlives the test, so later runs reuse it. The
    // presence of t.bed is taken to mean that the whole folder is ready.
    const std::string out = ds + ".cnv-normals";
    if (!std::filesystem::exists(out + "/t.bed")) {
        int st = 0;
        // t.bed is looked for again once the lock is held, because another process may have made
        // the folder while this one waited. Without the second look both would derive the normals.
        const std::string log = run("flock " + ds + ".cnv.lock sh -c '[ -f " + out + "/t.bed ] || exec " + kData +
                                        "/cnv/derive-normals.sh " + ds + " " + out + "' 2>&1",
                                    &st);
        // A gtest ASSERT cannot be used in a function that returns a value, so a failure is
        // recorded here and the path is returned anyway. The caller's next driver run then has to
        // stop the test.
        EXPECT_EQ(st, 0) << log;
    }
    return out;
}

// Error output is merged into the returned text, so the tests can search it for messages. The
// arguments pass through the shell, which splits them at spaces and expands patterns.
std::string driver(const std::string& args, int* status = nullptr) {
    return run(kDriver + " " + args + " 2>&1", status);
}

// The order n1 to n6 is fixed, so runs over the same normals can be compared byte for byte. Each
// entry begins with a space and can be appended straight to other options.
std::string inputs(const std::string& dir) {
    std::string s;
    for (int i = 1; i <= 6; ++i) s += " -i " + dir + "/n" + std::to_string(i) + ".bam";
    return s;
}

// The table made at 8 threads is the reference. It is checked against pysam once, and the other
// runs then only have to equal it byte for byte. A missing Python module or data set fails the
// test instead of skipping it.
TEST(CnvDriver, CoverageCountsMatchPysamAndDoNotDependOnThreadsOrShards) {
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string nd = normals(ds);
    testsupport::TempDir w("cnv_cov");
    const std::string ref = " -r " + ds + "/ref.fa";
    int st = 0;
    std::string log = driver("-t 8" + ref + inputs(nd) + " --algo CNV --target " + nd + "/t.bed --create_coverage " +
                                 w / "cov.tsv",
                             &st);
    ASSERT_EQ(st, 0) << log;
    // Only the first three characters are compared, so the script may print details after "ok "
    // without breaking the test.
    EXPECT_EQ(run(py() + " " + kHere + "/count_oracle.py " + w / "cov.tsv" + " " + nd + "/n*.bam").substr(0, 3), "ok ");
    // The first setting changes the thread count alone, the second keeps 8 threads and changes how
    // the genome is cut up.
    for (const std::string opts : {"-t 1", "-t 8 --traverse_param 10000/1000"}) {
        log = driver(opts + ref + inputs(nd) + " --algo CNV --target " + nd + "/t.bed --create_coverage " + w / "again.tsv",
                     &st);
        ASSERT_EQ(st, 0) << log;
        EXPECT_EQ(testsupport::readFile(w / "again.tsv"), testsupport::readFile(w / "cov.tsv")) << opts;
    }
    // Reads of one sample in two read groups add to one column.
    const std::string two = w / "two.bam";
    // The @RG line is printed twice, the second time with only its ID changed, so both read groups
    // keep the same sample name. Every third line of the SAM text then has its RG tag moved to the
    // new group. The result is indexed before the driver reads it.
    run("samtools view -h " + nd + "/n1.bam | awk 'BEGIN{OFS=\"\\t\"} /^@RG/{print; sub(\"ID:n1_rg\",\"ID:n1_b\"); print; next} "
        "/^@/{print; next} {if (NR % 3 == 0) sub(\"RG:Z:n1_rg\",\"RG:Z:n1_b\"); print}' | samtools view -b -o " + two + " && samtools index " + two);
    log = driver("-t 4" + ref + " -i " + two + " -i " + nd + "/n2.bam -i " + nd + "/n3.bam --algo CNV --target " + nd +
                     "/t.bed --create_coverage " + w / "rg.tsv",
                 &st);
    ASSERT_EQ(st, 0) << log;
    // The script gets the same three BAMs as the driver, in the same order. The split BAM must
    // count like any other single sample, although its reads carry two group IDs.
    EXPECT_EQ(run(py() + " " + kHere + "/count_oracle.py " + w / "rg.tsv" + " " + two + " " + nd + "/n2.bam " + nd +
                  "/n3.bam")
                  .substr(0, 3),
              "ok ");
}

TEST(CnvDriver, PanelOfNormalsAgainstNumpyAndH5py) {
    ASSERT_TRUE(testsupport::pythonModulePresent("h5py"));
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    ASSERT_TRUE(testsupport::toolPresent("h5diff"));
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string nd = normals(ds);
    testsupport::TempDir w("cnv_pon");
    const std::string ref = " -r " + ds + "/ref.fa";
    int st = 0;
    // This run also leaves the counted table beside the panel as pon.h5.targetWeights. The checks
    // below use it both as the input of the recomputation and as a coverage table.
    std::string log = driver("-t 8" + ref + inputs(nd) + " --algo CNV --target " + nd + "/t.bed --create_pon " + w / "pon.h5", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_NE(log.find("Saving panel of normals to " + w / "pon.h5"), std::string::npos);
    EXPECT_EQ(run(py() + " " + kHere + "/pon_oracle.py " + w / "pon.h5.targetWeights" + " " + w / "pon.h5"), "ok\n");
    // Same bytes at one thread, and from the coverage table instead of the reads.
    log = driver("-t 1" + ref + inputs(nd) + " --algo CNV --target " + nd + "/t.bed --create_pon " + w / "pon1.h5", &st);
    ASSERT_EQ(st, 0) << log;
    // cmp prints nothing when the files are equal. Its error output is captured too, so a missing
    // file gives text and fails the comparison as a difference would.
    EXPECT_EQ(run("cmp " + w / "pon.h5" + " " + w / "pon1.h5" + " 2>&1"), "");
    // No reads and no target file are given here, because the table already holds the targets and
    // their counts. Equal bytes show that writing and reading the table loses nothing the panel
    // depends on.
    log = driver("-t 8" + ref + " --algo CNV --coverage " + w / "pon.h5.targetWeights" + " --create_pon " + w / "cov.h5", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(run("cmp " + w / "pon.h5" + " " + w / "cov.h5" + " 2>&1"), "");

    // The tumour (the data set's own sample) against the panel, and against a copy h5py wrote.
    log = driver("-t 8" + ref + " -i " + ds + "/sample1.bam --algo CNV --pon " + w / "pon.h5" + " " + w / "t.seg", &st);
    ASSERT_EQ(st, 0) << log;
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // file begins with the header.
    EXPECT_EQ(testsupport::readFile(w / "t.seg").rfind("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean", 0), 0u);
    // With four files the script also checks the tumour's tangent-normal table, not only the
    // panel.
    EXPECT_EQ(run(py() + " " + kHere + "/pon_oracle.py " + w / "pon.h5.targetWeights" + " " + w / "pon.h5" + " " +
                  w / "t.seg.targetWeights" + " " + w / "t.seg.tn.tsv"),
              "ok\n");
    // The copy holds the same panel written by another library. The calls made from it must be the
    // same, so the reader may not depend on how the driver itself lays out an HDF5 file. The run
    // below also uses 1 thread in place of 8.
    EXPECT_EQ(run(py() + " " + kHere + "/pon_oracle.py --copy " + w / "pon.h5" + " " + w / "copy.h5"), "ok\n");
    log = driver("-t 1" + ref + " -i " + ds + "/sample1.bam --algo CNV --pon " + w / "copy.h5" + " " + w / "c.seg", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(testsupport::readFile(w / "c.seg.tn.tsv"), testsupport::readFile(w / "t.seg.tn.tsv"));
    EXPECT_EQ(testsupport::readFile(w / "c.seg"), testsupport::readFile(w / "t.seg"));
    // A panel naming one target twice would give two targets one row of the counts.
    ASSERT_EQ(run(py() + " " + kHere + "/damage_panel.py " + w / "pon.h5" + " " + w.path() + " repeated-name"), "ok\n");
    log = driver("-t 1" + ref + " -i " + ds + "/sample1.bam --algo CNV --pon " + w / "repeated-name.h5" + " " + w / "r.seg", &st);
    EXPECT_NE(st, 0);
    // The message is matched in two parts because the repeated name stands between them, and the
    // test does not fix which target the script repeats.
    EXPECT_NE(log.find("Panel of Normals file " + w / "repeated-name.h5" + " is not usable: target name "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" is not unique in /raw_targets/index"), std::string::npos) << log;
}

// Synthetic normals and a tumour with a one-copy loss and a one-copy gain: the tangent-normal
// signal over them sits at log2(1/2) and log2(3/2).
TEST(CnvDriver, TangentSignalOverPlantedChanges) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    testsupport::TempDir w("cnv_tn");
    const std::string gen = kHere + "/synthetic_coverage.py";
    // The generator writes the reference and the coverage tables of the normals and the tumour
    // into the folder, so no BAM is needed in this test.
    ASSERT_EQ(run(py() + " " + gen + " " + w.path()), "ok\n");
    int st = 0;
    std::string log = driver("-t 2 -r " + w / "ref.fa" + " --algo CNV --coverage " + w / "normals.tsv" + " --create_pon " +
                                 w / "pon.h5",
                             &st);
    ASSERT_EQ(st, 0) << log;
    log = driver("-t 2 -r " + w / "ref.fa" + " --algo CNV --coverage " + w / "tumour.tsv" + " --pon " + w / "pon.h5" +
                     " " + w / "t.seg",
                 &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(run(py() + " " + kHere + "/pon_oracle.py " + w / "normals.tsv" + " " + w / "pon.h5" + " " +
                  w / "tumour.tsv" + " " + w / "t.seg.tn.tsv"),
              "ok\n");
    // Targets are grouped by the part of their name before the underscore, so flat_4 counts under
    // flat. The value in column 5 is averaged for each group, which lets the noise of single
    // targets cancel out.
    const std::string means = run("awk 'NR>1 { split($4, a, \"_\"); k = a[1]; s[k] += $5; n[k]++ } END { printf \"%.3f %.3f %.3f\", "
                                  "s[\"del\"]/n[\"del\"], s[\"dup\"]/n[\"dup\"], s[\"flat\"]/n[\"flat\"] }' " +
                                  w / "t.seg.tn.tsv");
    double del = 0, dup = 0, flat = 0;
    ASSERT_EQ(std::sscanf(means.c_str(), "%lf %lf %lf", &del, &dup, &flat), 3) << means;
    // A loss should sit at log2(0.5) = -1 and a gain at log2(1.5), about 0.585. The tolerance of
    // 0.15 keeps both well apart from the flat level at 0.
    EXPECT_NEAR(del, std::log2(0.5), 0.15);
    EXPECT_NEAR(dup, std::log2(1.5), 0.15);
    EXPECT_NEAR(flat, 0, 0.15);
}

TEST(CnvDriver, RefusedSettingsAndInputs) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir w("cnv_bad");
    ASSERT_EQ(run(py() + " " + kHere + "/synthetic_coverage.py " + w.path()), "ok\n");
    const std::string ref = "-r " + w / "ref.fa";
    const std::string cov = " --coverage " + w / "normals.tsv";
    // Four targets, an all-zero target, three samples.
    run("head -7 " + w / "normals.tsv" + " > " + w / "four.tsv");
    run("awk 'BEGIN{OFS=\"\\t\"} /^contig/{print $1,$2,$3,$4,$5,$6,$7; next} /^#/{print; next} "
        "{if (NR == 10) {$5 = 0; $6 = 0; $7 = 0} print $1,$2,$3,$4,$5,$6,$7}' " + w / "normals.tsv" + " > " + w / "three.tsv");
    run("awk 'NR == 12 { sub(/\\tflat_[0-9]*\\t/, \"\\tflat_0\\t\") } { print }' " + w / "normals.tsv" + " > " + w / "dup.tsv");
    // A BED whose fifth target ends past its 100 kb contig, a read-less BAM of the two contigs,
    // an empty and a missing panel.
    run("awk 'BEGIN{OFS=\"\\t\"} NR == 5 {$3 = 100500} {print}' " + w / "t.bed" + " > " + w / "long.bed");
    run("printf '@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:100000\\n@SQ\\tSN:chr2\\tLN:100000\\n@RG\\tID:r1\\tSM:s1\\n' | "
        "samtools view -b -o " + w / "none.bam" + " - && samtools index " + w / "none.bam");
    testsupport::writeFile(w / "empty.h5", "");
    // The BAM has a read group with a sample and both contigs but no reads, so cases using it get
    // as far as the target file and padding checks without any counting.
    const std::string bam = " -i " + w / "none.bam";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {ref + " --algo CNV" + cov + " --kmax 50 --create_coverage " + w / "o", "CNV: nmin should be larger than 4 * kmax."},
        {ref + " --algo CNV" + cov + " --target_min_split 9 --create_coverage " + w / "o",
         "CNV: Split size is too small to be feasible for CNV."},
        {ref + " --algo CNV" + cov + " --min_target_per_segment 6 --create_coverage " + w / "o",
         "CNV: min_target_per_segment value 6 is out of range [2, 5]."},
        {ref + " --algo CNV" + cov + " --truncate_percentile 60 --create_coverage " + w / "o",
         "CNV: truncate_percentile value 60 is out of range [0.000000, 49.000000]."},
        {ref + " --algo CNV" + cov + " --nperm 50 --create_coverage " + w / "o", "CNV: nperm value 50 is not an integer >= 100."},
        {ref + " --algo CNV" + cov + " --nperm x --create_coverage " + w / "o", "CNV: Invalid nperm value x."},
        {ref + " --algo CNV" + cov + " --nperm 2000000000 --create_coverage " + w / "o",
         "CNV: nperm value 2000000000 is not an integer <= 1000000."},
        {ref + " --algo CNV" + cov + " --undo_splits none --create_coverage " + w / "o",
         "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
        {ref + " --algo CNV" + cov + " --target " + w / "t.bed --create_coverage " + w / "o",
         "CNV: No need to specify --target when coverage file is specified."},
        {ref + " --algo CNV --pon " + w / "p.h5 --target " + w / "t.bed " + w / "o",
         "CNV: No need to specify --target when Panel of Normal (PoN) file is specified."},
        {ref + " --algo CNV --create_coverage " + w / "o", "CNV: missing target file."},
        {ref + " --algo CNV" + cov + " --create_coverage", "CNV: missing output file"},
        {ref + " --algo CNV" + cov + " --create_coverage a b", "CNV: extra argument after output"},
        {"--algo CNV" + cov + " --create_coverage " + w / "o", "CNV: missing reference"},
        {ref + " --algo CNV" + cov + " --create_pon --pon x.h5 " + w / "o",
         "CNV: You should not define input Panel of Normals(PoN) file to create PoN."},
        {ref + " --algo CNV" + cov + " " + w / "o", "CNV: You need to define the file of Panel of Normals to run CNV"},
        {ref + " --algo CNV" + cov + " --create_pon --create_coverage " + w / "o",
         "CNV: --create_pon and --create_coverage cannot be given together"},
        {ref + " --algo CNV --target " + w / "t.bed --create_pon " + w / "o",
         "CNV: You need to specify either the input BAM file(s) or input target weight file"},
        {ref + " --algo CNV --coverage " + w / "four.tsv --create_coverage " + w / "o", "Need more target probes for CNV calling."},
        {ref + " --algo CNV --coverage " + w / "dup.tsv --create_coverage " + w / "o", "Target name flat_0 is not unique"},
        {ref + " --algo CNV" + cov + " --pon " + w / "normals.tsv " + w / "o",
         "Failed to open Panel of Normals input file. Panel of Normals file " + w / "normals.tsv is corrupted"},
        {ref + " --algo CNV" + cov + " --pon " + w / "empty.h5 " + w / "o",
         "Failed to open Panel of Normals input file. Panel of Normals file " + w / "empty.h5 is corrupted"},
        {ref + " --algo CNV" + cov + " --pon " + w / "none.h5 " + w / "o",
         "Failed to open Panel of Normals input file. " + w / "none.h5: No such file or directory"},
        {ref + bam + " --algo CNV --target " + w / "long.bed --create_coverage " + w / "o",
         "CNV: target flat_4 in " + w / "long.bed line 5 ends at 100500, past the end of contig chr1 (100000 bases)."},
        {ref + bam + " --algo CNV --target " + w / "missing.bed --create_coverage " + w / "o",
         "CNV: Cannot load target file " + w / "missing.bed."},
        {ref + bam + " --algo CNV --target " + w / "t.bed --target_padding 12abc --create_coverage " + w / "o",
         "CNV: Invalid target_padding value 12abc."},
        {ref + bam + " --algo CNV --target " + w / "t.bed --target_padding 1e999 --create_coverage " + w / "o",
         "CNV: Invalid target_padding value 1e999."},
        {ref + bam + " --algo CNV --target " + w / "t.bed --target_padding 2147483647 --create_coverage " + w / "o",
         "CNV: target_padding value 2147483647 is out of range [0, 10000000]."},
        {ref + " --algo CNV" + cov + " --truncate_percentile nan --create_coverage " + w / "o",
         "CNV: Invalid truncate_percentile value nan."},
    };
    // The cases are independent, but most name the same output, so a file left by one refused run
    // would fail the later cases as well. The expected message may stand anywhere in the log. As
    // an example of the limits, --kmax 50 needs an nmin above 4 * 50 = 200, which the default does
    // not meet.
    for (const auto& c : cases) {
        int st = 0;
        const std::string log = driver(c.args, &st);
        EXPECT_NE(st, 0) << c.args;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.args << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(w / "o")) << c.args;
    }
    // A debug run lists the processed targets beside the output, not in the working directory.
    int dst = 0;
    run("mkdir -p " + w / "out");
    // The command changes into the temporary folder and names its output relative to it. A list
    // written to the working directory would then turn up as processed.bed in that folder, which
    // is checked below. The driver's own path has to stay valid after the change of folder.
    const std::string dlog2 = run("cd " + w.path() + " && " + kDriver + " " + ref + " --algo CNV" + cov +
                                      " --debug 1 --create_coverage out/c.tsv 2>&1",
                                  &dst);
    ASSERT_EQ(dst, 0) << dlog2;
    EXPECT_NE(dlog2.find("targetWeights = out/c.tsv."), std::string::npos) << dlog2;
    // Starts in this list are 0-based, so flat_0 at 1000-1300 is the target that panels give as
    // 1001-1300. Synthetic targets are 300 bases long and start every 1500 bases.
    EXPECT_EQ(run("head -2 " + w / "out/c.tsv.processed.bed"), "chr1\t1000\t1300\tflat_0\nchr1\t2500\t2800\tflat_1\n");
    EXPECT_FALSE(std::filesystem::exists(w / "processed.bed"));
    // Three samples with an all-zero target make a panel; the zero target is not in it.
    int st = 0;
    std::string log = driver(ref + " --algo CNV --coverage " + w / "three.tsv --create_pon " + w / "three.h5", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(run(py() + " " + kHere + "/pon_oracle.py " + w / "three.tsv" + " " + w / "three.h5"), "ok\n");
}

// Panels damaged one way each, called with the synthetic tumour: every one is refused when it is
// loaded, naming the panel and the first bad target or dataset, before any output is written.
// Unchecked, most of these panels give other segments with status 0: the lists and matrices are
// checked against each other and against the reference. A row with a table edit calls a tumour
// table changed the same way, as a table counted over that panel's targets would be; otherwise
// the table's own comparison with the panel would refuse first.
TEST(CnvDriver, DamagedPanelsAreRefused) {
    ASSERT_TRUE(testsupport::pythonModulePresent("h5py"));
    testsupport::TempDir w("cnv_damaged");
    ASSERT_EQ(run(py() + " " + kHere + "/synthetic_coverage.py " + w.path()), "ok\n");
    int st = 0;
    std::string log = driver("-r " + w / "ref.fa --algo CNV --coverage " + w / "normals.tsv --create_pon " + w / "pon.h5", &st);
    ASSERT_EQ(st, 0) << log;
    // Two kinds of damage share this message. Whether the matrix is read from a moved address or
    // has one value changed, what gives it away is that the stored pseudo-inverse no longer
    // belongs to it.
    const std::string pinvBroken = "/reduced_pon_pinv/block0_values is not the pseudo-inverse of /reduced_pon/block0_values";
    struct Case {
        const char* damage;
        std::string message;
        std::string tableEdit = "";  // an awk action on the tumour table's target row named in it
    } cases[] = {
        {"no-version", "is not usable: it has no /version/values"},
        {"no-raw-index", "Failed to load raw target names from Panel of Normals input file."},
        {"flat-matrix", "Failed to load target normalized count from Panel of Normals input file."},
        {"short-names", "a target name list is shorter than its target table: /target_factors/index holds "},
        {"start-zero", "a target start or end is not a 1-based position: target flat_0 of /targets starts at \"0\""},
        {"start-text", "a target start or end is not a 1-based position: target flat_1 of /raw_targets starts at \"x12\""},
        {"wide-matrix", "a matrix is not sized like its sample and target lists: /log_normals/block0_values"},
        {"short-pinv", "/log_normals_pinv is not sized samples x panel targets"},
        {"heap-signature", "is corrupted: the strings of /targets/block0_values"},
        // Lists of unequal length, empty and repeated names.
        {"long-names", "a target name list is longer than its target table: /raw_targets/index holds 61 names for the 60 targets"},
        {"log-empty-name", "target 3 of /log_normals_targets (chr1:4001-4300) has no name in /reduced_pon/axis1"},
        {"log-repeated-name", "target name flat_2 is not unique in /reduced_pon/axis1"},
        // A target changed in one list only: the other lists hold it as it was.
        {"log-start-moved", "target flat_2 (chr1:3901-4300) of /log_normals_targets is flat_2 (chr1:4001-4300) in /targets"},
        {"fnt-start-moved", "target flat_2 (chr1:4101-4300) of /targets is flat_2 (chr1:4001-4300) in /raw_targets"},
        {"log-empty-target", "target flat_2 (chr1:4301-4300) of /log_normals_targets does not start before its end"},
        {"factor-negative", "the factor of target flat_2 (chr1:4001-4300) in /target_factors/values is not a finite number "
                            "of 0 or more"},
        // Every list changed alike: the order of the targets and the reference tell.
        {"raw-overlap", "target flat_5 (chr1:8501-8800) of /raw_targets starts before the end of the target before it, "
                        "flat_4 (chr1:7001-8600)",
         "$4 == \"flat_4\" { $3 = 8600 }"},
        {"raw-contig-split", "the targets of contig chr1 in /raw_targets are not together: target flat_5 (chr1:8501-8800)",
         "$4 == \"flat_4\" { $1 = \"chr2\" }"},
        {"contig-unknown", "target flat_59 (chrZ:44501-44800) of /raw_targets is on contig chrZ, which the reference does "
                           "not have",
         "$4 == \"flat_59\" { $1 = \"chrZ\" }"},
        {"past-contig-start", "target flat_59 (chr2:100101-100400) of /raw_targets starts past the end of contig chr2 "
                              "(100000 bases)",
         "$4 == \"flat_59\" { $2 = 100100; $3 = 100400 }"},
        // The file's bytes edited: string references swapped, a float type's fields zeroed or
        // changed, a matrix's storage address moved, one stored value changed.
        {"log-names-swapped", "target flat_3 (chr1:4001-4300) of /log_normals_targets is flat_3 (chr1:5501-5800) in /targets"},
        {"log-ends-swapped", "target flat_1 (chr1:2501-1300) of /log_normals_targets does not start before its end"},
        {"matrix-type-zeroed", "is corrupted: /reduced_pon/block0_values is not a dataset of 64-bit IEEE floating-point numbers"},
        {"factor-sign-moved", "is corrupted: /target_factors/values is not a dataset of 64-bit IEEE floating-point numbers"},
        {"matrix-address-moved", pinvBroken},
        {"matrix-value-changed", pinvBroken},
    };
    std::string kinds;
    // All kinds go to the script in one call, which leaves one panel per kind, named after it, in
    // the temporary folder. The names in the table must therefore be ones the script knows.
    for (const auto& c : cases) kinds += std::string(" ") + c.damage;
    ASSERT_EQ(run(py() + " " + kHere + "/damage_panel.py " + w / "pon.h5" + " " + w.path() + kinds), "ok\n");
    for (const auto& c : cases) {
        const std::string bad = w / (std::string(c.damage) + ".h5");
        std::string tumour = w / "tumour.tsv";
        if (!c.tableEdit.empty()) {
            tumour = w / (std::string(c.damage) + ".tsv");
            // The edit runs before every line is printed but changes only the row whose name it
            // tests. Tabs are set for output too, because awk rebuilds a line when a field is
            // assigned. For raw-overlap, flat_4 gets the end 8600 while flat_5 starts at 8500, so
            // the two overlap by 100 bases.
            run("awk 'BEGIN { FS = OFS = \"\\t\" } " + c.tableEdit + " { print }' " + w / "tumour.tsv" + " > " + tumour);
        }
        log = driver("-r " + w / "ref.fa --algo CNV --coverage " + tumour + " --pon " + bad + " " + w / "o.seg", &st);
        EXPECT_NE(st, 0) << c.damage;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.damage << "\n" << log;
        // The path is checked apart from the reason, so every refusal has to say which panel it
        // concerns.
        EXPECT_NE(log.find("Panel of Normals file " + bad + " "), std::string::npos) << c.damage << "\n" << log;
        // Only a dataset that is not there is reported as not found.
        if (std::string(c.damage) == "no-raw-index")
            EXPECT_NE(log.find("Dataset at /raw_targets/index is not found.\n"), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("is not found."), std::string::npos) << c.damage << "\n" << log;
        // A sanitizer report also ends the run with a nonzero status, so the status alone would
        // let a memory error pass as a refusal.
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        // The tangent-normal table would be written beside o.seg. All cases share that name, so
        // one accepted panel would leave a file that fails the cases after it too.
        EXPECT_FALSE(std::filesystem::exists(w / "o.seg.tn.tsv")) << c.damage;
    }
    // The checks pass the good panel.
    log = driver("-r " + w / "ref.fa --algo CNV --coverage " + w / "tumour.tsv --pon " + w / "pon.h5 " + w / "o.seg", &st);
    EXPECT_EQ(st, 0) << log;
}

}  // namespace

namespace {

TEST(CnvDriver, CallingSegmentsAndCallsThePlantedChanges) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    testsupport::TempDir w("cnv_call");
    ASSERT_EQ(run(py() + " " + kHere + "/synthetic_coverage.py " + w.path()), "ok\n");
    const std::string ref = "-r " + w / "ref.fa";
    int st = 0;
    std::string log = driver("-t 2 " + ref + " --algo CNV --coverage " + w / "normals.tsv" + " --create_pon " + w / "pon.h5", &st);
    ASSERT_EQ(st, 0) << log;
    // The text ends in a space so that the output path can follow directly.
    const std::string calling = " --algo CNV --coverage " + w / "tumour.tsv" + " --pon " + w / "pon.h5 ";
    log = driver("-t 1 " + ref + calling + w / "t1.seg", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_NE(log.find("CNV: contig chr2 segmented: "), std::string::npos) << log;
    // Targets 20-29 (chr1 31001-44800) at half depth, 40-49 (chr2 16001-29800) at one and a half;
    // the panel's QC drops a few targets, so boundaries may move by up to two kept targets.
    const std::vector<std::string> rows = testsupport::splitLines(testsupport::readFile(w / "t1.seg"));
    // The header and at least three segments are needed, as the loss and the gain cannot cover all
    // targets of both contigs.
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    int losses = 0, gains = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        char sample[16], contig[16], call[4];
        unsigned start = 0, end = 0, probes = 0;
        double mean = 0;
        // The widths 15 and 3 leave room for the closing zero in buffers of 16 and 4. A count of 7
        // means every column was read.
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%15s %15s %u %u %u %lf %3s", sample, contig, &start, &end, &probes, &mean, call), 7)
            << rows[i];
        EXPECT_STREQ(sample, "TUM");
        if (std::string(call) == "-") {
            ++losses;
            EXPECT_STREQ(contig, "chr1");
            // The start is exact: target 20 begins at 1000 + 20 * 1500 = 31000, or 31001 counted
            // from 1. The end may fall short by two targets, since target 27 ends at 41800. No
            // upper limit is needed because target 29 is the last on chr1.
            EXPECT_EQ(start, 31001u);
            EXPECT_GE(end, 41800u);
            EXPECT_NEAR(mean, 0.5, 0.1);
        } else if (std::string(call) == "+") {
            ++gains;
            EXPECT_STREQ(contig, "chr2");
            // Target 40 is the eleventh on chr2, so it starts at 1000 + 10 * 1500 = 16000, or
            // 16001 counted from 1. The accepted ends run from target 47, at 26800, to target 52,
            // at 34300, because flat targets follow this gain.
            EXPECT_EQ(start, 16001u);
            EXPECT_GE(end, 26800u);
            EXPECT_LE(end, 34300u);
            // Segment_Mean is a copy ratio here, not a logarithm: one and a half for the gain and
            // a half for the loss.
            EXPECT_NEAR(mean, 1.5, 0.2);
        } else {
            EXPECT_STREQ(call, "0") << rows[i];
        }
    }
    // Exactly one of each is required, so a planted change split into two segments fails even if
    // both have the right sign.
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(gains, 1);
    log = driver("-t 8 " + ref + calling + w / "t8.seg", &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(testsupport::readFile(w / "t8.seg"), testsupport::readFile(w / "t1.seg"));

    // Two calling segments with other settings in one run: each as in its own run.
    const std::string other = " --algo CNV --nperm 1000 --alpha 0.05 --coverage " + w / "tumour.tsv" + " --pon " + w / "pon.h5 ";
    log = driver("-t 2 " + ref + other + w / "o.seg", &st);
    ASSERT_EQ(st, 0) << log;
    log = driver("-t 2 " + ref + calling + w / "both1.seg" + other + w / "both2.seg", &st);
    ASSERT_EQ(st, 0) << log;
    // Different nperm and alpha values make a setting that leaks from one segment into the other
    // able to show up as a changed file.
    EXPECT_EQ(testsupport::readFile(w / "both1.seg"), testsupport::readFile(w / "t1.seg"));
    EXPECT_EQ(testsupport::readFile(w / "both2.seg"), testsupport::readFile(w / "o.seg"));
    // Two empty files would also compare equal, so the reference of the second segment must have
    // content.
    EXPECT_FALSE(testsupport::readFile(w / "o.seg").empty());
}

}  // namespace
