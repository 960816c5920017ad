// Vantor's segment: the small-variant settings and their defaults, the syn_mode level and its
// thresholds, the value checks and their messages, the detector switches and the run shapes.
#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/weftcall.h"
#include "algo/zadu/RUzozo/vantor.h"
#include "base/options.h"

namespace {

using DN = DuoweftNovoBase;

// Builds an argc/argv pair as main would receive it, with the algorithm's name as argv[0]. The
// argv entries point into the strings of words, so they hold only while this object lives and
// words is left unchanged. A copied Args would still point at the strings of the one it was copied
// from.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        // The name goes in before any pointer is taken: an insert moves the strings, and pointers
        // gathered earlier would dangle.
        words.insert(words.begin(), "Vantor");
        for (std::string& s : words) argv.push_back(s.data());
        // Closes the array with a null pointer as argv has by convention. argc() counts words, not
        // argv, so the terminator is not part of the count.
        argv.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

// Parses one segment as the driver would hand it over. The syndbgmode text comes in as an
// argument, null for unset, so a test can vary it without touching the process environment. The
// context and the argument strings die on return, so the assertions made on the returned setup
// also need it to hold its own values.
VantorSetup read(std::vector<std::string> words, const char* env = nullptr, int mode = MODE_TRAVERSAL) {
    Args a(std::move(words));
    AlgoContext ctx;
    ctx.mode = mode;
    ctx.cmdline = "driver -t 2";
    return readVantorSegment(&ctx, "Vantor", a.argc(), a.argv.data(), env);
}

// With the SV detector off, the small-variant detector writes straight to the named output and a
// sharded run needs no extra files, so a test of plain settings can do with one output name.
const std::vector<std::string> kOff = {"--disable_detector", "sv"};

// Puts the words under test between the detector switch and the output name. The output must be
// the one positional word: {"--phasing", "0"} becomes --disable_detector sv --phasing 0
// out.vcf.gz.
std::vector<std::string> withOff(std::vector<std::string> w) {
    w.insert(w.begin(), kOff.begin(), kOff.end());
    w.push_back("out.vcf.gz");
    return w;
}

TEST(VantorSetup, DefaultsAreTheIntegratedCallersOwn) {
    const VantorSetup s = read(withOff({}));
    const DN::Param& p = s.param;
    EXPECT_EQ(p.minMapQual, 20);
    EXPECT_EQ(p.minBaseQual, 15);
    EXPECT_EQ(p.minBaseQualAsm, 20);
    EXPECT_EQ(p.pcrIndelModel, 3);
    EXPECT_EQ(p.region.kmerSizes, (std::vector<int>{10, 25}));
    // This default cannot be given on the command line, since the option refuses values below 0
    // (see the -3 case among the refusals). Whoever reads the field has to expect a negative value
    // when the option is absent.
    EXPECT_EQ(p.region.featureGraph.extendSoftclipThresh, -10);
    EXPECT_EQ(p.filterFlags, 0);
    EXPECT_DOUBLE_EQ(p.filterTAltFrac, 0.015);
    EXPECT_EQ(p.maxNormalAltActive, 4);
    // The exact comparison pins the single-precision 2.2 widened to double. A default held as the
    // double 2.2 would differ from it and fail here.
    EXPECT_EQ(p.minNormalLod, 2.2000000476837158);
    EXPECT_EQ(p.region.trimMode, 2);
    EXPECT_TRUE(p.phasing);
    EXPECT_TRUE(p.rankSumPerSample);
    EXPECT_EQ(p.synMode, 0);
    EXPECT_EQ(s.svMaskExt, 0);  // masking stands only at level 4
    // The recorded line is the driver's own command line, then --algo and the name, then the
    // segment's words in their given order, all inside one pair of double quotes. The quotes are
    // part of the stored text.
    EXPECT_EQ(s.names.commandLine, "\"driver -t 2 --algo Vantor --disable_detector sv out.vcf.gz\"");
}

// The syn_mode level: the option gives 4, the environment's syndbgmode replaces it (parsed once,
// so a hexadecimal value gives one level for every copy of the settings).
TEST(VantorSetup, SynModeLevelAndItsOverrides) {
    // One row gives the words, the syndbgmode text and the settings that must follow. Level 0
    // keeps 20, 3, 1, 2.0 and no flags; levels 2, 3 and 4 share one other set of defaults. An
    // explicit option beats those defaults on either side of --syn_mode: --min_map_qual 25 stays
    // 25 in both orders, and --no_mapq_cap 0 clears just its own flag. A syndbgmode of 0 cancels
    // --syn_mode together with everything it would have changed.
    struct Case {
        std::vector<std::string> words;
        const char* env;
        int level, minMapQual, pcr, assemble;
        double maxError;
        uint8_t flags;
    } cases[] = {
        {{}, nullptr, 0, 20, 3, 1, 2.0, 0},
        {{"--syn_mode"}, nullptr, 4, 6, 0, 4, 3.0, DN::NO_MAPQ_CAP | DN::IGNORE_NORMAL_LOD_LOC},
        {{"--syn_mode", "--min_map_qual", "25"}, nullptr, 4, 25, 0, 4, 3.0, DN::NO_MAPQ_CAP | DN::IGNORE_NORMAL_LOD_LOC},
        {{"--min_map_qual", "25", "--syn_mode", "--no_mapq_cap", "0"}, nullptr, 4, 25, 0, 4, 3.0,
         DN::IGNORE_NORMAL_LOD_LOC},
        {{"--syn_mode"}, "0", 0, 20, 3, 1, 2.0, 0},
        {{}, "2", 2, 6, 0, 4, 3.0, DN::NO_MAPQ_CAP | DN::IGNORE_NORMAL_LOD_LOC},
        {{}, "0x3", 3, 6, 0, 4, 3.0, DN::NO_MAPQ_CAP | DN::IGNORE_NORMAL_LOD_LOC},
        {{"--syn_mode", "--pcr_indel_model", "Hostile"}, nullptr, 4, 6, 1, 4, 3.0,
         DN::NO_MAPQ_CAP | DN::IGNORE_NORMAL_LOD_LOC},
    };
    for (const Case& c : cases) {
        // The unset case needs its own word, because appending a null char pointer to a
        // std::string is undefined.
        SCOPED_TRACE(testing::PrintToString(c.words) + " syndbgmode=" + (c.env ? c.env : "unset"));
        const VantorSetup s = read(withOff(c.words), c.env);
        EXPECT_EQ(s.param.synMode, c.level);
        EXPECT_EQ(s.param.minMapQual, c.minMapQual);
        EXPECT_EQ(s.param.pcrIndelModel, c.pcr);
        EXPECT_EQ(s.param.region.assembleMode, c.assemble);
        EXPECT_EQ(s.param.region.maxErrorPerRead, c.maxError);
        EXPECT_EQ(s.param.filterFlags, c.flags);
    }
}

TEST(VantorSetup, ThresholdsAreReadOnlyAboveLevelZeroAndBelongToTheirSegment) {
    // At level 0 the option is accepted but has no effect: 0.001 is given and the default 0.0075
    // stays.
    const VantorSetup off = read(withOff({"--snv:syn_max_pv", "0.001"}));
    EXPECT_EQ(off.thresholds.get(DN::SYN_SNV, DN::SYN_MAX_PV), 0.0075);
    // The prefix picks one of four separate columns: SNV or indel, each with its own chrx column.
    // Setting the indel chrx value to 3 must leave the plain indel value at 17, and the two SNV
    // columns take 0.001 and 0.2 side by side.
    const VantorSetup on = read(withOff({"--syn_mode", "--snv:syn_max_pv", "0.001", "--indel:chrx:syn_cluster_min_ed",
                                         "3", "--snv:chrx:syn_max_pv", "0.2"}));
    EXPECT_EQ(on.thresholds.get(DN::SYN_SNV, DN::SYN_MAX_PV), 0.001);
    EXPECT_EQ(on.thresholds.get(DN::SYN_SNV_CHRX, DN::SYN_MAX_PV), 0.2);
    EXPECT_EQ(on.thresholds.get(DN::SYN_INDEL_CHRX, DN::SYN_CLUSTER_MIN_ED), 3);
    EXPECT_EQ(on.thresholds.get(DN::SYN_INDEL, DN::SYN_CLUSTER_MIN_ED), 17);
    // A second segment read after it starts again from the defaults.
    const VantorSetup again = read(withOff({"--syn_mode"}));
    EXPECT_EQ(again.thresholds.get(DN::SYN_SNV, DN::SYN_MAX_PV), 0.0075);
    EXPECT_EQ(again.thresholds.get(DN::SYN_INDEL_CHRX, DN::SYN_CLUSTER_MIN_ED), 0);
    // A few defaults from each column.
    EXPECT_EQ(again.thresholds.get(DN::SYN_SNV, DN::SYN_MIN_TLOD_LOWMQ), 16.8);
    EXPECT_EQ(again.thresholds.get(DN::SYN_SNV_CHRX, DN::SYN_ALT_IN_NORMAL_QSS), 40);
    EXPECT_EQ(again.thresholds.get(DN::SYN_INDEL, DN::SYN_MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ), 3.5);
    EXPECT_EQ(again.thresholds.get(DN::SYN_INDEL_CHRX, DN::SYN_HOMOLOGUOUS_ECNT), 4.5);
    // The first argument selects indel over SNV and the second selects the chrx column. Swapping
    // two bools compiles without complaint, so the (false, true) case below is the one that would
    // catch it.
    EXPECT_EQ(DN::SynThresholds::classOf(true, true), DN::SYN_INDEL_CHRX);
    EXPECT_EQ(DN::SynThresholds::classOf(false, true), DN::SYN_SNV_CHRX);
}

TEST(VantorSetup, ValuesOfEachKind) {
    // A leading plus appends to the default sizes, so +35 gives 10, 25, 35. Without it the list
    // replaces them, so 15,31 drops both defaults. Each size may carry a base prefix: 0x10 is 16.
    EXPECT_EQ(read(withOff({"--kmer_sizes", "+35"})).param.region.kmerSizes, (std::vector<int>{10, 25, 35}));
    EXPECT_EQ(read(withOff({"--kmer_sizes", "15,31"})).param.region.kmerSizes, (std::vector<int>{15, 31}));
    EXPECT_EQ(read(withOff({"--kmer_sizes", "0x10"})).param.region.kmerSizes, (std::vector<int>{16}));
    // The value is expected after rounding to single precision, so the cast belongs to the
    // comparison. Against the plain double 6.30000001 it would fail, as a float cannot hold that
    // number.
    EXPECT_EQ(read(withOff({"--min_tumor_lod", "6.30000001"})).param.minTumorLod, (float)6.30000001);
    EXPECT_EQ(read(withOff({"--fg_extend_softclip_thresh", "7"})).param.region.featureGraph.extendSoftclipThresh, 7);
    EXPECT_EQ(read(withOff({"--min_base_qual", "010"})).param.minBaseQual, 8);  // octal
    EXPECT_FALSE(read(withOff({"--phasing", "0"})).param.phasing);
    EXPECT_EQ(read(withOff({"--trim_soft_clip"})).param.region.trimMode, 3);
    EXPECT_TRUE(read(withOff({"--ann_entropy"})).param.annEntropy);
    EXPECT_EQ(read(withOff({"--filter_str_contraction", "1"})).param.filterFlags, DN::FILTER_STR_CONTRACTION);
    // A repeated option keeps its last value; -d is --dbsnp.
    const VantorSetup s = read(withOff({"--cosmic", "a.vcf", "--cosmic", "b.vcf", "-d", "x.vcf", "--dbsnp", "y.vcf",
                                        "--pon", "p.vcf", "--read_flag_mask", "drop=0x800"}));
    // The field is a list, yet a second --cosmic replaces the first instead of adding to it.
    EXPECT_EQ(s.names.cosmic, (std::vector<std::string>{"b.vcf"}));
    EXPECT_EQ(s.names.dbsnp, "y.vcf");
    EXPECT_EQ(s.names.pon, (std::vector<std::string>{"p.vcf"}));
    // The mask is kept as raw text here; nothing in this setup turns it into bits.
    EXPECT_EQ(s.param.readFlagMaskText, "drop=0x800");
    // Accepted-only options change nothing.
    const VantorSetup plain = read(withOff({"--MinReadPairSupport", "99", "--svtype", "DEL"}));
    EXPECT_EQ(plain.param.minMapQual, 20);
}

// The two options share a default but not a value. Without --min_maq_sv the SV block takes over
// --min_map_qual, so 30 gives 30 in both. Once --min_maq_sv is given its 10 must survive, even
// when --min_map_qual is read after it.
TEST(VantorSetup, MappingQualityOfBothBlocksInEitherOrder) {
    for (const auto& w : {std::vector<std::string>{"--min_map_qual", "30", "--min_maq_sv", "10"},
                          std::vector<std::string>{"--min_maq_sv", "10", "--min_map_qual", "30"}}) {
        const VantorSetup s = read(withOff(w));
        EXPECT_EQ(s.param.minMapQual, 30);
        EXPECT_EQ(s.svParam.min_maq_sv, 10);
        EXPECT_TRUE(s.svParam.min_maq_given);
    }
    EXPECT_EQ(read(withOff({"--min_map_qual", "30"})).svParam.min_maq_sv, 30);
    EXPECT_FALSE(read(withOff({})).svParam.min_maq_given);
}

TEST(VantorSetup, DetectorSwitchesAndMask) {
    // Detector names match in any letter case, and a later --enable_detector undoes an earlier
    // --disable_detector.
    EXPECT_FALSE(read({"--disable_detector", "sv", "--enable_detector", "SV", "out.vcf"}).svOff);
    EXPECT_TRUE(read({"--disable_detector", "Sv", "out.vcf"}).svOff);
    // Giving a file of sites turns the SV detector off by itself, so the positional name becomes
    // the small-variant output and no first-pass name is made.
    const VantorSetup given = read({"--given", "truth.vcf.gz", "out.vcf"});
    EXPECT_TRUE(given.svOff);
    EXPECT_EQ(given.names.given, "truth.vcf.gz");
    EXPECT_EQ(given.names.output, "out.vcf");
    EXPECT_TRUE(given.names.preOutputName.empty());
    // With both detectors on, the small-variant names carry no final output. The first-pass name
    // is derived by adding a suffix to the whole output name, extension included: out.vcf becomes
    // out.vcf_pre.vcf.gz.
    const VantorSetup both = read({"out.vcf"});
    EXPECT_FALSE(both.svOff);
    EXPECT_EQ(both.names.output, "");
    EXPECT_EQ(both.names.preOutputName, "out.vcf_pre.vcf.gz");
    // Level 4 brings a mask extension of 1000, but a given value wins at any level tested here. An
    // explicit 0 must therefore be told apart from an absent option, or it would turn into 1000.
    EXPECT_EQ(read({"--syn_mode", "out.vcf"}).svMaskExt, 1000);
    EXPECT_EQ(read({"--syn_mode", "--sv_mask_ext", "0", "out.vcf"}).svMaskExt, 0);
    EXPECT_EQ(read({"--sv_mask_ext", "50", "out.vcf"}).svMaskExt, 50);
    // A sharded run with the SV detector off needs neither first-pass file.
    const VantorSetup sharded = read({"--disable_detector", "sv", "part.vcf.gz"}, nullptr, MODE_SHARDED);
    EXPECT_EQ(sharded.names.output, "part.vcf.gz");
    EXPECT_EQ(sharded.smallVariantVcf, "part.vcf.gz");
}

// Every refusal: its exception type and the words it must carry.
TEST(VantorSetup, RefusalsSayWhatToFix) {
    // Numbers that do not parse or fall out of range give std::runtime_error; bad lists, names,
    // options and run shapes give std::invalid_argument. A number too large for its type is
    // reported as out of range with its text unchanged, and the k-mer message shows the list after
    // its leading plus is removed. The message is matched as a substring, so some rows state just
    // its beginning.
    struct Case {
        std::vector<std::string> words;
        const char* env;
        int mode;
        bool runtime;  // std::runtime_error, else std::invalid_argument
        const char* message;
    } cases[] = {
        {withOff({}), "5", MODE_TRAVERSAL, true, "Vantor: syndbgmode val 5 is out of range [0, 4]\n"},
        {withOff({}), "x", MODE_TRAVERSAL, true, "Vantor: Invalid syndbgmode value x\n"},
        {withOff({"--min_map_qual", "256"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: min_map_qual val 256 is out of range [0, 255]\n"},
        {withOff({"--min_tumor_lod", "-1"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: min_tumor_lod val -1 is not a double >= 0.000000\n"},
        {withOff({"--max_normal_alt_frac", "1.5"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: max_normal_alt_frac val 1.5 is out of range [0.000000, 1.000000]\n"},
        {withOff({"--prune_factor", "-2"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: prune_factor val -2 is not an integer >= 0\n"},
        {withOff({"--phasing", "yes"}), nullptr, MODE_TRAVERSAL, true, "Vantor: Invalid phasing value yes\n"},
        {withOff({"--phasing", "2"}), nullptr, MODE_TRAVERSAL, true, "Vantor: phasing val 2 is out of range [0, 1]\n"},
        // The whole text is the number: not read as 40, 1, 12 or 3.
        {withOff({"--min_base_qual", "40x"}), nullptr, MODE_TRAVERSAL, true, "Vantor: Invalid min_base_qual value 40x\n"},
        {withOff({"--min_base_qual", "1e999"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: Invalid min_base_qual value 1e999\n"},
        {withOff({"--prune_factor", "12abc"}), nullptr, MODE_TRAVERSAL, true, "Vantor: Invalid prune_factor value 12abc\n"},
        {withOff({"--min_normal_lod", "3x"}), nullptr, MODE_TRAVERSAL, true, "Vantor: Invalid min_normal_lod value 3x\n"},
        {withOff({"--resample_depth", "99999999999999999999"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: resample_depth val 99999999999999999999 is not an integer >= 0\n"},
        {withOff({"--syn_mode", "--snv:syn_max_pv", "-0.5"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: snv:syn_max_pv val -0.5 is not a double >= 0.000000\n"},
        {withOff({"--fg_extend_softclip_thresh", "-3"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: fg_extend_softclip_thresh val -3 is not an integer >= 0\n"},
        {withOff({"--sv_mask_ext", "-1"}), nullptr, MODE_TRAVERSAL, true,
         "Vantor: sv_mask_ext val -1 is not an integer >= 0\n"},
        {withOff({"--kmer_sizes", "15,3x"}), nullptr, MODE_TRAVERSAL, false, "Vantor: kmer size list 15,3x"},
        {withOff({"--kmer_sizes", "+15,3x"}), nullptr, MODE_TRAVERSAL, false, "Vantor: kmer size list 15,3x"},
        {withOff({"--pcr_indel_model", "wild"}), nullptr, MODE_TRAVERSAL, false, "Vantor: invalid PCR indel model wild"},
        {{"--disable_detector", "sv,snv_indel", "o.vcf"}, nullptr, MODE_TRAVERSAL, false,
         "Vantor: sv and snv_indel detectors cannot be both disabled\n"},
        {{"--disable_detector", "snv", "o.vcf"}, nullptr, MODE_TRAVERSAL, false, "Vantor: Unknown detector snv\n"},
        {{"--bogus", "o.vcf"}, nullptr, MODE_TRAVERSAL, false, "Vantor: unknown option "},
        {{"--tumor_sample"}, nullptr, MODE_TRAVERSAL, false, "Vantor: unknown option "},
        {{"--disable_detector", "sv"}, nullptr, MODE_TRAVERSAL, false, "Vantor: missing output file"},
        {{"a.vcf", "b.vcf"}, nullptr, MODE_TRAVERSAL, false, "Vantor: extra argument after output"},
        {{"--merge", "a.vcf"}, nullptr, MODE_NON_TRAVERSAL, false, "Vantor: no partial files for merge"},
        {{"--merge", "a.vcf", "p.vcf"}, nullptr, MODE_TRAVERSAL, false,
         "Vantor: --merge must not have input reference or bam files"},
        {{"--sv_solver", "a.vcf"}, nullptr, MODE_SHARDED, false, "Vantor: --sv_solver and sharded mode are exclusive"},
        {{"--sv_solver", "a.vcf"}, nullptr, MODE_TRAVERSAL, false, "Vantor: --sv_solver needs --pre_output"},
        {{"--sv_solver", "--disable_detector", "sv", "a.vcf"}, nullptr, MODE_TRAVERSAL, false, "Vantor: --sv_solver"},
        {{"--pre_output", "p.vcf", "--disable_detector", "sv", "a.vcf"}, nullptr, MODE_SHARDED, false,
         "Vantor: sharded mode doesn't need --pre_output\n"},
        {{"a.vcf"}, nullptr, MODE_SHARDED, false, "Vantor: sharded mode needs --sv_data_tmp_output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words) + " syndbgmode=" + (c.env ? c.env : "unset"));
        // The two exception types are siblings in the standard hierarchy, as invalid_argument
        // derives from logic_error, so neither handler can take the other's exception. Any further
        // type escapes the loop and fails the test.
        try {
            read(c.words, c.env, c.mode);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.runtime) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.runtime) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The detector's diagnostics switch: loci, then "#" and the level; an item that does not parse
// (a start of 0) is skipped.
TEST(VantorDebugLoci, WorkedCases) {
    // Loci are written 1-based and inclusive, while the queried Interval is 0-based and half-open.
    // So chr1:100 covers [99, 100) and not [100, 101), and chr2:5 is [4, 5). A bare contig name
    // covers all positions tried on it. Without "#" the level is 1; with #3 it applies to each
    // locus in the list, not just the last.
    struct Case {
        const char* text;
        Interval range;
        int level;
    } cases[] = {
        {"chr1:100-200,chr1:0,chr2:5#3", {"chr1", 150, 151}, 3},
        {"chr1:100-200,chr1:0,chr2:5#3", {"chr1", 0, 50}, 0},
        {"chr1:100-200,chr1:0,chr2:5#3", {"chr2", 4, 5}, 3},
        {"chr1:100", {"chr1", 99, 100}, 1},
        {"chr1:100", {"chr1", 100, 101}, 0},
        {"chr3", {"chr3", 5000000, 5000001}, 1},
    };
    for (const Case& c : cases) {
        // debugLevelFor receives just the interval, so the parsed loci sit in state shared across
        // the process. Each case has to parse its own text before it asks.
        parseDebugLoci(c.text);
        EXPECT_EQ(debugLevelFor(c.range), c.level) << c.text << " at " << c.range.contig << ":" << c.range.start;
    }
    // The loci outlive this test, and without another parse those of the last case would still
    // stand for tests run later in the same process.
    parseDebugLoci("");
}

TEST(VantorDetector, RegionSettingsFollowTheOptions) {
    // Defaults: the three-pass scan and Duoweft's engine with this detector's thresholds.
    const VantorSetup d = read(withOff({}));
    TnRegionSettings s = DN::regionSettings(d.param, true);
    EXPECT_EQ(s.scan, TnScanKind::THREE_PASS);
    EXPECT_EQ(s.readMask, 0x40704);
    EXPECT_EQ(s.scanMinBaseQual, 15);
    // One option, --min_base_qual, feeds both the scan and the region threshold, while the
    // assembler has its own. The defaults are 15, 15 and 20; the options further down give 12, 12
    // and 9.
    EXPECT_EQ(s.regionMinBaseQual, 15);
    EXPECT_EQ(s.assemblerMinBaseQual, 20);
    EXPECT_FLOAT_EQ(s.minTumorAlleleFrac, 0.03f);
    EXPECT_FLOAT_EQ(s.minInitTumorLod, 4.0f);
    EXPECT_EQ(s.trimmer.indelPadding, 150);
    EXPECT_EQ(s.trimmer.snpPadding, 20);
    EXPECT_EQ(s.trimmer.maxExtension, 25);
    EXPECT_FALSE(s.trimmer.markIndelFlanks);
    EXPECT_FALSE(s.trimmer.padForDeletions);
    EXPECT_TRUE(s.pairHmmTumorChecks);
    EXPECT_FALSE(s.bestHapFromNone);
    EXPECT_FALSE(s.ignoreNormalLodLoci);
    EXPECT_TRUE(s.haveNormalName);
    EXPECT_FALSE(DN::regionSettings(d.param, false).haveNormalName);
    // One MAPQ for the scan, the clips, the pair-HMM and the feature graph.
    for (int q : {0, 6, 37}) {
        const VantorSetup v = read(withOff({"--min_map_qual", std::to_string(q)}));
        s = DN::regionSettings(v.param, true);
        EXPECT_EQ(s.scanMinMapQual, q);
        EXPECT_EQ(s.clipMinMapQual, q);
        EXPECT_EQ(s.pairHmmMinMapQual, q);
        EXPECT_EQ(s.featureGraph.minMapQual, q);
    }
    // Options reach the fields they name.
    const VantorSetup v = read(withOff({"--min_base_qual", "12", "--min_base_qual_asm", "9", "--max_fisher_pv_active",
                                        "0.25", "--ignore_normal_lod_loc", "1", "--trim_soft_clip", "--kmer_sizes",
                                        "15,31", "--assemble_mode", "9", "--phmm_chunk_size", "77", "--clip_by_minbq",
                                        "1", "--fg_min_snp_support", "5", "--tumor_contamination_frac", "0.1"}));
    s = DN::regionSettings(v.param, true);
    EXPECT_EQ(s.scanMinBaseQual, 12);
    EXPECT_EQ(s.regionMinBaseQual, 12);
    EXPECT_EQ(s.assemblerMinBaseQual, 9);
    EXPECT_DOUBLE_EQ(s.maxFisherPvActive, 0.25);
    EXPECT_TRUE(s.ignoreNormalLodLoci);
    EXPECT_EQ(s.trimMode, 3);
    EXPECT_EQ(s.kmerSizes, (std::vector<int>{15, 31}));
    EXPECT_EQ(s.assembleMode, 9);
    EXPECT_EQ(s.phmmChunkSize, 77);
    EXPECT_TRUE(s.clipByMinbq);
    EXPECT_EQ(s.featureGraph.minSnpSupport, 5);
    EXPECT_DOUBLE_EQ(s.tumorContaminationFrac, 0.1);
    // From level 1 on reads other than the normal's are scored whatever their MAPQ and mate.
    for (const char* level : {"0", "1", "4"}) {
        const VantorSetup l = read(withOff({}), level);
        EXPECT_EQ(DN::regionSettings(l.param, true).pairHmmTumorChecks, std::string(level) == "0") << level;
    }
    // The read-flag mask text is applied by the detector, not here.
    const std::map<std::string, double> hmm = DN::pairHmmSettings(d.param);
    EXPECT_EQ(hmm, (std::map<std::string, double>{{"filterPoorlyModeledRead", 0.0}}));
    const VantorSetup capped = read(withOff({"--no_mapq_cap", "1"}));
    EXPECT_EQ(DN::pairHmmSettings(capped.param),
              (std::map<std::string, double>{{"filterPoorlyModeledRead", 0.0}, {"tumor:mapQualCap", 60.0}}));
}

TEST(VantorAlgo, HelpListsTheVisibleOptionsInTableOrder) {
    AlgoBuilder* b = findAlgoBuilder("Vantor");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->isListed());
    AlgoContext ctx;
    // Help mode prints the usage while the object is being created and asks for no output name, so
    // the capture has to start before create() is called.
    ctx.mode = MODE_HELP;
    Args a({});
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> algo = b->create(&ctx, a.argc(), a.argv.data());
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_EQ(algo->group, "Vantor");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the usage begins with this text.
    EXPECT_EQ(usage.rfind("Usage for Vantor:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo Vantor [algo_options] output.vcf[.gz]\n\nOptions for Vantor:\n",
                          0),
              0u)
        << usage;
    const char* const visible[] = {"normal_sample", "tumor_sample", "min_base_qual", "pcr_indel_model", "phasing",
                                   "prune_factor", "trim_soft_clip", "dbsnp", "cosmic", "pon", "min_init_tumor_lod",
                                   "min_init_normal_lod", "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod",
                                   "tumor_contamination_frac", "normal_contamination_frac", "given", "sv_mask_ext",
                                   "sv_map_cmd", "disable_detector"};
    size_t at = 0;
    // Each search starts where the previous one hit, so a name that stands earlier in the usage
    // counts as missing. The assertion is fatal because later searches would start from a
    // meaningless position. A visible option that is not in this list goes unnoticed.
    for (const char* o : visible) {
        const size_t p = usage.find(std::string("--") + o, at);
        ASSERT_NE(p, std::string::npos) << o << " missing or out of order in\n" << usage;
        at = p;
    }
    // Hidden options still work, as the tests above use both of these; they are just left out of
    // the help.
    EXPECT_EQ(usage.find("--syn_mode"), std::string::npos);
    EXPECT_EQ(usage.find("--enable_detector"), std::string::npos);
    int rows = 0;
    // The table ends at the entry with a null name. The count is exact, so adding or removing an
    // option means changing the number below too.
    for (const OptionSpec* s = vantorOptionSpecs(); s->name; ++s) ++rows;
    EXPECT_EQ(rows, 143);  // the table less the two hidden repeats of the sample names
}

TEST(VantorAlgo, UnbuiltOptionsFailNamingWhatToDo) {
    struct Case {
        std::vector<std::string> words;
        int mode;
        const char* message;
    };
    const Case cases[] = {
        // Every option and run shape is built: the detectors' own checks speak.
        {withOff({}), MODE_TRAVERSAL, "Vantor: Missing reference and bam input"},
        {withOff({}), MODE_SHARDED, "Vantor: Missing reference and bam input"},
        {{"out.vcf.gz"}, MODE_TRAVERSAL, "Vantor: Missing reference and bam input"},
        // --given runs the small-variant detector alone, without --disable_detector sv.
        {{"--given", "g.vcf.gz", "out.vcf.gz"}, MODE_TRAVERSAL, "Vantor: Missing reference and bam input"},
        {withOff({"--area_info", "a.tsv"}), MODE_TRAVERSAL, "Vantor: Missing reference and bam input"},
        {withOff({"--ann_entropy"}), MODE_TRAVERSAL, "Vantor: Missing reference and bam input"},
    };
    for (const Case& c : cases) {
        // The context carries a mode and neither a reference nor reads. Reaching the missing-input
        // message therefore shows that the words were parsed and the run shape accepted first; a
        // refused option would carry another message.
        AlgoContext ctx;
        ctx.mode = c.mode;
        Args a(c.words);
        try {
            Vantor v(&ctx, a.argc(), a.argv.data());
            ADD_FAILURE() << "built: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
