// Vantor's values of the region options it shares with the other tumour/normal callers, run through
// the driver: for each option a good value (the run goes on to the missing output), a value out of
// Vantor's range and a text that is no number, with the exit status and the message of each. The
// detector's ranges and message forms differ from the shared collection's on purpose (it refuses
// negative values and reads integers in C's base rules): the table holds them still.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver_in_process.h"

namespace {

// Drives the whole command line in process with one region option at a time and pins how the run
// ends. No run names an output file, so even an accepted value ends in exit status 1, and the
// message alone tells acceptance from refusal. The table feeds one loop, which builds the
// arguments, strips the echoed command line from standard error and compares the next line with
// the expected text. A last run covers the flag that has no value to test. The rows share no
// state, so their order doesn't matter and an option may appear in several of them.
TEST(VantorSharedOptions, GoodOutOfRangeAndNonNumberValues) {
    // Good rows expect the missing-output message because that check is reached once the value has
    // been accepted. A new option needs its own out-of-range text, since the wording depends on
    // its kind: integers with just a lower bound say "is not an integer >= 0", bounded ones give
    // the range, as in [0, 255].
    const struct Row {
        // Written without the leading dashes, which the loop adds; with them here the driver would
        // get four dashes.
        const char* option;
        // Kept as text so that forms such as 0x10, 010 and 40x reach the option parser unchanged,
        // and because the refusals quote the value as it was typed.
        const char* value;
        // Compared whole, so the prefix counts too: number refusals start with "Error: Vantor:",
        // while the missing output and the kmer size list start with plain "Vantor:".
        const char* message;  // the first line of standard error after the command line
    } rows[] = {
        {"phmm_chunk_size", "1", "Vantor: missing output file"},
        {"phmm_chunk_size", "-1", "Error: Vantor: phmm_chunk_size val -1 is not an integer >= 0"},
        {"phmm_chunk_size", "x", "Error: Vantor: Invalid phmm_chunk_size value x"},
        {"prune_factor", "1", "Vantor: missing output file"},
        {"prune_factor", "-1", "Error: Vantor: prune_factor val -1 is not an integer >= 0"},
        {"prune_factor", "x", "Error: Vantor: Invalid prune_factor value x"},
        {"assemble_mode", "1", "Vantor: missing output file"},
        {"assemble_mode", "-1", "Error: Vantor: assemble_mode val -1 is not an integer >= 0"},
        {"assemble_mode", "x", "Error: Vantor: Invalid assemble_mode value x"},
        {"resample_depth", "1", "Vantor: missing output file"},
        {"resample_depth", "-1", "Error: Vantor: resample_depth val -1 is not an integer >= 0"},
        {"resample_depth", "x", "Error: Vantor: Invalid resample_depth value x"},
        {"resample_read_len", "1", "Vantor: missing output file"},
        {"resample_read_len", "-1", "Error: Vantor: resample_read_len val -1 is not an integer >= 0"},
        {"resample_read_len", "x", "Error: Vantor: Invalid resample_read_len value x"},
        {"fg_min_base_qual", "1", "Vantor: missing output file"},
        {"fg_min_base_qual", "-1", "Error: Vantor: fg_min_base_qual val -1 is out of range [0, 255]"},
        {"fg_min_base_qual", "x", "Error: Vantor: Invalid fg_min_base_qual value x"},
        {"fg_min_depth", "1", "Vantor: missing output file"},
        {"fg_min_depth", "-1", "Error: Vantor: fg_min_depth val -1 is not an integer >= 0"},
        {"fg_min_depth", "x", "Error: Vantor: Invalid fg_min_depth value x"},
        {"fg_min_indel_support", "1", "Vantor: missing output file"},
        {"fg_min_indel_support", "-1", "Error: Vantor: fg_min_indel_support val -1 is not an integer >= 0"},
        {"fg_min_indel_support", "x", "Error: Vantor: Invalid fg_min_indel_support value x"},
        {"fg_min_snp_support", "1", "Vantor: missing output file"},
        {"fg_min_snp_support", "-1", "Error: Vantor: fg_min_snp_support val -1 is not an integer >= 0"},
        {"fg_min_snp_support", "x", "Error: Vantor: Invalid fg_min_snp_support value x"},
        {"fg_min_scaffold_support", "1", "Vantor: missing output file"},
        {"fg_min_scaffold_support", "-1", "Error: Vantor: fg_min_scaffold_support val -1 is not an integer >= 0"},
        {"fg_min_scaffold_support", "x", "Error: Vantor: Invalid fg_min_scaffold_support value x"},
        {"fg_max_haplotype", "1", "Vantor: missing output file"},
        {"fg_max_haplotype", "-1", "Error: Vantor: fg_max_haplotype val -1 is not an integer >= 0"},
        {"fg_max_haplotype", "x", "Error: Vantor: Invalid fg_max_haplotype value x"},
        {"fg_extend_softclip", "1", "Vantor: missing output file"},
        {"fg_extend_softclip", "-1", "Error: Vantor: fg_extend_softclip val -1 is out of range [0, 1]"},
        {"fg_extend_softclip", "x", "Error: Vantor: Invalid fg_extend_softclip value x"},
        {"fg_extend_softclip_thresh", "1", "Vantor: missing output file"},
        {"fg_extend_softclip_thresh", "-1", "Error: Vantor: fg_extend_softclip_thresh val -1 is not an integer >= 0"},
        {"fg_extend_softclip_thresh", "x", "Error: Vantor: Invalid fg_extend_softclip_thresh value x"},
        {"contamination_downsample_mode", "1", "Vantor: missing output file"},
        {"contamination_downsample_mode", "-1", "Error: Vantor: contamination_downsample_mode val -1 is not an integer >= 0"},
        {"contamination_downsample_mode", "x", "Error: Vantor: Invalid contamination_downsample_mode value x"},
        {"clip_by_minbq", "1", "Vantor: missing output file"},
        {"clip_by_minbq", "-1", "Error: Vantor: clip_by_minbq val -1 is out of range [0, 1]"},
        {"clip_by_minbq", "x", "Error: Vantor: Invalid clip_by_minbq value x"},
        {"fg_min_indel_ratio", "0.5", "Vantor: missing output file"},
        {"fg_min_indel_ratio", "-0.5", "Error: Vantor: fg_min_indel_ratio val -0.5 is out of range [0.000000, 1.000000]"},
        {"fg_min_indel_ratio", "x", "Error: Vantor: Invalid fg_min_indel_ratio value x"},
        {"fg_min_snp_ratio", "0.5", "Vantor: missing output file"},
        {"fg_min_snp_ratio", "-0.5", "Error: Vantor: fg_min_snp_ratio val -0.5 is out of range [0.000000, 1.000000]"},
        {"fg_min_snp_ratio", "x", "Error: Vantor: Invalid fg_min_snp_ratio value x"},
        {"tumor_contamination_frac", "0.5", "Vantor: missing output file"},
        {"tumor_contamination_frac", "-0.5", "Error: Vantor: tumor_contamination_frac val -0.5 is out of range [0.000000, 1.000000]"},
        {"tumor_contamination_frac", "x", "Error: Vantor: Invalid tumor_contamination_frac value x"},
        {"normal_contamination_frac", "0.5", "Vantor: missing output file"},
        {"normal_contamination_frac", "-0.5", "Error: Vantor: normal_contamination_frac val -0.5 is out of range [0.000000, 1.000000]"},
        {"normal_contamination_frac", "x", "Error: Vantor: Invalid normal_contamination_frac value x"},
        {"max_error_per_read", "0.5", "Vantor: missing output file"},
        {"max_error_per_read", "-0.5", "Error: Vantor: max_error_per_read val -0.5 is not a double >= 0.000000"},
        {"max_error_per_read", "x", "Error: Vantor: Invalid max_error_per_read value x"},
        {"kmer_sizes", "10,25", "Vantor: missing output file"},
        {"kmer_sizes", "0", "Vantor: kmer size list 0"},
        {"kmer_sizes", "x", "Vantor: kmer size list x"},
        // Integers follow C's base rules (0x hexadecimal, 0 octal), the whole text a number.
        {"fg_min_depth", "0x10", "Vantor: missing output file"},
        {"fg_min_depth", "010", "Vantor: missing output file"},
        {"fg_min_depth", "40x", "Error: Vantor: Invalid fg_min_depth value 40x"},
        // The default of fg_extend_softclip_thresh (-10) is not a value it takes.
        {"fg_extend_softclip_thresh", "-10", "Error: Vantor: fg_extend_softclip_thresh val -10 is not an integer >= 0"},
        {"resample_read_len", "0", "Vantor: missing output file"},
        {"assemble_mode", "13", "Vantor: missing output file"},
        {"max_error_per_read", "inf", "Error: Vantor: max_error_per_read val inf is not a double >= 0.000000"},
        {"fg_min_indel_ratio", "1.5", "Error: Vantor: fg_min_indel_ratio val 1.5 is out of range [0.000000, 1.000000]"},
    };
    // The checks inside are EXPECTs, so a failing row is reported and the remaining rows still
    // run.
    for (const Row& row : rows) {
        // Names the row in a failure, for example "fg_min_depth 40x"; without it the failures of
        // different rows would be hard to tell apart. The std::string comes first because two C
        // strings can't be joined with +.
        SCOPED_TRACE(std::string(row.option) + " " + row.value);
        // The value is an argument of its own, so -1 must be taken as the option's value although
        // it starts with a dash.
        const DriverResult r = runDriverInProcess({"--algo", "Vantor", std::string("--") + row.option, row.value});
        // Holds for good and bad values alike, so it can't replace the message check below.
        EXPECT_EQ(r.status, 1) << r.err;
        // A copy to cut down; r.err stays whole for the failure texts.
        std::string first = r.err;
        // rfind with position 0 matches at the very start alone. Without a newline, find gives
        // npos, npos + 1 wraps to 0 and the text stays as it is.
        if (first.rfind("cmdline:", 0) == 0) first = first.substr(first.find('\n') + 1);
        // "cmdline: ...\nVantor: missing output file\n" has become "Vantor: missing output file\n"
        // and now loses its newline. Text without a newline is kept entire, and empty text stays
        // empty.
        first = first.substr(0, first.find('\n'));
        // Equality, not a search: an extra word on this line fails the row, while later lines of
        // standard error are ignored.
        EXPECT_EQ(first, row.message) << r.err;
    }
    // trim_soft_clip takes no value.
    const DriverResult flag = runDriverInProcess({"--algo", "Vantor", "--trim_soft_clip"});
    // Also the status of a refused option, so the message check that follows is what shows the
    // flag was accepted.
    EXPECT_EQ(flag.status, 1);
    // Searches all of standard error, so unlike the rows above it needs no stripping of the
    // command line and doesn't fix which line holds the message.
    EXPECT_NE(flag.err.find("Vantor: missing output file"), std::string::npos) << flag.err;
}

}  // namespace
