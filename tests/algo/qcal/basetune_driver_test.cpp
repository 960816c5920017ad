// dataset tests: BasetuneDriver.RecountWithPysamAgrees:BasetuneDriver.SameBytesAtAnyThreadCountShardingAndMerge:BasetuneDriver.MergeRefusesPartsThatRepeatOverlapOrAreDamaged:BasetuneDriver.RecalibratedReadsCloseTheLoop:BasetuneDriver.ApplyingChangesOnlyQualitiesAndKeepsOriginals:BasetuneDriver.OptionAndInputErrors
// Basetune and the recalibration filter end to end through the driver, checked with pysam,
// samtools and bcftools' bgzip/tabix.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/qcal/align_qual_base.h"
#include "algo/qcal/basetune_filter.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

// Runs the driver binary as a shell command and judges it by exit status, log text and output
// files, mostly on real reads. dataSet() prepares a one-contig BAM for the plain or the noisy data
// and keeps it for the life of the process; basetune() turns reads into a table, which the tests
// recount, merge, plot or apply to reads with Copylane. Tests on the same data share one temporary
// folder, so each picks its own file names there. Only the last test calls BasetuneFilter's parser
// directly instead of going through the driver.
const std::string kDriver = MORVATEL_DRIVER;
// The source tree is reached from the test data folder, two levels up. The pysam oracle lies under
// it, the data set maker in a sibling folder of it.
const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";

// The redirection is appended to the text, so the shell binds it to the last command of a pipeline
// or && chain only. In "samtools view x | cut -f 11" the stderr of samtools therefore stays out of
// the returned text, which the tests compare, while a plain driver call returns its log along with
// its output.
std::string sh(const std::string& cmd, int* status = nullptr) { return testsupport::run(cmd + " 2>&1", status); }

// A data set: reference, reads, truth; and a one-contig subset of the reads (the contig closest
// to 300 kb), so that the pysam recount stays quick.
struct DataSet {
    // dir holds ref.fa with its .fai, sample1.bam and truth.vcf.gz. subset is the path of the
    // one-contig BAM, and tmp is the folder where the tests write their outputs.
    std::string dir, subset, contig, tmp;
};

// Picks the contig by the first two columns of the index, name and length. Lengths 250000 and
// 340000 differ from the target by 50000 and 40000, so the second wins. On a tie the earlier line
// stays, which keeps the choice the same in every run; an index without lines gives an empty name.
std::string closestContig(const std::string& fai) {
    std::string best;
    // -1 marks that no contig has been seen yet, as a real difference is never negative.
    long bestDiff = -1;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(fai))) {
        std::istringstream in(line);
        std::string name;
        long len = 0;
        in >> name >> len;
        const long d = std::labs(len - 300000);
        if (bestDiff < 0 || d < bestDiff) {
            bestDiff = d;
            best = name;
        }
    }
    return best;
}

// Fills tmp, contig and subset from d.dir, which the caller must have set. The tag keeps the files
// of the plain and the noisy set apart under the shared folder. Returns false when either the
// extraction or the indexing fails, since && passes on the first failure.
bool makeSubset(DataSet& d, const std::string& tag) {
    d.tmp = testsupport::sharedTempDir() + "/" + tag;
    std::filesystem::create_directories(d.tmp);
    d.contig = closestContig(d.dir + "/ref.fa.fai");
    d.subset = d.tmp + "/subset.bam";
    int st = 0;
    // No @PG line naming this run's temporary folder: the same subset is the same bytes in every
    // run, so that the recount of it is taken from the peer cache.
    sh("samtools view --no-PG -b -o " + d.subset + " " + d.dir + "/sample1.bam " + d.contig + " && samtools index " +
           d.subset,
       &st);
    return st == 0;
}

// The data set of the test command, and a noisy twin (base error rates 1-3%) made beside it once.
// The tests read only the subset of either, so the twin is simulated and aligned on that contig of
// the reference alone (some 300 kb of the 5.3 Mb genome), with reads of the same kind.
const DataSet* dataSet(bool noisy) {
    static std::mutex lock;
    static std::map<bool, DataSet> made;
    // Held for the whole build, so a second thread asking for the same set waits and then finds it
    // in the map. It does not reach other processes; the flock below does that.
    std::lock_guard<std::mutex> guard(lock);
    auto it = made.find(noisy);
    if (it != made.end()) return &it->second;
    std::string dir;
    if (!testsupport::dataSetPresent(&dir)) return nullptr;
    DataSet d;
    d.dir = dir;
    if (noisy) {
        const char* given = std::getenv("MORVATEL_NOISY_DATASET");
        const std::string contig = closestContig(dir + "/ref.fa.fai");
        // The folder name carries the contig, so a twin made for another contig is not taken for
        // this one. The environment variable replaces the folder, and the set is made there too if
        // its truth index is missing.
        d.dir = given && *given ? given : dir + ".noisy-" + contig;
        // The index of the truth file serves as the sign that the set is complete. This first look
        // avoids the lock in the usual case where the twin already exists.
        if (!std::filesystem::exists(d.dir + "/truth.vcf.gz.tbi")) {
            int st = 0;
            const std::string ref = d.dir + ".fa";
            // Checked again under the lock: a test in another process may have made it while this one
            // waited, and making it again would rewrite the files that test is reading.
            sh("flock " + dir + ".noisy.lock sh -c '[ -f " + d.dir + "/truth.vcf.gz.tbi ] || { samtools faidx " + dir +
                   "/ref.fa " + contig + " > " + ref + " && exec " + kSource + "/../shared/bench/make-dataset.sh " +
                   d.dir + " --ref " + ref + " --coverage 3 --threads 2 --error-rate 0.01-0.03; }' >/dev/null",
               &st);
            if (st != 0) return nullptr;
        }
    }
    if (!makeSubset(d, noisy ? "noisy" : "plain")) return nullptr;
    // The address stays valid when the other set is added later, because std::map does not move
    // its elements on insertion.
    return &made.emplace(noisy, d).first->second;
}

// Tabulates the reads in input and returns the bytes of the output file, so that callers can
// compare whole tables. An empty known means the truth file of the data set; to run without sites,
// pass the file from emptyVcf().
std::string basetune(const DataSet& d, const std::string& input, const std::string& out, const std::string& extra = "",
                     const std::string& known = "") {
    int st = 0;
    const std::string log = sh(kDriver + " " + extra + " -r " + d.dir + "/ref.fa -i " + input +
                                   " --algo Basetune -k " + (known.empty() ? d.dir + "/truth.vcf.gz" : known) + " " + out,
                               &st);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a failure the caller goes on with whatever could be read from out.
    EXPECT_EQ(0, st) << log;
    return testsupport::readFile(out);
}

// Makes a VCF with a header and no records, compressed and indexed like the truth file, so that
// the run without known sites goes through the same -k option. The -f lets tabix replace an index
// left by an earlier call.
std::string emptyVcf(const DataSet& d) {
    const std::string p = d.tmp + "/empty.vcf.gz";
    sh("printf '##fileformat=VCFv4.2\\n#CHROM\\tPOS\\tID\\tREF\\tALT\\tQUAL\\tFILTER\\tINFO\\n' | bgzip > " + p +
       " && tabix -f -p vcf " + p);
    return p;
}

// |EmpiricalQuality - QualityScore| of the M quality cells with at least 100 expected errors.
std::vector<double> closureGaps(const std::string& table) {
    std::vector<double> gaps;
    std::string section;
    for (const std::string& line : testsupport::splitLines(table)) {
        // Each table is announced by two such lines, first its dimensions and then its name. Split
        // at colons, "#:MORVATEL_QCAL_TABLE:RecalTable1:" has the name as its third piece. The
        // dimension line sets section to a number for a moment, which matches no table name. The
        // version line has ".V1" before the colon and is not matched.
        if (line.rfind("#:MORVATEL_QCAL_TABLE:", 0) == 0) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string x;
            while (std::getline(ss, x, ':')) f.push_back(x);
            if (f.size() >= 3) section = f[2];
            continue;
        }
        if (section != "RecalTable1" || line.empty() || line.rfind("ReadGroup", 0) == 0) continue;
        std::stringstream ss(line);
        std::string rg, ev;
        int q = 0;
        double emp = 0;
        long obs = 0;
        ss >> rg >> q >> ev >> emp >> obs;
        // Expected errors are the observations times the error rate that the quality states. At
        // quality 30 a cell needs 100000 observations to count, at quality 20 it needs 10000.
        // Cells below that are left out, as chance alone could move their empirical quality by
        // more than the tests allow.
        if (ev == "M" && obs * std::pow(10.0, -q / 10.0) >= 100) gaps.push_back(std::fabs(emp - q));
    }
    return gaps;
}

}  // namespace

TEST(BasetuneDriver, RecountWithPysamAgrees) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    for (bool noisy : {false, true}) {
        const DataSet* d = dataSet(noisy);
        ASSERT_TRUE(d) << "data set " << noisy;
        const std::string oracle = testsupport::python3() + " " + kSource + "/tests/algo/qcal/basetune_oracle.py ";
        // With and without known sites: a known indel masks its anchor base, where forward reads
        // carry their error, so its errors reach the table only through the realignment's spreading;
        // the recount spreads insertion and deletion errors the same way.
        // The recount (the slow part, independent of our table) is a peer run, cached; the
        // comparison with our table runs every time.
        auto check = [&](const std::string& known, const std::string& table, const std::string& counts) {
            int st = 0;
            std::string out = testsupport::runPeer({oracle + "--save-counts " + counts + " " + d->subset + " " + d->dir +
                                                        "/ref.fa " + known + " 2>&1",
                                                    {counts}, {}, testsupport::pythonModuleFiles("pysam")},
                                                   &st);
            ASSERT_EQ(0, st) << out;
            out = sh(oracle + "--counts " + counts + " " + table, &st);
            EXPECT_EQ(0, st) << out;
        };
        basetune(*d, d->subset, d->tmp + "/sites.table", "-t 4");
        check(d->dir + "/truth.vcf.gz", d->tmp + "/sites.table", d->tmp + "/sites.counts");
        // The second pass repeats the comparison with no position masked, under separate table and
        // counts names, so neither pass can read the results of the other.
        const std::string none = emptyVcf(*d);
        basetune(*d, d->subset, d->tmp + "/nosites.table", "-t 4", none);
        check(none, d->tmp + "/nosites.table", d->tmp + "/nosites.counts");
    }
}

TEST(BasetuneDriver, SameBytesAtAnyThreadCountShardingAndMerge) {
    const DataSet* d = dataSet(false);
    ASSERT_TRUE(d);
    const std::string t1 = basetune(*d, d->subset, d->tmp + "/t1.table", "-t 1");
    // Guards the comparisons below: two failed runs could both give empty text and would then
    // compare equal.
    EXPECT_NE(std::string::npos, t1.find("RecalTable2"));
    EXPECT_EQ(t1, basetune(*d, d->subset, d->tmp + "/t8.table", "-t 8"));
    // The traversal setting may change how the work is cut up but must not change a byte of the
    // table.
    EXPECT_EQ(t1, basetune(*d, d->subset, d->tmp + "/tp.table", "-t 8 --traverse_param 10000/1000"));
    // Two shards written as partial files, joined by a merge run.
    const std::string fai = testsupport::readFile(d->dir + "/ref.fa.fai");
    // The tab after the name keeps chr1 from matching chr10. The length starts right after that
    // tab, and atol stops at the next one.
    const size_t at = fai.find(d->contig + "\t");
    const long len = std::atol(fai.c_str() + at + d->contig.size() + 1);
    const std::string half = std::to_string(len / 2);
    basetune(*d, d->subset, d->tmp + "/p1.bin", "-t 4 --shard " + d->contig + ":1-" + half);
    // Starts one past the end of the first shard, so the two cover the contig without gap or
    // overlap. For a length of 300001 they are 1-150000 and 150001-300001. The merged result can
    // equal the unsharded table only if every position is counted once.
    basetune(*d, d->subset, d->tmp + "/p2.bin", "-t 4 --shard " + d->contig + ":" + std::to_string(len / 2 + 1) + "-" +
                                                    std::to_string(len));
    int st = 0;
    const std::string log = sh(kDriver + " --algo Basetune --merge " + d->tmp + "/merged.table " + d->tmp + "/p1.bin " +
                                   d->tmp + "/p2.bin",
                               &st);
    // ASSERT, since the comparison of the merged table means nothing if the merge failed.
    ASSERT_EQ(0, st) << log;
    EXPECT_EQ(t1, testsupport::readFile(d->tmp + "/merged.table"));
}

// A merge adds its parts up, so it takes each stretch of the genome once: parts that repeat
// (also as a copy under another name) or overlap, parts cut short or damaged, and the finished
// table in place of a part are refused, naming the part.
TEST(BasetuneDriver, MergeRefusesPartsThatRepeatOverlapOrAreDamaged) {
    const DataSet* d = dataSet(false);
    ASSERT_TRUE(d);
    const std::string fai = testsupport::readFile(d->dir + "/ref.fa.fai");
    const size_t at = fai.find(d->contig + "\t");
    const long len = std::atol(fai.c_str() + at + d->contig.size() + 1);
    const std::string t = d->tmp + "/refuse_";
    basetune(*d, d->subset, t + "a.bin", "-t 4 --shard " + d->contig + ":1-" + std::to_string(len / 2));
    basetune(*d, d->subset, t + "b.bin",
             "-t 4 --shard " + d->contig + ":" + std::to_string(len / 2 + 1) + "-" + std::to_string(len));
    // Spans the middle half of the contig and so shares positions with both halves. For a length
    // of 300000, a.bin covers 1-150000 and this part 75000-225000; the first shared position is
    // 75000, len / 4, which is what the overlap message must name.
    basetune(*d, d->subset, t + "over.bin",
             "-t 4 --shard " + d->contig + ":" + std::to_string(len / 4) + "-" + std::to_string(len * 3 / 4));
    basetune(*d, d->subset, t + "whole.table", "-t 4");
    const std::string a = testsupport::readFile(t + "a.bin");
    testsupport::writeFile(t + "copy.bin", a);
    std::string flipped = a;
    // Changes a single bit and leaves the size as it was, so the damage can be noticed only from
    // the content.
    flipped[a.size() / 3] ^= 0x01;
    testsupport::writeFile(t + "flipped.bin", flipped);
    // Cut after the counts, where a file of the same run that merely lost its end stops.
    testsupport::writeFile(t + "cut.bin", a.substr(0, a.find("MVQPART1")));
    // The message has to name the part at fault and, for repeats and overlaps, also the part it
    // clashes with. The faulty part stands last in most rows but first in the flipped one, so its
    // position does not decide the outcome.
    const struct {
        const char* name;
        std::string parts;
        std::string message;
    } cases[] = {
        {"the same part twice", t + "a.bin " + t + "b.bin " + t + "a.bin",
         "part file " + t + "a.bin repeats part file " + t + "a.bin"},
        {"a copy under another name", t + "a.bin " + t + "copy.bin",
         "part file " + t + "copy.bin repeats part file " + t + "a.bin"},
        {"overlapping parts", t + "a.bin " + t + "over.bin",
         "part file " + t + "over.bin overlaps part file " + t + "a.bin at " + d->contig + ":" + std::to_string(len / 4)},
        {"a flipped bit", t + "flipped.bin " + t + "b.bin", t + "flipped.bin is corrupt"},
        {"a part cut short", t + "b.bin " + t + "cut.bin",
         "File " + t + "cut.bin terminated unexpectedly: it ends before its check trailer"},
        {"the finished table", t + "b.bin " + t + "whole.table", t + "whole.table is a finished recalibration table"},
    };
    for (const auto& c : cases) {
        int st = 0;
        const std::string out = t + "merged.table";
        const std::string log = sh(kDriver + " --algo Basetune --merge " + out + " " + c.parts, &st);
        EXPECT_NE(0, st) << c.name << ": " << log;
        EXPECT_NE(std::string::npos, log.find(c.message)) << c.name << ": " << log;
        // A refused merge must leave no output file behind. All cases use the same output path, so
        // the merge that succeeds has to come after this loop.
        EXPECT_FALSE(std::ifstream(out).good()) << c.name;
    }
    // The two halves still merge.
    int st = 0;
    // Given in reverse genome order, which must be accepted. It also shows that the refusals above
    // come from the parts chosen and not from the two halves themselves.
    const std::string log = sh(kDriver + " --algo Basetune --merge " + t + "merged.table " + t + "b.bin " + t + "a.bin", &st);
    EXPECT_EQ(0, st) << log;
}

// Tabulates the reads, applies the table, then tabulates the result. If the recalibration is
// right, the second table finds the qualities in agreement with the errors, within 1.0 in every
// well-filled cell.
TEST(BasetuneDriver, RecalibratedReadsCloseTheLoop) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    for (bool noisy : {false, true}) {
        const DataSet* d = dataSet(noisy);
        ASSERT_TRUE(d);
        const std::string before = basetune(*d, d->subset, d->tmp + "/before.table", "-t 8");
        if (noisy) {
            const auto gaps = closureGaps(before);
            // Without this the noisy half would prove little, as reads that are already well
            // calibrated would pass the final check even if the filter did nothing.
            EXPECT_TRUE(std::any_of(gaps.begin(), gaps.end(), [](double g) { return g >= 3; }))
                << "the noisy set must start with qualities off by 3 or more";
        }
        int st = 0;
        const std::string recal = d->tmp + "/recal.bam";
        std::string log = sh(kDriver + " -t 8 -r " + d->dir + "/ref.fa -i " + d->subset + " -q " + d->tmp +
                                 "/before.table --algo Copylane " + recal,
                             &st);
        ASSERT_EQ(0, st) << log;
        sh("samtools quickcheck " + recal, &st);
        ASSERT_EQ(0, st);
        const std::string after = basetune(*d, recal, d->tmp + "/after.table", "-t 8");
        const auto gaps = closureGaps(after);
        // The loop below passes on an empty list, so at least one cell must have had enough
        // observations.
        EXPECT_FALSE(gaps.empty());
        for (double g : gaps) EXPECT_LE(g, 1.0) << after.substr(after.find("RecalTable1"), 3000);
        // The same output at 1 thread.
        log = sh(kDriver + " -t 1 -r " + d->dir + "/ref.fa -i " + d->subset + " -q " + d->tmp +
                     "/before.table --algo Copylane " + d->tmp + "/recal1.bam",
                 &st);
        ASSERT_EQ(0, st) << log;
        // Compares the records as text and not the BAM files. Plain samtools view leaves out the
        // header, so differences there do not count.
        EXPECT_TRUE(testsupport::sameOutput("samtools view " + recal, "samtools view " + d->tmp + "/recal1.bam"));
    }
}

TEST(BasetuneDriver, ApplyingChangesOnlyQualitiesAndKeepsOriginals) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    const DataSet* d = dataSet(false);
    ASSERT_TRUE(d);
    const std::string table = d->tmp + "/apply.table";
    basetune(*d, d->subset, table, "-t 4");
    // Runs Copylane with one read filter, so that whatever differs between input and output comes
    // from that filter. The status is handed back, and callers check it before reading the output.
    auto copy = [&](const std::string& input, const std::string& filter, const std::string& out, int* status) {
        return sh(kDriver + " -t 4 -r " + d->dir + "/ref.fa -i " + input + " --read_filter " + filter +
                      " --algo Copylane " + out,
                  status);
    };
    int st = 0;
    const std::string kept = d->tmp + "/kept.bam";
    std::string log = copy(d->subset, "BasetuneFilter,table=" + table + ",keep_oq=true", kept, &st);
    ASSERT_EQ(0, st) << log;
    // Fields 1-10 and every tag but BI/BD/OQ are unchanged; OQ holds the input qualities.
    const std::string strip = " | awk -F'\\t' '{s=$1; for(i=2;i<=10;i++) s=s\"\\t\"$i; for(i=12;i<=NF;i++) "
                              "if ($i !~ /^(BI|BD|OQ):/) s=s\"\\t\"$i; print s}'";
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + d->subset + strip, "samtools view " + kept + strip));
    const std::string quals = sh("samtools view " + d->subset + " | cut -f 11");
    // The tag begins with the five characters "OQ:Z:", so its value starts at character 6. One
    // line is printed for each read that has the tag, so a read without it would shift the lines
    // and fail the comparison.
    EXPECT_EQ(quals, sh("samtools view " + kept + " | awk -F'\\t' '{for(i=12;i<=NF;i++) if ($i ~ /^OQ:Z:/) "
                                                  "print substr($i,6)}'"));
    // Shows that the table really altered some qualities; if not, the checks above would also hold
    // for a filter that only copies them to OQ.
    EXPECT_NE(quals, sh("samtools view " + kept + " | cut -f 11"));
    // use_oq on that output restores the input byte for byte (BI/BD and OQ removed).
    const std::string restored = d->tmp + "/restored.bam";
    // Takes kept.bam as input because use_oq needs the OQ tags that keep_oq=true wrote there. No
    // table is given, as the two options exclude each other.
    log = copy(kept, "BasetuneFilter,use_oq=true", restored, &st);
    ASSERT_EQ(0, st) << log;
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + d->subset, "samtools view " + restored));
    // indel=false: no BI/BD.
    const std::string noIndel = d->tmp + "/noindel.bam";
    log = copy(d->subset, "BasetuneFilter,table=" + table + ",indel=false", noIndel, &st);
    ASSERT_EQ(0, st) << log;
    // The printed count is compared and not the exit status, since grep exits with 1 when it finds
    // nothing, which is the wanted result here.
    EXPECT_EQ("0\n", sh("samtools view " + noIndel + " | grep -c -P '\\tB[ID]:Z:'"));
    // A read group claimed by two tables stops the run.
    log = sh(kDriver + " -r " + d->dir + "/ref.fa -i " + d->subset + " --read_filter BasetuneFilter,table=" + table +
                 " --read_filter BasetuneFilter,table=" + table + " --algo Copylane " + d->tmp + "/two.bam",
             &st);
    EXPECT_NE(0, st);
    EXPECT_NE(std::string::npos, log.find("Conflicting Basetune tables")) << log;
    EXPECT_NE(std::string::npos, log.find("is in more than one Basetune tables")) << log;
    EXPECT_FALSE(std::filesystem::exists(d->tmp + "/two.bam"));
    // A table of another read group leaves the reads unchanged.
    std::string other = testsupport::readFile(table);
    // Renames the read group wherever it occurs, 11 characters at a time. The loop ends because
    // the new name does not contain the old one.
    for (size_t p; (p = other.find("sample1_rg1")) != std::string::npos;) other.replace(p, 11, "other_rg");
    const std::string otherTable = testsupport::writeTemp("other.table", other);
    const std::string untouched = d->tmp + "/untouched.bam";
    log = copy(d->subset, "BasetuneFilter,table=" + otherTable, untouched, &st);
    ASSERT_EQ(0, st) << log;
    // Only a notice in the log: the run still exits with 0 and passes the reads through, unlike
    // the conflict above and the load failure below.
    EXPECT_NE(std::string::npos, log.find("none of the Basetune tables is applicable")) << log;
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + d->subset, "samtools view " + untouched));
    // A table that does not load stops the run before any output.
    log = sh(kDriver + " -r " + d->dir + "/ref.fa -i " + d->subset + " -q /nonexistent.table --algo Copylane " +
                 d->tmp + "/bad.bam",
             &st);
    EXPECT_EQ(1, st);
    EXPECT_NE(std::string::npos, log.find("Error: Basetune failed to load table file /nonexistent.table")) << log;
}

// Plots two small handwritten tables whose rows can be worked out by hand. The before table
// supplies one quality row, the after table only context and cycle rows.
TEST(BasetuneDriver, PlotRowsOfTheWorkedExamples) {
    const std::string head =
        "#:MORVATEL_QCAL_TABLE.V1:5\n#:MORVATEL_QCAL_TABLE:2:0\n#:MORVATEL_QCAL_TABLE:Arguments:x\nArgument\tValue\n\n"
        "#:MORVATEL_QCAL_TABLE:3:0\n#:MORVATEL_QCAL_TABLE:Quantized:x\nQualityScore\tCount\tQuantizedScore\n\n"
        "#:MORVATEL_QCAL_TABLE:6:1\n#:MORVATEL_QCAL_TABLE:RecalTable0:\nh\nX\tM\t20.0\t30.0\t1000\t10.00\n\n";
    const std::string a = testsupport::writeTemp(
        "plot_a.table", head +
                            "#:MORVATEL_QCAL_TABLE:6:1\n#:MORVATEL_QCAL_TABLE:RecalTable1:\nh\nX\t30\tM\t20.0\t1000\t10.00\n\n"
                            "#:MORVATEL_QCAL_TABLE:8:0\n#:MORVATEL_QCAL_TABLE:RecalTable2:\nh\n\n");
    const std::string b = testsupport::writeTemp(
        "plot_b.table", head +
                            "#:MORVATEL_QCAL_TABLE:6:0\n#:MORVATEL_QCAL_TABLE:RecalTable1:\nh\n\n"
                            "#:MORVATEL_QCAL_TABLE:8:4\n#:MORVATEL_QCAL_TABLE:RecalTable2:\nh\n"
                            "X\t20\tAC\tContext\tM\t20.0\t100\t1.00\nX\t30\tAC\tContext\tM\t30.0\t100\t0.10\n"
                            "X\t30\t-10\tCycle\tM\t30.0\t5\t0.00\nX\t30\t2\tCycle\tM\t30.0\t5\t0.00\n\n");
    const std::string out = testsupport::sharedTempDir() + "/plot.csv";
    int st = 0;
    const std::string log = sh(kDriver + " --algo Basetune --plot --before " + a + " --after " + b + " " + out, &st);
    ASSERT_EQ(0, st) << log;
    char want[256];
    const double e = qcal::calcEmpiricalQuality(1000, 93, 30, 10);
    // The expected row uses the library's own function for the empirical quality, so the test
    // checks that the plot carries it through and does not pin its value. Accuracy is the
    // empirical minus the reported quality, here e - 30.
    std::snprintf(want, sizeof want, "X,30,QualityScore,Base Substitution,1000,10.00,%.2f,30.00,%.2f,Before", e, e - 30);
    const std::vector<std::string> lines = testsupport::splitLines(testsupport::readFile(out));
    // The header, one row from the before table and three from the after table. The four context
    // and cycle rows give three lines because the two AC rows are joined, and the RecalTable0 row
    // in each file gives none.
    ASSERT_EQ(5u, lines.size()) << testsupport::readFile(out);
    EXPECT_EQ("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
              "AverageReportedQuality,Accuracy,Recalibration",
              lines[0]);
    EXPECT_EQ(want, lines[1]);
    // The AC rows at qualities 20 and 30 are added up: 100 + 100 observations and 1.00 + 0.10
    // errors.
    EXPECT_EQ(0u, lines[2].find("X,AC,Context,Base Substitution,200,1.10,"));
    // The average quality is taken over error rates, not over the qualities. 100 reads of rate
    // 0.01 and 100 of rate 0.001 expect 1.1 errors in 200, a rate of 0.0055, which is quality
    // 22.60; the plain mean would be 25.
    EXPECT_NE(std::string::npos, lines[2].find(",22.60,")) << lines[2];
    EXPECT_EQ(0u, lines[3].find("X,-10,Cycle,"));  // cycle texts sort as text
    EXPECT_EQ(0u, lines[4].find("X,2,Cycle,"));
    EXPECT_NE(std::string::npos, lines[4].find(",After"));
}

// Each row is a command line that must end with exit status 1 and a message that tells the user
// which option or file is wrong.
TEST(BasetuneDriver, OptionAndInputErrors) {
    const DataSet* d = dataSet(false);
    ASSERT_TRUE(d);
    const std::string in = " -r " + d->dir + "/ref.fa -i " + d->subset + " ";
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--algo Basetune --merge o.table", "Basetune: no partial files for merge"},
        {"--algo Basetune --merge --plot o.table a", "Basetune: --merge and --plot options are mutally exclusive"},
        {"--algo Basetune o.table", "Basetune: --merge or --plot option is expected"},
        {"--algo Basetune --plot o.csv", "Basetune: no input for plot"},
        {in + "--algo Basetune --merge o.table p.bin", "Basetune: --merge must not have input reference or bam files"},
        {in + "--algo Basetune o.table extra", "Basetune: extra argument after output"},
        {in + "--algo Basetune --cycle_val_max 0 o.table", "cycle_val_max"},
        {in + "--algo Basetune", "Basetune: missing output file"},
        {"-i " + d->subset + " --algo Basetune o.table", "Basetune: Missing reference"},
        {"--algo Basetune --merge o.table /nonexistent.bin", "Failed to open file /nonexistent.bin"},
    };
    for (const Case& c : cases) {
        int st = 0;
        // The relative output names in the cases land in the temporary folder thanks to the cd.
        // The driver and data paths are used after it as well, so they have to be absolute.
        const std::string log = sh("cd " + d->tmp + " && " + kDriver + " " + c.args, &st);
        EXPECT_EQ(1, st) << c.args << "\n" << log;
        EXPECT_NE(std::string::npos, log.find(c.message)) << c.args << "\n" << log;
    }
}

TEST(BasetuneFilterOptions, MessagesOfTheParser) {
    struct Case {
        const char* options;
        bool ok;
        std::string message;
    } cases[] = {
        {"table=t.table,use_oq=true", false, "BasetuneFilter: table and use_oq cannot be used together\n"},
        {"remove_oq=true", false,
         "BasetuneFilter: remove_oq should be used with use_oq=true\nBasetuneFilter: missing param table\n"},
        {"table=t,levels=10/-3/20", false, "BasetuneFilter: Negative level -3\n"},
        {"table=t,indel=maybe", false, "BasetuneFilter: Unknown indel val maybe\n"},
        {"table=t,colour=red", false, "BasetuneFilter: Unknown param colour\n"},
        {"use_oq=true,remove_oq=false", true, ""},
        {"table=t,keep_oq=TRUE,indel=false", true, ""},
    };
    for (const Case& c : cases) {
        // A new filter for each case, since parse() stores its results in the object and would
        // otherwise mix the cases.
        BasetuneFilter f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ok, f.parse(c.options)) << c.options;
        // The whole of stderr must match, so an accepted option string has to stay silent and a
        // rejected one may print nothing extra.
        EXPECT_EQ(c.message, testing::internal::GetCapturedStderr()) << c.options;
    }
    BasetuneFilter levels;
    // Captures only to keep the expected message about the negative level out of the test's
    // output. The capture has to be ended before another can begin.
    testing::internal::CaptureStderr();
    levels.parse("table=t,levels=10/-3/20");
    testing::internal::GetCapturedStderr();
    // The negative level is dropped, and the levels on both sides of it are still stored in their
    // order.
    EXPECT_EQ((std::vector<int>{10, 20}), levels.levels);
    BasetuneFilter oq;
    ASSERT_TRUE(oq.parse("use_oq=true,remove_oq=false"));
    // An exact match of all bits: use_oq also turns on the removal of BI/BD, and remove_oq=false
    // adds no bit of its own.
    EXPECT_EQ(BasetuneFilter::kUseOq | BasetuneFilter::kRemoveBiBd, oq.flags);
    BasetuneFilter flags;
    ASSERT_TRUE(flags.parse("table=t,keep_oq=TRUE,indel=false"));
    // The value TRUE is accepted in capitals and sets its bit just as the lower-case form would be
    // expected to; indel=false sets kNoIndel.
    EXPECT_EQ(BasetuneFilter::kKeepOq | BasetuneFilter::kNoIndel, flags.flags);
}
