// Hostile and careless command lines through the real driver. Each one must end with a clear
// message and a non-zero status, leave every file of the working directory as it was (no input
// replaced, no output under its final name, no temporary file or part left) and crash nowhere.
// A few hostile surroundings are survived instead: there the run succeeds, and only the outputs
// the case names appear or change.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_in_process.h"
#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::run;
using testsupport::TempDir;

const std::string kData = MORVATEL_TEST_DATA;

// What the working directory holds before the run, besides in.bam, its index and ref.fa.
enum class Setup {
    Plain,
    ForeignIndex,  // in.bam.bai is the index of a header-only copy of in.bam
    LinkToInput,   // link.bam is a symbolic link to in.bam
    // Damaged or foreign inputs. in.bam is rewritten with its blocks stored uncompressed and
    // indexed by samtools, then one field of one record is changed in place: the index still
    // matches the file byte for byte, so only the reader's own checks can see the damage.
    RefIdOutsideHeader,  // record 1999 (on chrB) names contig 7 of 3
    PositionBelowMinus1, // record 500 lies at -5
    OutOfOrder,          // record 300 (chrA:13440) moved to chrA:58001, among later reads
    PastContigEnd,       // record 1200 lies at chrA:70001 (chrA has 60000 bases)
    OtherBamsIndex,      // in.bam.bai is the index of a BAM with half the reads of in.bam
    MalformedHeader,     // in.bam's header has "PP4bwa" for "PP:bwa" in its second @PG line (reindexed)
    StaleIndex,          // in.bam.bai is the index of in.bam before 5 reads were added after chrA's last read
    BaiBinRenamed,       // in.bam.bai with chrC's reads' bin renumbered 4680, a bin no region query takes
    BaiBinRepeated,      // in.bam.bai with chrC's reads' bin renumbered as the pseudo-bin 37450
    TruncatedBam,        // in.bam cut after 200000 bytes, its index as it was
    NoIndex,             // in.bam without in.bam.bai or in.bai
    FifoInput,           // pipe.bam is a named pipe, with a copy of the index beside it
    NegativeBedStart,    // neg.bed has a line starting at -5
    Vcf,                 // in.vcf.gz with its .tbi: records on chrA and chrC
    VcfPastContigEnd,    // in.vcf.gz also has a record at chrC:6000 (chrC has 5000 bases)
    VcfBadCrc,           // in.vcf.gz with the CRC of its last data block changed
    VcfOtherContig,      // in.vcf.gz also has 10 records on chrZ, which the reference lacks
    VcfFormatNoSample,   // in.vcf.gz names a sample; its record at chrA:3501 has FORMAT but no sample column
    VcfBadGenotype,      // in.vcf.gz names a sample; its record at chrC:701 has the genotype 0/)
    VcfEndBeforePos,     // in.vcf.gz names a sample; its record at chrA:3501 has INFO END=92,9
    VcfNulByte,          // in.vcf.gz names a sample; its record at chrC:701 has a NUL byte after QUAL
    VcfBadInfoKey,       // in.vcf.gz names a sample; its record at chrA:3501 has the INFO key D,P
    VcfBadFilter,        // in.vcf.gz names a sample; its record at chrC:701 has the FILTER "PAS " (trailing space)
    VcfBadFormatKey,     // in.vcf.gz names a sample; its record at chrA:3501 has the FORMAT "G,"
    VcfBadColumns,       // in.vcf.gz names a sample; its #CHROM line names the INFO column "INF\xEC"
    TbiRenamedContig,    // in.vcf.gz.tbi names chrA chrQ (the reference has no chrQ)
    TbiStale,            // in.vcf.gz.tbi is the index of in.vcf.gz before 3 records were appended (chrC:4999-5000)
    Table,               // in.vcf.gz with its .tbi, and t.table, the recalibration table of in.bam with them
    PlainVcf,            // in.vcf (plain text) with its .idx, made by _VcfIndex
    // in.vcf.gz with its .tbi, and symbolic links planted under every predictable name the run's
    // outputs may use (final names, indexes, and the pid-named temporary names of earlier
    // versions) leading to victim files, which must stay as they are.
    PlantedLinks,
};

// Under Debian's python3 (a version manager's shim on PATH costs more than the edit).
const std::string& editCommand() {
    static const std::string cmd = testsupport::python3() + " " + kData + "/../fuzz/bgzf_edit.py";
    return cmd;
}

// A small VCF over the fixture's reference: many records, so that the file has several blocks.
// With a sample, every record has GT 0/1, except the damaged one the setup names.
std::string vcfText(bool pastEnd, bool otherContig, Setup sample = Setup::Plain) {
    const bool withSample = sample != Setup::Plain;
    std::string t = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n##contig=<ID=chrB,length=40000>\n"
                    "##contig=<ID=chrC,length=5000>\n##contig=<ID=chrZ,length=1000>\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\t";
    t += sample == Setup::VcfBadColumns ? "INF\xEC" : "INFO";
    t += withSample ? "\tFORMAT\ts1\n" : "\n";
    auto record = [&](const char* contig, int pos) {
        const bool badEnd = sample == Setup::VcfEndBeforePos && pos == 3501 && contig[3] == 'A';
        const bool nul = sample == Setup::VcfNulByte && pos == 701 && contig[3] == 'C';
        const bool badKey = sample == Setup::VcfBadInfoKey && pos == 3501 && contig[3] == 'A';
        const bool badFilter = sample == Setup::VcfBadFilter && pos == 701 && contig[3] == 'C';
        t += std::string(contig) + "\t" + std::to_string(pos) + "\t.\tA\tG\t5" + (nul ? std::string(1, '\0') : "") +
             (badFilter ? "\tPAS \t" : "\tPASS\t") + (badEnd ? "END=92,9" : badKey ? "D,P=3" : ".");
        if (!withSample) {
            t += "\n";
        } else if (sample == Setup::VcfFormatNoSample && pos == 3501 && contig[3] == 'A') {
            t += "\tGT\n";
        } else if (sample == Setup::VcfBadGenotype && pos == 701 && contig[3] == 'C') {
            t += "\tGT\t0/)\n";
        } else if (sample == Setup::VcfBadFormatKey && pos == 3501 && contig[3] == 'A') {
            t += "\tG,\t0/1\n";
        } else {
            t += "\tGT\t0/1\n";
        }
    };
    for (int pos = 1; pos < 60000; pos += 7) record("chrA", pos);
    for (int pos = 1; pos < 5000; pos += 7) record("chrC", pos);
    if (pastEnd) t += "chrC\t6000\t.\tA\tG\t5\tPASS\t.\n";
    if (otherContig)
        for (int pos = 1; pos <= 10; ++pos) t += "chrZ\t" + std::to_string(pos) + "\t.\tA\tG\t5\tPASS\t.\n";
    return t;
}

struct HostileCase {
    const char* name;
    Setup setup;
    std::vector<std::string> args;
    int status;                          // expected exit status (never 0)
    const char* message;                 // fragment of standard error
    std::vector<std::string> mustExist;  // outputs: the only files that may appear or change
    std::vector<std::string> mustNotExist;
    // Sent once the driver has written `waitFor` to standard error; the run must then end by this
    // signal (status 128 + signal, as the shell shows it).
    int signal = 0;
    const char* waitFor = nullptr;
    // Run under umask 027: every file of mustExist must have mode 0640.
    bool strictUmask = false;
};

// Every regular file of the directory with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        // Lexically: fs::relative resolves links, which would file a link under its target's name.
        files[e.path().lexically_relative(dir).string()] =
            e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                           : (e.is_regular_file() ? testsupport::readFile(e.path().string()) : std::string("<dir>"));
    return files;
}

void prepare(const std::string& dir, Setup setup) {
    fs::copy_file(kData + "/bam/sample.bam", dir + "/in.bam");
    fs::copy_file(kData + "/bam/sample.bam.bai", dir + "/in.bam.bai");
    fs::copy_file(kData + "/bam/ref.fa", dir + "/ref.fa");
    fs::copy_file(kData + "/bam/ref.fa.fai", dir + "/ref.fa.fai");
    if (setup == Setup::ForeignIndex) {
        int status = 0;
        const std::string out = run("cd '" + dir + "' && samtools view -H -b -o header.bam in.bam && samtools index header.bam &&"
                                    " mv header.bam.bai in.bam.bai && rm header.bam 2>&1",
                                    &status);
        ASSERT_EQ(status, 0) << out;
    } else if (setup == Setup::LinkToInput) {
        fs::create_symlink("in.bam", dir + "/link.bam");
    } else if (setup == Setup::PlantedLinks) {
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (int pos = 100; pos < 60000; pos += 700) vcf += "chrA\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\n";
        testsupport::writeFile(dir + "/in.vcf", vcf);
        int status = 0;
        const std::string out = run("cd '" + dir + "' && bgzip in.vcf && tabix -p vcf in.vcf.gz 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        fs::create_directory(dir + "/victims");
        for (const char* name : {"out.bam", "out.bam.bai", "out.vcf.gz", "out.vcf.gz.tbi", "depth.txt", "stat.txt"}) {
            testsupport::writeFile(dir + "/victims/" + name, std::string("victim of ") + name);
            fs::create_symlink(std::string("victims/") + name, dir + "/" + name);
        }
    }
    std::string cmd;
    const std::string stored =
        editCommand() + " stored in.bam in.bam && samtools index in.bam && " + editCommand() + " patch in.bam in.bam ";
    switch (setup) {
        case Setup::RefIdOutsideHeader: cmd = stored + "--record 1999 --tid 7"; break;
        case Setup::PositionBelowMinus1: cmd = stored + "--record 500 --pos -5"; break;
        case Setup::OutOfOrder: cmd = stored + "--record 300 --pos 58000"; break;
        case Setup::PastContigEnd: cmd = stored + "--record 1200 --pos 70000"; break;
        case Setup::OtherBamsIndex:
            cmd = "samtools view -b -s 0.5 -o half.bam in.bam && samtools index half.bam && mv half.bam.bai in.bam.bai"
                  " && rm half.bam";
            break;
        case Setup::StaleIndex:
            // Written twice by the same samtools, so that the bytes before the added reads are the same.
            cmd = "samtools view -h --no-PG in.bam > all.sam && samtools view -b --no-PG -o before.bam all.sam &&"
                  " samtools index before.bam && awk -F'\\t' -v OFS='\\t' '!/^@/ && prev == \"chrA\" && $3 != prev {"
                  " n = split(last, f, \"\\t\"); for (k = 0; k < 5; k++) { f[1] = \"added\" k; f[2] = 0;"
                  " f[7] = \"*\"; f[8] = 0; f[9] = 0; line = f[1]; for (j = 2; j <= n; j++) line = line OFS f[j];"
                  " print line } } { print } !/^@/ { prev = $3; last = $0 }' all.sam |"
                  " samtools view -b --no-PG -o in.bam - && mv before.bam.bai in.bam.bai && rm before.bam all.sam";
            break;
        case Setup::MalformedHeader:
            cmd = testsupport::python3() + " -c \"import gzip, sys; sys.stdout.buffer.write(gzip.open('in.bam').read()"
                  ".replace(b'\\tPP:bwa', b'\\tPP4bwa', 1))\" | bgzip -c > bad.bam && mv bad.bam in.bam"
                  " && samtools index in.bam";
            break;
        case Setup::BaiBinRenamed: cmd = editCommand() + " baibin in.bam.bai in.bam.bai --contig 2 --bin 4680"; break;
        case Setup::BaiBinRepeated: cmd = editCommand() + " baibin in.bam.bai in.bam.bai --contig 2 --bin 37450"; break;
        case Setup::TruncatedBam: cmd = "head -c 200000 in.bam > cut.bam && mv cut.bam in.bam"; break;
        case Setup::NoIndex: cmd = "rm in.bam.bai"; break;
        case Setup::FifoInput: cmd = "mkfifo pipe.bam && cp in.bam.bai pipe.bam.bai"; break;
        case Setup::NegativeBedStart: cmd = "printf 'chrA\\t-5\\t100\\n' > neg.bed"; break;
        case Setup::Vcf:
        case Setup::VcfPastContigEnd:
        case Setup::VcfBadCrc:
        case Setup::VcfOtherContig:
        case Setup::VcfFormatNoSample:
        case Setup::VcfBadGenotype:
        case Setup::VcfEndBeforePos:
        case Setup::VcfNulByte:
        case Setup::VcfBadInfoKey:
        case Setup::VcfBadFilter:
        case Setup::VcfBadFormatKey:
        case Setup::VcfBadColumns:
        case Setup::TbiRenamedContig:
        case Setup::TbiStale:
        case Setup::Table: {
            const bool sample = setup == Setup::VcfFormatNoSample || setup == Setup::VcfBadGenotype ||
                                setup == Setup::VcfEndBeforePos || setup == Setup::VcfNulByte ||
                                setup == Setup::VcfBadInfoKey || setup == Setup::VcfBadFilter ||
                                setup == Setup::VcfBadFormatKey || setup == Setup::VcfBadColumns;
            testsupport::writeFile(dir + "/in.vcf", vcfText(setup == Setup::VcfPastContigEnd,
                                                            setup == Setup::VcfOtherContig,
                                                            sample ? setup : Setup::Plain));
            cmd = "bgzip in.vcf && tabix -p vcf in.vcf.gz";
            if (setup == Setup::VcfBadCrc) cmd += " && " + editCommand() + " flipcrc in.vcf.gz in.vcf.gz --block -2";
            if (setup == Setup::TbiRenamedContig)
                cmd += " && bgzip -dc in.vcf.gz.tbi | " + testsupport::python3() +
                       " -c \"import sys; sys.stdout.buffer.write("
                       "sys.stdin.buffer.read().replace(b'chrA\\0', b'chrQ\\0', 1))\" | bgzip -c > renamed.tbi"
                       " && mv renamed.tbi in.vcf.gz.tbi";
            if (setup == Setup::TbiStale)
                // Appended as blocks of their own where the end-of-file block was.
                cmd += " && head -c -28 in.vcf.gz > more.vcf.gz && printf 'chrC\\t%s\\t.\\tA\\tG\\t5\\tPASS\\t.\\n' "
                       "4999 5000 5000 | bgzip -c >> more.vcf.gz && mv more.vcf.gz in.vcf.gz";
            if (setup == Setup::Table)
                cmd += std::string(" && ") + MORVATEL_DRIVER +
                       " -r ref.fa -i in.bam --algo Basetune --known_sites in.vcf.gz t.table";
            break;
        }
        case Setup::PlainVcf:
            testsupport::writeFile(dir + "/in.vcf", vcfText(false, false, Setup::Plain));
            cmd = std::string(MORVATEL_DRIVER) + " --algo _VcfIndex in.vcf";
            break;
        default: return;
    }
    int status = 0;
    const std::string out = run("cd '" + dir + "' && (" + cmd + ") 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
}

// The setups that several cases share are made once, in a folder no run touches, and copied into
// each case's folder with their modification times (an index must stay newer than its file): the
// recalibration table alone is a Basetune run.
void prepareShared(const std::string& dir, Setup setup) {
    if (setup != Setup::Vcf && setup != Setup::Table) {
        prepare(dir, setup);
        return;
    }
    static TempDir templates("hostile_setups");
    static std::map<Setup, std::string> made;
    auto it = made.find(setup);
    if (it == made.end()) {
        const std::string t = templates / std::to_string((int)setup);
        fs::create_directory(t);
        prepare(t, setup);
        if (::testing::Test::HasFatalFailure()) return;
        it = made.emplace(setup, t).first;
    }
    for (const auto& e : fs::directory_iterator(it->second)) {
        ASSERT_TRUE(e.is_regular_file()) << e.path();
        const fs::path to = fs::path(dir) / e.path().filename();
        fs::copy_file(e.path(), to);
        fs::last_write_time(to, e.last_write_time());
    }
}

// Links under the temporary names that earlier versions derived from the process id, planted in
// the child just before the driver starts (it keeps the child's process id).
std::vector<std::string> pidNamedLinks(pid_t pid) {
    const std::string p = std::to_string((long)pid);
    return {"out.vcf.gz.writing" + p + ".gz", "out.bam.writing" + p, "depth.txt.writing" + p, "stat.txt.tmp"};
}

void plantPidNamedLinks() {
    for (const std::string& name : pidNamedLinks(getpid())) {
        if (::symlink("victims/out.vcf.gz", name.c_str()) != 0) _exit(122);
    }
}

// Runs the driver in `dir`, sends `sig` once `waitFor` has appeared on its standard error, and
// waits for its end. The status is 128 + the signal for a run ended by a signal.
DriverResult runAndSignal(const std::vector<std::string>& args, const std::string& dir, int sig,
                          const std::string& waitFor) {
    int fds[2];
    DriverResult r;
    if (::pipe(fds) != 0) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        if (::chdir(dir.c_str()) != 0) _exit(120);
        // As a program started in the foreground: a test run in the background of a shell
        // ignores SIGINT, and the driver keeps an ignored signal ignored.
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(MORVATEL_DRIVER));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(MORVATEL_DRIVER, argv.data());
        _exit(121);
    }
    ::close(fds[1]);
    bool sent = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.err.append(buf, (size_t)n);
        if (!sent && r.err.find(waitFor) != std::string::npos) {
            ::kill(pid, sig);
            sent = true;
        }
    }
    ::close(fds[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.pid = pid;
    r.status = WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (!sent) r.err += "\n(the run ended before it wrote \"" + waitFor + "\")";
    return r;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kRun = {"-r", "ref.fa", "-i", "in.bam"};
const std::vector<std::string> kCopy = cat(kRun, {"--algo", "Copylane", "out.bam"});
const std::vector<std::string> kEcho = {"-r", "ref.fa", "--algo", "_VcfEcho", "--vcf", "in.vcf.gz", "out.vcf.gz"};

const HostileCase kCases[] = {
    // Crashes.
    {"empty output name", Setup::Plain, cat(kRun, {"--algo", "Copylane", ""}), 1, "Copylane: empty output file name",
     {}, {}},
    {"empty output name of a caller", Setup::Plain, cat(kRun, {"--algo", "Pilecall", ""}), 1,
     "Pilecall: empty output file name", {}, {}},
    {"index of another BAM", Setup::ForeignIndex, cat(kRun, {"-t", "2", "--algo", "Copylane", "out.bam"}), 1,
     "Index in.bam.bai does not belong to bam file in.bam: the file's first read lies on contig chrA", {},
     {"out.bam", "out.bam.bai"}},
    {"more threads than can start", Setup::Plain, cat(kRun, {"-t", "100000", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid thread count 100000", {}, {"out.bam"}},
    // Numbers read whole and range-checked.
    {"interval past 32 bits", Setup::Plain,
     cat(kRun, {"--interval", "chrA:4294967297-4294977296", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:4294967297-4294977296", {}, {"out.bam"}},
    {"negative interval start", Setup::Plain, cat(kRun, {"--interval", "chrA:-5", "--algo", "Copylane", "out.bam"}),
     1, "Failed to parse interval string chrA:-5", {}, {"out.bam"}},
    {"interval with trailing text", Setup::Plain,
     cat(kRun, {"--interval", "chrA:1-100xyz", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:1-100xyz", {}, {"out.bam"}},
    {"shard past 32 bits", Setup::Plain,
     cat(kRun, {"--shard", "chrA:4294967297-4294977296", "--algo", "Copylane", "out.bam"}), 1,
     "Failed to parse interval string chrA:4294967297-4294977296", {}, {"out.bam"}},
    {"shard on no contig", Setup::Plain, cat(kRun, {"--shard", "abc", "--algo", "Copylane", "out.bam"}), 255,
     "Unknown contig abc in --shard", {}, {"out.bam", "out.bam.bai"}},
    {"thread count with a letter", Setup::Plain, cat(kRun, {"-t", "3x", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid thread count 3x", {}, {"out.bam"}},
    {"padding with letters", Setup::Plain,
     cat(kRun, {"--interval", "chrA", "--interval_padding", "10abc", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --interval_padding 10abc", {}, {"out.bam"}},
    {"negative padding", Setup::Plain,
     cat(kRun, {"--interval", "chrA", "--interval_padding", "-3", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --interval_padding -3", {}, {"out.bam"}},
    {"traverse_param with a letter", Setup::Plain,
     cat(kRun, {"--traverse_param", "1000x/100", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid --traverse_param 1000x/100", {}, {"out.bam"}},
    {"memory capacity with an unknown unit", Setup::Plain,
     cat(kRun, {"--scheduler_memory_capacity", "8q", "--algo", "Copylane", "out.bam"}), 1,
     "Invalid scheduler_memory_capacity 8q", {}, {"out.bam"}},
    {"compression level out of range", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "--bam_compression", "99", "out.bam"}), 1, "Invalid --bam_compression 99", {},
     {"out.bam"}},
    // Outputs that name a file the run reads, or another output.
    {"output is the input", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "in.bam"}), 1,
     "Output file in.bam of _ReadStat is also an input", {}, {}},
    {"output is a link to the input", Setup::LinkToInput, cat(kRun, {"--algo", "_ReadStat", "link.bam"}), 1,
     "is also an input (in.bam)", {}, {}},
    {"output is the reference", Setup::Plain, cat(kRun, {"--algo", "Copylane", "ref.fa"}), 1,
     "is also the reference", {}, {}},
    {"output is the reference index", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "ref.fa.fai"}), 1,
     "is also the reference index", {}, {}},
    {"output is an input's index", Setup::Plain, cat(kRun, {"--algo", "_ReadStat", "in.bam.bai"}), 1,
     "is also an index of an input", {}, {}},
    {"two algos on one output", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "out.bam", "--algo", "_ReadStat", "./out.bam"}), 1,
     "is also an output of Copylane (out.bam)", {}, {"out.bam"}},
    // Damaged and foreign inputs: a short copy with status 0 before.
    {"record on a contig outside the header", Setup::RefIdOutsideHeader, kCopy, 255,
     "read p01124 has out of bound tid 7 in bam file in.bam", {}, {"out.bam", "out.bam.bai"}},
    {"record at a position below -1", Setup::PositionBelowMinus1, kCopy, 255,
     "read p00565 has position -5, below -1, in bam file in.bam", {}, {"out.bam", "out.bam.bai"}},
    {"record out of coordinate order", Setup::OutOfOrder, kCopy, 255, "Unsorted bam file in.bam: ", {},
     {"out.bam", "out.bam.bai"}},
    {"record past its contig's end", Setup::PastContigEnd, kCopy, 255,
     "read p00614 at position 70001 lies past the end of contig chrA (60000 bases) in bam file in.bam", {},
     {"out.bam", "out.bam.bai"}},
    {"header line with a field that is not TAG:VALUE", Setup::MalformedHeader, kCopy, 1,
     "Malformed header line in BAM file in.bam: the field \"PP4bwa\" is not TAG:VALUE", {}, {"out.bam"}},
    {"index of a BAM with other reads", Setup::OtherBamsIndex, kCopy, 1,
     "Index in.bam.bai does not belong to bam file in.bam", {}, {"out.bam"}},
    {"index of the file before reads were added", Setup::StaleIndex,
     cat(kRun, {"--interval", "chrA:59000-60000", "--algo", "Copylane", "out.bam"}), 255,
     "The index of bam file in.bam does not belong to it: a read of contig chrA lies after the place where the index "
     "ends the reads of contig chrA", {}, {"out.bam", "out.bam.bai"}},
    {"index whose bin of a contig's reads is renumbered out of reach", Setup::BaiBinRenamed, kCopy, 1,
     "Index in.bam.bai does not belong to bam file in.bam: contig chrC has reads in bin 4680, which no query of a "
     "region reaches", {}, {"out.bam", "out.bam.bai"}},
    {"index listing a bin twice", Setup::BaiBinRepeated, kCopy, 1,
     "Bam index file in.bam.bai is corrupt: contig 2 lists bin 37450 twice", {}, {"out.bam", "out.bam.bai"}},
    {"truncated BAM", Setup::TruncatedBam, kCopy, 1, "Failed to read in.bam: truncated file", {}, {"out.bam"}},
    {"missing index", Setup::NoIndex, kCopy, 1,
     "Failed to load index file in.bam.bai, No such file or directory (also tried in.bai: No such file", {},
     {"out.bam"}},
    {"named pipe as input", Setup::FifoInput, {"-r", "ref.fa", "-i", "pipe.bam", "--algo", "Copylane", "out.bam"}, 1,
     "Failed to open pipe.bam: not a regular file", {}, {"out.bam"}},
    {"endless interval file", Setup::Plain, cat(kRun, {"--interval", "/dev/zero", "--algo", "Copylane", "out.bam"}),
     1, "Failed to open file /dev/zero: not a regular file", {}, {"out.bam"}},
    {"missing interval file", Setup::Plain, cat(kRun, {"--interval", "missing.bed", "--algo", "Copylane", "out.bam"}),
     1, "Failed to open interval file missing.bed: No such file or directory", {}, {"out.bam"}},
    {"BED start below 0", Setup::NegativeBedStart,
     cat(kRun, {"--interval", "neg.bed", "--algo", "Copylane", "out.bam"}), 1,
     "BED: chromStart -5 is below 0 for line", {}, {"out.bam"}},
    {"interval on an unknown contig", Setup::Plain,
     cat(kRun, {"--interval", "chrZ:1-100", "--algo", "Copylane", "out.bam"}), 1,
     "Contig chrZ is not present in reference", {}, {"out.bam"}},
    {"shard on an unknown contig after a good one", Setup::Plain,
     cat(kRun, {"--shard", "chrA:1-100", "--shard", "chrQ:1-5", "--algo", "Copylane", "out.bam"}), 255,
     "Unknown contig chrQ in --shard", {}, {"out.bam", "out.bam.bai"}},
    {"VCF record past its contig's end", Setup::VcfPastContigEnd, kEcho, 255,
     "Vcf file in.vcf.gz has 1 records past the end of contig chrC (5000 bases)", {}, {"out.vcf.gz"}},
    {"VCF block failing its CRC", Setup::VcfBadCrc, kEcho, 255, "CRC mismatch", {}, {"out.vcf.gz"}},
    // Lines a VCF reader refuses are not copied on.
    {"VCF record with FORMAT but no sample", Setup::VcfFormatNoSample, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: FORMAT column without sample columns in the record at chrA:3501", {},
     {"out.vcf.gz"}},
    {"VCF record with a damaged genotype", Setup::VcfBadGenotype, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: a GT value that is not alleles joined by '/' or '|' in the record at chrC:701",
     {}, {"out.vcf.gz"}},
    {"VCF record whose END lies before its POS", Setup::VcfEndBeforePos, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: an INFO END before POS in the record at chrA:3501", {}, {"out.vcf.gz"}},
    {"VCF record with a NUL byte", Setup::VcfNulByte, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: a NUL byte in the record at chrC:701", {}, {"out.vcf.gz"}},
    {"VCF record with an INFO key no header can declare", Setup::VcfBadInfoKey, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: an INFO key no header can declare in the record at chrA:3501", {}, {"out.vcf.gz"}},
    {"VCF record with a FILTER name no header can declare", Setup::VcfBadFilter, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: a FILTER name no header can declare in the record at chrC:701", {},
     {"out.vcf.gz"}},
    {"VCF record with a FORMAT key no header can declare", Setup::VcfBadFormatKey, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: a FORMAT key no header can declare in the record at chrA:3501", {},
     {"out.vcf.gz"}},
    {"VCF whose #CHROM line has a damaged column name", Setup::VcfBadColumns, kEcho, 255,
     "Corrupted vcf file in.vcf.gz: the #CHROM line does not name the columns", {}, {"out.vcf.gz"}},
    {"tabix index naming a contig wrongly", Setup::TbiRenamedContig, kEcho, 255,
     "Tabix file in.vcf.gz.tbi does not fit in.vcf.gz: the records it gives for contig chrQ are on contig chrA", {},
     {"out.vcf.gz"}},
    {"tabix index of the file before records were added at its end", Setup::TbiStale, kEcho, 255,
     "Tabix file in.vcf.gz.tbi does not fit in.vcf.gz: the records of contig chrC go on past the place where it ends "
     "them",
     {}, {"out.vcf.gz"}},
    // Outputs that name a file an algo's own options read.
    {"output is the algo's VCF input", Setup::Vcf,
     {"-r", "ref.fa", "--algo", "_VcfEcho", "--vcf", "in.vcf.gz", "in.vcf.gz"}, 1,
     "Output file in.vcf.gz of _VcfEcho is also an input of _VcfEcho (in.vcf.gz)", {}, {}},
    {"output is another algo's dbSNP index", Setup::Vcf,
     cat(kRun, {"--algo", "_ReadStat", "in.vcf.gz.tbi", "--algo", "Pilecall", "--dbsnp", "in.vcf.gz", "out.vcf.gz"}),
     1, "Output file in.vcf.gz.tbi of _ReadStat is also an input of Pilecall (in.vcf.gz.tbi)", {}, {"out.vcf.gz"}},
    {"output is the known sites", Setup::Vcf,
     cat(kRun, {"--algo", "Basetune", "--known_sites", "in.vcf.gz", "in.vcf.gz"}), 1,
     "Output file in.vcf.gz of Basetune is also an input of Basetune (in.vcf.gz)", {}, {}},
    {"output is a score-information input", Setup::Vcf,
     cat(kRun, {"--algo", "Twinmark", "--score_info", "in.vcf.gz", "out.bam", "--algo", "_ReadStat", "in.vcf.gz"}),
     1, "Output file in.vcf.gz of _ReadStat is also an input of Twinmark (in.vcf.gz)", {}, {"out.bam"}},
    {"plot output is the table it plots", Setup::Plain,
     {"--algo", "Basetune", "--plot", "--before", "t.table", "t.table"}, 1,
     "Output file t.table of Basetune is also an input of Basetune (t.table)", {}, {"t.table"}},
    {"realigned output is the known sites", Setup::Vcf,
     cat(kRun, {"--algo", "Shiftfix", "--known_sites", "in.vcf.gz", "in.vcf.gz"}), 1,
     "Output file in.vcf.gz of Shiftfix is also an input of Shiftfix (in.vcf.gz)", {}, {}},
    {"output is the VCF a call survey reads", Setup::Vcf,
     cat(kRun, {"--algo", "Callsurvey", "--vcf", "in.vcf.gz", "--dbsnp", "in.vcf.gz", "survey", "--algo", "_ReadStat",
                "in.vcf.gz"}),
     1, "Output file in.vcf.gz of _ReadStat is also an input of Callsurvey (in.vcf.gz)", {},
     {"survey.variant_calling_summary_metrics", "survey.variant_calling_detail_metrics"}},
    {"called output is the given sites", Setup::Vcf,
     cat(kRun, {"--algo", "Weftcall", "--given", "in.vcf.gz", "in.vcf.gz"}), 1,
     "Output file in.vcf.gz of Weftcall is also an input of Weftcall (in.vcf.gz)", {}, {}},
    {"sorted output is the sort's input", Setup::Vcf, {"-r", "ref.fa", "--algo", "_VcfSort", "--in", "in.vcf.gz",
                                                       "in.vcf.gz"},
     1, "Output file in.vcf.gz of _VcfSort is also an input of _VcfSort (in.vcf.gz)", {}, {}},
    {"output is the recalibration table the reads go through", Setup::Table,
     cat(kRun, {"-q", "t.table", "--algo", "_ReadStat", "t.table"}), 1,
     "Output file t.table of _ReadStat is also a base quality recalibration table (t.table)", {}, {}},
    {"output is a read filter's recalibration table", Setup::Table,
     cat(kRun, {"--read_filter", "BasetuneFilter,table=./t.table", "--algo", "Copylane", "out.bam", "--algo",
                "Basetune", "--known_sites", "in.vcf.gz", "t.table"}),
     1, "Output file t.table of Basetune is also a base quality recalibration table (./t.table)", {}, {"out.bam"}},
    {"output is a plain VCF input's .idx index", Setup::PlainVcf,
     cat(kRun, {"--algo", "_ReadStat", "in.vcf.idx", "--algo", "_VcfEcho", "--vcf", "in.vcf", "out.vcf.gz"}), 1,
     "Output file in.vcf.idx of _ReadStat is also an input of _VcfEcho (in.vcf.idx)", {}, {"out.vcf.gz"}},
    {"index copy over the input's index", Setup::Vcf, {"--passthru", "--algo", "_VcfIndex", "in.vcf.gz",
                                                       "in.vcf.gz.tbi"},
     1, "Output file in.vcf.gz.tbi of _VcfIndex is also an input of _VcfIndex (in.vcf.gz.tbi)", {},
     {"in.vcf.gz.tbi.idx"}},
    // Outputs of others: every kind of algo declares what it writes, indexes included.
    {"metrics output is the input", Setup::Plain, cat(kRun, {"--algo", "Genomedepth", "in.bam"}), 1,
     "Output file in.bam of Genomedepth is also an input", {}, {}},
    {"table metrics output is the reference", Setup::Plain, cat(kRun, {"--algo", "Mapsummary", "ref.fa"}), 1,
     "Output file ref.fa of Mapsummary is also the reference", {}, {}},
    {"output is the index of another output", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "out.bam", "--algo", "Scorehist", "out.bam.bai"}), 1,
     "Output file out.bam.bai of Scorehist is also an output of Copylane (out.bam.bai)", {}, {"out.bam"}},
    {"trace output is the input", Setup::Plain, cat(kRun, {"--algo", "_ShardTrace", "in.bam"}), 1,
     "Output file in.bam of _ShardTrace is also an input", {}, {}},
    {"spin output is the reference index", Setup::Plain, cat(kRun, {"--algo", "_SpinWork", "ref.fa.fai"}), 1,
     "is also the reference index", {}, {}},
    // Links planted in a shared directory under every name the outputs may take are replaced, never
    // written through; the outputs get the permissions of the umask.
    {"links planted under output, index and temporary names", Setup::PlantedLinks,
     cat(kRun, {"-t", "3", "--traverse_param", "10000/1000", "--algo", "Copylane", "out.bam", "--algo", "Genomedepth",
                "depth.txt", "--algo", "_ReadStat", "stat.txt", "--algo", "_VcfEcho", "--vcf", "in.vcf.gz",
                "out.vcf.gz"}),
     0, "", {"out.bam", "out.bam.bai", "depth.txt", "stat.txt", "out.vcf.gz", "out.vcf.gz.tbi"}, {}, 0, nullptr,
     true},
    // Stopped from outside while every kind of output is being written: the unfinished outputs,
    // their parts and temporary files go, and the run ends by the signal.
    {"SIGINT while writing", Setup::Plain, cat(kRun, {"-t", "2", "--progress", "1", "--traverse_param", "2000/1000",
                                                      "--algo", "Copylane", "out.bam", "--algo", "Genomedepth",
                                                      "depth.txt", "--algo", "_SpinWork", "--work", "100000",
                                                      "spin.txt"}),
     128 + SIGINT, "progress", {}, {"out.bam", "out.bam.bai", "depth.txt", "spin.txt"}, SIGINT, "progress"},
    {"SIGTERM while writing", Setup::Plain, cat(kRun, {"-t", "2", "--progress", "1", "--traverse_param", "2000/1000",
                                                       "--algo", "Copylane", "out.bam", "--algo", "Genomedepth",
                                                       "depth.txt", "--algo", "_SpinWork", "--work", "100000",
                                                       "spin.txt"}),
     128 + SIGTERM, "progress", {}, {"out.bam", "out.bam.bai", "depth.txt", "spin.txt"}, SIGTERM, "progress"},
    {"SIGHUP while writing", Setup::Plain, cat(kRun, {"-t", "2", "--progress", "1", "--traverse_param", "2000/1000",
                                                      "--algo", "Copylane", "out.bam", "--algo", "Genomedepth",
                                                      "depth.txt", "--algo", "_SpinWork", "--work", "100000",
                                                      "spin.txt"}),
     128 + SIGHUP, "progress", {}, {"out.bam", "out.bam.bai", "depth.txt", "spin.txt"}, SIGHUP, "progress"},
    {"SIGTERM before the first shard", Setup::Plain,
     cat(kRun, {"-t", "2", "--algo", "Genomedepth", "depth.txt", "--algo", "_SpinWork", "--work", "100000000",
                "spin.txt"}),
     128 + SIGTERM, "algo:", {}, {"depth.txt", "spin.txt"}, SIGTERM, "algo:"},
};

// Output names that say another format, one file given twice, a binary file as a name list, and
// a full device as an output.
const HostileCase kOutputCases[] = {
    {"reads output named like a VCF (a forgotten -k)", Setup::Vcf,
     cat(kRun, {"--algo", "Shiftfix", "-k", "in.vcf.gz", "in2.vcf.gz"}), 1,
     "Shiftfix: output file in2.vcf.gz is named like a VCF file, but Shiftfix writes BAM there; give it a .bam name",
     {}, {"in2.vcf.gz"}},
    {"reads output named like an index", Setup::Plain, cat(kRun, {"--algo", "Copylane", "out.bai"}), 1,
     "Copylane: output file out.bai is named like an index, but Copylane writes BAM there", {}, {"out.bai"}},
    {"CRAM output named like a BAM file", Setup::Plain,
     cat(kRun, {"--algo", "Copylane", "--output_format", "cram", "out.bam"}), 1,
     "Copylane: output file out.bam is named like a BAM file, but Copylane writes CRAM there; give it a .cram name",
     {}, {"out.bam"}},
    {"caller's reads output named like a VCF", Setup::Plain,
     cat(kRun, {"--algo", "Weftcall", "--bam_output", "reads.vcf.gz", "out.vcf.gz"}), 1,
     "Weftcall: output file reads.vcf.gz is named like a VCF file, but Weftcall writes BAM there", {},
     {"reads.vcf.gz", "out.vcf.gz"}},
    {"VCF output named like a BAM file", Setup::Plain, cat(kRun, {"--algo", "Pilecall", "out.bam"}), 1,
     "Pilecall: output file out.bam is named like a BAM file, but Pilecall writes VCF there; give it a .vcf or "
     ".vcf.gz name",
     {}, {"out.bam"}},
    {"VCF output named like BCF", Setup::Plain, cat(kRun, {"--algo", "Pilecall", "out.bcf"}), 1,
     "Pilecall: output file out.bcf is named like a BCF file", {}, {"out.bcf"}},
    {"score file named like a BAM file", Setup::Plain, cat(kRun, {"--algo", "Markscan", "score.bam"}), 1,
     "Markscan: output file score.bam is named like a BAM file", {}, {"score.bam"}},
    {"recalibration table named like a VCF", Setup::Vcf,
     cat(kRun, {"--algo", "Basetune", "--known_sites", "in.vcf.gz", "t.vcf.gz"}), 1,
     "Basetune: output file t.vcf.gz is named like a VCF file, but Basetune writes text there", {}, {"t.vcf.gz"}},
    {"metrics named like a BAM file", Setup::Plain, cat(kRun, {"--algo", "Genomedepth", "depth.BAM"}), 1,
     "Genomedepth: output file depth.BAM is named like a BAM file", {}, {"depth.BAM"}},
    {"duplicate metrics named like an index", Setup::Vcf,
     cat(kRun, {"--algo", "Twinmark", "--score_info", "in.vcf.gz", "--metrics", "m.tbi", "o.bam"}), 1,
     "Twinmark: output file m.tbi is named like an index", {}, {"o.bam", "m.tbi"}},
    // One file given twice would count every read twice.
    {"the same BAM given twice", Setup::Plain, cat(kRun, {"-i", "in.bam", "--algo", "_ReadStat", "stat.txt"}), 1,
     "Input file in.bam is given twice", {}, {"stat.txt"}},
    {"the same BAM under another name", Setup::LinkToInput,
     cat(kRun, {"-i", "./link.bam", "--algo", "_ReadStat", "stat.txt"}), 1,
     "Input file ./link.bam is the same file as input in.bam", {}, {"stat.txt"}},
    {"the same URL given twice", Setup::Plain,
     {"-r", "ref.fa", "-i", "http://127.0.0.1:9/in.bam", "-i", "http://127.0.0.1:9/in.bam", "--algo", "_ReadStat",
      "stat.txt"},
     1, "Input file http://127.0.0.1:9/in.bam is given twice", {}, {"stat.txt"}},
    // A binary file as the list of duplicate read names.
    {"BAM file as a read name list", Setup::Plain,
     cat(kRun, {"--algo", "Twinmark", "--dup_read_name", "in.bam", "o.bam"}), 1,
     "File in.bam is not a list of read names: it holds binary data (gzip or BGZF compressed", {}, {"o.bam"}},
    {"read name list with a NUL byte", Setup::Plain,
     cat(kRun, {"--algo", "Twinmark", "--dup_read_name", kData + "/reads/names_with_nul.txt", "o.bam"}), 1,
     "names_with_nul.txt is not a list of read names: it holds binary data", {}, {"o.bam"}},
    // A full disk is named as such, with the file.
    {"plot into a full device", Setup::Table, {"--algo", "Basetune", "--plot", "--before", "t.table", "/dev/full"},
     255, "Basetune: Failed to write file /dev/full: No space left on device", {}, {}},
};

std::vector<const HostileCase*> allCases() {
    std::vector<const HostileCase*> all;
    for (const HostileCase& c : kCases) all.push_back(&c);
    for (const HostileCase& c : kOutputCases) all.push_back(&c);
    return all;
}

// The cases run the driver's entry point in a forked test program (runDriverInProcess), which a
// sanitizer build starts far quicker than the program; the first case of each table, the cases
// that plant links under the run's process id or set its umask, and the signalled runs start the
// real program.
TEST(HostileUse, EndsWithAMessageAndLeavesEveryFileAsItWas) {
    ASSERT_TRUE(haveTool("samtools")) << "samtools is needed to make an index of another BAM";
    ASSERT_TRUE(haveTool("bgzip")) << "bgzip is needed to make a VCF input";
    ASSERT_TRUE(haveTool("tabix")) << "tabix is needed to index a VCF input";
    for (const HostileCase* one : allCases()) {
        const HostileCase& c = *one;
        SCOPED_TRACE(c.name);
        TempDir dir("hostile");
        prepareShared(dir.path(), c.setup);
        auto before = snapshot(dir.path());
        DriverResult r;
        if (c.signal) {
            r = runAndSignal(c.args, dir.path(), c.signal, c.waitFor);
        } else {
            const bool planted = c.setup == Setup::PlantedLinks;
            std::function<void()> beforeExec;
            if (planted) beforeExec = plantPidNamedLinks;
            if (c.strictUmask) beforeExec = [planted] {
                ::umask(027);
                if (planted) plantPidNamedLinks();
            };
            const bool real = one == &kCases[0] || one == &kOutputCases[0] || planted || c.strictUmask;
            r = real ? runDriver(c.args, dir.path(), beforeExec) : runDriverInProcess(c.args, dir.path());
            if (planted) {
                // Links the run must have left alone: no longer part of the comparison.
                for (const std::string& name : pidNamedLinks(r.pid)) {
                    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
                    fs::remove(dir / name);
                }
            }
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        for (const std::string& f : c.mustExist) {
            struct stat st;
            ASSERT_EQ(::lstat((dir / f).c_str(), &st), 0) << f;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f << " is not a regular file";
            if (c.strictUmask) {
                EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
            }
        }
        for (const std::string& f : c.mustNotExist) EXPECT_FALSE(fs::exists(dir / f)) << f;
        // Nothing replaced, nothing added besides the outputs: no input or victim changed, no
        // temporary file, no part.
        auto after = snapshot(dir.path());
        for (const std::string& f : c.mustExist) {
            before.erase(f);
            after.erase(f);
        }
        EXPECT_EQ(after, before);
    }
}

// A shard's temporary part that cannot be written says why, with its name: a compressed stream's
// error flags are no errno ("Interrupted system call" for the truncation flag).
TEST(HostileUse, AFailedTemporaryPartNamesTheFileAndTheReason) {
    TempDir dir("hostile");
    prepare(dir.path(), Setup::Plain);
    DriverResult r = runDriver(cat(kRun, {"--algo", "Weftcall", "--emit_mode", "gvcf", "in.g.vcf.gz"}), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directory(dir / "tmp");
    const auto before = snapshot(dir.path());
    // Large enough for the output's header, far too small for a shard's part of every site.
    r = runDriver({"-t", "2", "-r", "ref.fa", "--temp_dir", "tmp", "--algo", "Cohortjoin", "-v", "in.g.vcf.gz",
                   "--emit_mode", "all", "joint.vcf.gz"},
                  dir.path(), [] {
                      const struct rlimit limit = {8192, 8192};
                      ::setrlimit(RLIMIT_FSIZE, &limit);
                  });
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Cohortjoin: Failed to write to temp file tmp/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(", File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Interrupted system call"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Records on a contig the reference lacks are not walked: where that is the rule (contigs of the
// VCF outside the reference are left out), the run says how many it skipped, and copies the rest.
TEST(HostileUse, VcfRecordsOnAContigTheReferenceLacksAreCountedInAWarning) {
    ASSERT_TRUE(haveTool("bcftools")) << "bcftools reads the copy";
    TempDir dir("hostile");
    prepare(dir.path(), Setup::VcfOtherContig);
    const DriverResult r = runDriver(kEcho, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: 10 records on contig chrZ of the vcf file in.vcf.gz are skipped: the reference has "
                         "no such contig"),
              std::string::npos)
        << r.err;
    int status = 0;
    const std::string theirs = run("cd '" + dir.path() + "' && bcftools view -H -t ^chrZ in.vcf.gz", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(run("cd '" + dir.path() + "' && bcftools view -H out.vcf.gz", &status), theirs);
    EXPECT_EQ(status, 0);
}

}  // namespace
