// The messages and exit statuses of bad algo options, through the real driver. The options of
// these algos are declared as rows and read by OptionSet::parseAll; every text here is what the
// algo printed before its options moved onto rows, byte for byte (the driver's "cmdline:" line
// left out), so a row whose wording, range or usage drifts shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_in_process.h"
#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

// Must stay above kDriverEnv, which is built from it: objects at namespace scope in one source
// file are initialized in the order of their definitions.
const std::string kData = MORVATEL_TEST_DATA;

// One bad command line and the exact outcome it must have. The rows of kCases fill these fields by
// position, so a new field belongs at the end or every row has to change.
struct BadOptionCase {
    const char* algo;
    // One element per argument: an option and its value take two, while "--rmdup=1" is one. Rows
    // that test a missing value end with the option itself and name no output file, because a
    // following "out.txt" would be taken as the value and the error would not occur.
    std::vector<std::string> args;  // after "--algo <algo>"
    int status;
    // Compared whole, line ends included, so a message that closes with an empty line needs both
    // of its "\n". Where the option itself can't be parsed there are two lines: the first names
    // the fault, and the second is the algo's own closing text, which differs between algos
    // ("unknown option", "invalid option ?").
    const char* err;  // standard error without the "cmdline:" line
};

// The standard error of a run without the "cmdline: ..." line the driver starts with.
std::string withoutCommandLine(const std::string& err) {
    std::string out;
    size_t at = 0;
    // Takes one line per turn, from at up to and including its line end. For "cmdline: x\nE\n" the
    // first turn covers 0 to 11 and is dropped, the second covers 11 to 13 and is kept, which
    // leaves "E\n".
    while (at < err.size()) {
        size_t nl = err.find('\n', at);
        // A last line without a line end runs to the end of the text, so it is kept as it is and
        // the loop still stops. In both cases end is greater than at.
        const size_t end = nl == std::string::npos ? err.size() : nl + 1;
        // 9 is the length of "cmdline: ". The comparison is made only at the start of a line, so
        // the same words further along a message stay. A remainder shorter than 9 characters is
        // compared at its own length and simply doesn't match.
        if (err.compare(at, 9, "cmdline: ") != 0) out.append(err, at, end - at);
        at = end;
    }
    return out;
}

// The values are picked for the edges of number parsing. "1x" has a number followed by other text,
// "0.5" is no integer, "1e999" is too large for a double, and 4294967297 is 2^32 + 1, which would
// turn into an acceptable 1 if it were cut to 32 bits before the range check. The same value can
// have different wording by option: 4294967297 gives "0 to 9 expected" for Shiftfix's
// --bam_compression but the full int range for Twinmark's --readahead. The order matters for the
// first row alone, which is run through the real program.
const BadOptionCase kCases[] = {
    {"Copylane", {"--no_such_option", "out.txt"}, 1,
     "Copylane: unrecognized option '--no_such_option'\nCopylane: unknown option\n"},
    {"Copylane", {"--bam_compression", "1x", "out.txt"}, 1,
     "Copylane: Invalid --bam_compression 1x, 0 to 9 expected\n"},
    {"Copylane", {"--bam_compression", "0.5", "out.txt"}, 1,
     "Copylane: Invalid --bam_compression 0.5, 0 to 9 expected\n"},
    {"Copylane", {"--read_flag_mask"}, 1,
     "Copylane: option '--read_flag_mask' requires an argument\nCopylane: unknown option\n"},
    {"Twinmark", {"--rmdup=1", "out.txt"}, 1,
     "Twinmark: option '--rmdup' doesn't allow an argument\nTwinmark: unknown option\n"},
    {"Twinmark", {"--optical_dup_pix_dist", "1x", "out.txt"}, 1,
     "Twinmark: --optical_dup_pix_dist: \"1x\" is not an integer\n"},
    {"Twinmark", {"--readahead", "4294967297", "out.txt"}, 1,
     "Twinmark: --readahead: \"4294967297\" is out of range (-2147483648 to 2147483647)\n"},
    {"Twinmark", {"--fun", "abc", "out.txt"}, 1,
     "Twinmark: unknown function abc\n"},
    {"Twinmark", {"--clip"}, 1,
     "Twinmark: option '--clip' requires an argument\nTwinmark: unknown option\n"},
    {"Markscan", {"--no_such_option", "out.txt"}, 1,
     "Markscan: unrecognized option '--no_such_option'\nMarkscan: unknown option\n"},
    {"Markscan", {"--score_info_reduce", "abc", "out.txt"}, 1,
     "Markscan: --score_info_reduce: \"abc\" is not an integer\n"},
    {"Markscan", {"--fun", "1x", "out.txt"}, 1,
     "Markscan: unknown function 1x\n"},
    {"Markscan", {"--readbehind"}, 1,
     "Markscan: option '--readbehind' requires an argument\nMarkscan: unknown option\n"},
    {"Shiftfix", {"--chunk_size", "1x", "out.txt"}, 1,
     "Shiftfix: --chunk_size: \"1x\" is not an integer\n"},
    {"Shiftfix", {"--max_isize_for_matefix", "-1", "out.txt"}, 1,
     "Shiftfix: Invalid --max_isize_for_matefix -1\n"},
    {"Shiftfix", {"--bam_compression", "4294967297", "out.txt"}, 1,
     "Shiftfix: Invalid --bam_compression 4294967297, 0 to 9 expected\n"},
    {"Shiftfix", {"--interval_list"}, 1,
     "Shiftfix: option '--interval_list' requires an argument\nShiftfix: unknown option\n"},
    {"Exoncut", {"--no_such_option", "out.txt"}, 1,
     "Exoncut: unrecognized option '--no_such_option'\nExoncut: unknown option or missing argument\n"},
    {"Exoncut", {"--overhang_max_bases", "-1", "out.txt"}, 1,
     "Exoncut: --overhang_max_bases: \"-1\" is out of range (0 to 2147483647)\n"},
    {"Exoncut", {"--readahead", "1e999", "out.txt"}, 1,
     "Exoncut: --readahead: \"1e999\" is not an integer\n"},
    {"Exoncut", {"--reassign_mapq", "0.5", "out.txt"}, 1,
     "Exoncut: invalid reassign_mapq value, \"from:to\" expected\n"},
    {"Exoncut", {"--overhang_max_mismatches"}, 1,
     "Exoncut: option '--overhang_max_mismatches' requires an argument\nExoncut: unknown option or missing argument\n"},
    {"Depthsurvey", {"--no_such_option", "out.txt"}, 1,
     "Depthsurvey: unrecognized option '--no_such_option'\nDepthsurvey: unknown option\n"},
    {"Depthsurvey", {"--cov_thresh", "abc", "out.txt"}, 1,
     "Depthsurvey: --cov_thresh: \"abc\" is not an integer\n"},
    {"Depthsurvey", {"--histogram_high", "4294967297", "out.txt"}, 1,
     "Depthsurvey: --histogram_high: \"4294967297\" is out of range (-2147483648 to 2147483647)\n"},
    {"Depthsurvey", {"--partition", "1x", "out.txt"}, 1,
     "Depthsurvey: unknown partition 1x\n"},
    {"Depthsurvey", {"--histogram_scale", "0", "out.txt"}, 1,
     "Depthsurvey: unknown histogram_scale 0\n"},
    {"Depthsurvey", {"--omit_locus_stat=1", "out.txt"}, 1,
     "Depthsurvey: option '--omit_locus_stat' doesn't allow an argument\nDepthsurvey: unknown option\n"},
    {"Depthsurvey", {"--count_type"}, 1,
     "Depthsurvey: option '--count_type' requires an argument\nDepthsurvey: unknown option\n"},
    {"Purityprobe", {"--no_such_option", "out.txt"}, 1,
     "Purityprobe: unrecognized option '--no_such_option'\nPurityprobe: unknown option\n"},
    {"Purityprobe", {"--min_base_qual", "-1", "out.txt"}, 1,
     "Purityprobe: --min_base_qual: \"-1\" is out of range (0 to 2147483647)\n"},
    {"Purityprobe", {"--trim_frac", "1x", "out.txt"}, 1,
     "Purityprobe: --trim_frac: \"1x\" is not a number\n"},
    {"Purityprobe", {"--beta_thresh", "4294967297", "out.txt"}, 1,
     "Purityprobe: --beta_thresh: \"4294967297\" is out of range (0 to 1)\n"},
    {"Purityprobe", {"--precision", "0", "out.txt"}, 1,
     "Purityprobe: --precision: must be above 0, not 0\n"},
    {"Purityprobe", {"--precision", "1e999", "out.txt"}, 1,
     "Purityprobe: --precision: \"1e999\" is not a finite number\n"},
    {"Purityprobe", {"--type", "abc", "out.txt"}, 1,
     "Purityprobe: invalid type (must be SAMPLE, READGROUP or META) abc\n"},
    {"Purityprobe", {"--min_ug_likelihood", "NaN", "out.txt"}, 1,
     "Purityprobe: --min_ug_likelihood: \"NaN\" is not a finite number\n"},
    {"Purityprobe", {"--min_depth"}, 1,
     "Purityprobe: option '--min_depth' requires an argument\nPurityprobe: unknown option\n"},    {"Basetune", {"--cycle_val_max", "0", "out.txt"}, 1,
     "Basetune: --cycle_val_max: \"0\" is out of range (1 to 1000000)\n"},
    {"Basetune", {"--chunk_size", "1x", "out.txt"}, 1,
     "Basetune: --chunk_size: \"1x\" is not an integer\n"},
    {"Basetune", {"-k"}, 1,
     "Basetune: option requires an argument -- 'k'\nBasetune: unknown option\n"},
    {"Basetune", {"--merge=1", "out.txt"}, 1,
     "Basetune: option '--merge' doesn't allow an argument\nBasetune: unknown option\n"},
    {"Genomedepth", {"--no_such_option", "out.txt"}, 1,
     "Genomedepth: unrecognized option '--no_such_option'\nGenomedepth: invalid option?\n"},
    {"Genomedepth", {"--coverage_cap", "abc", "out.txt"}, 1,
     "Genomedepth: --coverage_cap: \"abc\" is not an integer\n"},
    {"Genomedepth", {"--coverage_cap"}, 1,
     "Genomedepth: option '--coverage_cap ' requires an argument\nGenomedepth: invalid option?\n"},
    {"Genomedepth", {"--coverage_cap", "0", "out.txt"}, 1,
     "Genomedepth: coverage_cap should be a positive number\n"},
    {"Genomedepth", {"--include_unpaired", "TRUE", "out.txt"}, 1,
     "Genomedepth: set true or false for argument include_unpaired\n"},
    {"Baitcapture", {"--no_such_option", "out.txt"}, 1,
     "Baitcapture: unrecognized option '--no_such_option'\nBaitcapture: invalid option ?\n"},
    {"Baitcapture", {"--coverage_cap", "-1", "out.txt"}, 1,
     "Baitcapture: --coverage_cap: \"-1\" is out of range (0 to 2147483646)\n"},
    {"Baitcapture", {"--clip_overlapping_reads", "yes", "out.txt"}, 1,
     "Baitcapture: clip_overlapping_reads possible values: {true, false} \n"},
    {"Stepmix", {"--pf_reads_only", "TRUE", "out.txt"}, 1,
     "Stepmix: set true or false for argument pf_reads_only\n"},
    {"Harvestcount", {"--include_secondary", "1x", "out.txt"}, 1,
     "Harvestcount: set true or false for argument include_secondary\n"},
    {"Mapsummary", {"--no_such_option", "out.txt"}, 1,
     "Mapsummary: unrecognized option '--no_such_option'\nMapsummary: invalid option ?\n"},
    {"Mapsummary", {"--adapter_seq"}, 1,
     "Mapsummary: option '--adapter_seq' requires an argument\nMapsummary: invalid option ?\n"},
    {"Tiltcurve", {"--also_ignore_duplicates=1", "out.txt"}, 1,
     "Tiltcurve: option '--also_ignore_duplicates' doesn't allow an argument\nTiltcurve: invalid option ?\n"},
    {"Tiltcurve", {"out.txt"}, 1,
     "Tiltcurve: missing option --summary\n"},
    {"Damagescan", {"--context_size", "1x", "out"}, 1,
     "Damagescan: --context_size: \"1x\" is not an integer\n"},
    {"Damagescan", {"--include_duplicates", "abc", "out"}, 1,
     "Damagescan: set true or false for argument include_duplicates\n"},
    {"Damagescan", {"--context_size", "6", "out"}, 1,
     "Damagescan: context_size above 5 is not supported\n"},
    {"Callsurvey", {"-d"}, 1,
     "Callsurvey: option requires an argument -- 'd'\nCallsurvey: unknown option\n"},
    {"Callsurvey", {"-x", "out"}, 1,
     "Callsurvey: invalid option -- 'x'\nCallsurvey: unknown option\n"},
    {"Spanhist", {"--x", "out.txt"}, 1,
     "Spanhist: unrecognized option '--x'\nSpanhist: unknown option\n"},
    {"CNV", {"--no_such_option", "out"}, 1,
     "CNV: unrecognized option '--no_such_option'\nCNV: invalid option\n"},
    {"CNV", {"--alpha", "abc", "out"}, 1,
     "Error: CNV: Invalid alpha value abc.\n\n"},
    {"CNV", {"--undo_splits", "x", "out"}, 1,
     "CNV: undoSplits option can only be 'prune' or 'sdundo'.\n"},
    {"CNV", {"--min_target_per_segment", "9", "out"}, 1,
     "Error: CNV: min_target_per_segment value 9 is out of range [2, 5].\n\n"},
    {"Callaudit", {"-k"}, 1,
     "Callaudit: option requires an argument -- 'k'\nCallaudit: unknown option\n"},
    {"Callaudit", {"--name", "a\tb", "out.txt"}, 1,
     "Callaudit: track name \"a\tb\" holds a tab or line end\n"},
    {"Callaudit", {"out.txt"}, 1,
     "Callaudit: no evaluation track\n"},
    {"Python", {"--x", "s.py"}, 1,
     "Python: unrecognized option '--x'\nPython: unknown option\n"},
    {"Python", {}, 1,
     "Python: missing script file\n"},
    {"Riftjoin", {"--min_match", "0", "out.vcf"}, 1,
     "Riftjoin: --min_match: \"0\" is out of range (1 to 2147483647)\n"},
    {"Riftjoin", {"-v"}, 1,
     "Riftjoin: option requires an argument -- 'v'\nRiftjoin: unknown option\n"},
    {"Riftjoin", {"out.vcf"}, 1,
     "Riftjoin: Missing input VCF (-v, --vcf)\n"},
};

// The embedded Python interpreter keeps some allocations until the process ends; a leak check of
// the sanitizer build must not count them as ours (the Python tests do the same).
const std::vector<std::string> kDriverEnv = {"LSAN_OPTIONS=print_suppressions=0:suppressions=" + kData + "/python/lsan.supp"};

// Each case runs the driver's entry point in a forked test program (runDriverInProcess): a start of
// the sanitizer build's driver costs far more than parsing the options. The first case, and the
// cases that need the driver's environment (the Python ones), go through the real program.
TEST(AlgoOptionMessages, BadOptionsKeepTheirWordsAndStatus) {
    bool first = true;
    for (const BadOptionCase& c : kCases) {
        // The reference and the input are given in every case, so that the error comes from the
        // algo's options and not from a missing driver option.
        std::vector<std::string> args = {"-t", "1", "-r", kData + "/bam/ref.fa", "-i", kData + "/bam/sample.bam",
                                         "--algo", c.algo};
        // The case's own arguments go last, since what follows the algo's name is read as that
        // algo's options.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The joined command line is printed with a failure. All cases share the two checks below,
        // so without it a failed check would not tell which row it belongs to.
        std::string line;
        for (const std::string& a : args) line += " " + a;
        SCOPED_TRACE(line);
        // A new directory for each case, so that a file left by one run can't affect the next.
        testsupport::TempDir dir("option_messages");
        // The name is turned into a std::string because == on two const char* would compare
        // addresses, not text.
        const bool real = first || std::string(c.algo) == "Python";
        // Cleared only after real has been worked out, so exactly one case is sent to the real
        // program for being first.
        first = false;
        // Only runDriver is given kDriverEnv; the call in the test program has no environment
        // argument, which is why the Python rows can't use it.
        const DriverResult r = real ? runDriver(args, dir.path(), {}, kDriverEnv) : runDriverInProcess(args, dir.path());
        // EXPECT and not ASSERT, so the loop goes on after a mismatch and one run reports all the
        // rows that have drifted.
        EXPECT_EQ(r.status, c.status);
        // A std::string against a const char* compares the text, so every other byte of standard
        // error has to match.
        EXPECT_EQ(withoutCommandLine(r.err), c.err);
    }
}

// The run in the test program gives what the program gives: status, standard error (the
// "cmdline:" line included) and standard output, for a bad option and for a usage text.
TEST(AlgoOptionMessages, InProcessRunsMatchTheProgram) {
    // Three ways to end early: a value the algo itself refuses, a request for usage, and an option
    // whose argument is missing. The last line names no output file for the same reason as in
    // kCases.
    const std::vector<std::vector<std::string>> lines = {
        {"-t", "1", "-r", kData + "/bam/ref.fa", "-i", kData + "/bam/sample.bam", "--algo", "Twinmark", "--fun", "abc",
         "out.txt"},
        {"--help", "--algo", "Depthsurvey"},
        {"-t", "1", "-r", kData + "/bam/ref.fa", "-i", kData + "/bam/sample.bam", "--algo", "Exoncut",
         "--overhang_max_mismatches"},
    };
    for (const std::vector<std::string>& args : lines) {
        // The last argument is enough to tell the cases apart: "out.txt", "Depthsurvey" and
        // "--overhang_max_mismatches".
        SCOPED_TRACE(args.back());
        // Both runs are given the same directory, so its path can't be a source of difference
        // between their outputs.
        testsupport::TempDir dir("option_messages");
        const DriverResult program = runDriver(args, dir.path());
        const DriverResult inProcess = runDriverInProcess(args, dir.path());
        EXPECT_EQ(inProcess.status, program.status);
        // withoutCommandLine is deliberately not used here: the run in the test program has to
        // produce the "cmdline:" line too, with the same text.
        EXPECT_EQ(inProcess.err, program.err);
        EXPECT_EQ(inProcess.out, program.out);
        // Two runs that both printed nothing would pass the comparisons above. This holds for the
        // --help line as well, because usage goes to standard error.
        EXPECT_FALSE(program.err.empty());
    }
}

// The usage of an algo whose rows come from two collections (the shared BAM writer rows and its
// own) keeps the order of its old table: rows as taken, not sorted.
TEST(AlgoOptionMessages, UsageListsTheRowsInTheOrderTaken) {
    // --help is answered without -i or -r, although the usage text lists both.
    const DriverResult r = runDriver({"--help", "--algo", "Shiftfix"});
    // Asking for usage is not an error, unlike the bad options above, which end with 1.
    EXPECT_EQ(r.status, 0);
    // Sorted rows would begin with bam_compression and end with known_sites; here known_sites is
    // first and the two writer rows stand between it and interval_list. Descriptions start at
    // column 24, and --cram_write_options runs past that, so its description moves to a line of
    // its own. kCases shows that Shiftfix also accepts --chunk_size and --max_isize_for_matefix;
    // the usage leaves them out, and a change that lists them fails here.
    EXPECT_EQ(r.err,
              "Usage for Shiftfix:\n"
              "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
              "         --algo Shiftfix [algo_options] output.bam\n"
              "\n"
              "Options for Shiftfix:\n"
              "  -k, --known_sites     VCF file of known indel\n"
              "      --bam_compression BAM compression: 0-9, 0-faster, 9-better (default: 6)\n"
              "      --cram_write_options\n"
              "                        CRAM output options\n"
              "      --interval_list   Interval list to create realign targets\n");
}

// Usage headings an algo has long printed: its mode named in the first line, and the options
// heading of an algo without options.
TEST(AlgoOptionMessages, UsageKeepsItsOlderHeadings) {
    struct Case {
        const char* algo;
        const char* usage;
    };
    // Basetune has a second command form for plot mode, placed between the first form and the
    // options. Python has no rows, yet its "Options for Python:" heading is still printed,
    // directly below the command with no empty line between them. As with Shiftfix, options such
    // as Basetune's --chunk_size and --merge are accepted but not listed.
    const Case cases[] = {
        {"Basetune",
         "Usage for Basetune (calibration mode):\n"
         "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
         "         --algo Basetune [algo_options] output.txt\n"
         "or in plot mode,\n"
         "  driver --algo Basetune --plot [plot_options] plot.txt\n"
         "\n"
         "Options for Basetune:\n"
         "  -k, --known_sites     VCF file of known polymorphic sites\n"
         "      --plot            Plot mode\n"
         "      --cycle_val_max   Maximum value allowed for cycle\n"
         "      --before          'before' calibration table (plot mode only)\n"
         "      --after           'after' calibration table (plot mode only)\n"},
        {"Python",
         "Usage for Python:\n"
         "  driver -r reference.fasta [driver_options] \\\n"
         "         --algo Python script.py [class [args]]\n"
         "Options for Python:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algo);
        // The empty directory and the empty third argument are there only to reach the fourth, the
        // environment. The Python case needs it for the leak suppressions; Basetune gets the same
        // one so that a single call serves both.
        const DriverResult r = runDriver({"--help", "--algo", c.algo}, "", {}, kDriverEnv);
        EXPECT_EQ(r.status, 0);
        // The whole text is compared, so a change in spacing, in a heading or in the order of the
        // rows fails as surely as a change of words.
        EXPECT_EQ(r.err, c.usage);
    }
}

}  // namespace
