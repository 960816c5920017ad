// Realignment of the structural-variant stages: the calls that wait in the four lists of the
// synthetic mode (sv_syn_calls.h) and the breakpoint records no stage has used go to an external
// aligner as one FASTQ; its SAM output moves each waiting call to where its sequences aligned and
// tells where each left-over record's clipped bases belong, and the confirmed calls are written.
//
// The aligner is started without a shell (sv_realign_aligner.h). The FASTQ and SAM files are new
// files of the run's temporary directory, removed on every exit path.
//
// FASTQ read names are "<tag>_<part>_<index>": tag RS, DS, IS, DD or ID; part the contig name (RS,
// IS, DS) or L/R for the first and second sequence of a two-sequence call (ID, DD); index the
// place in its list. A contig name may itself hold '_': a name is split at its first and last '_'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/sv_syn_calls.h"
#include "algo/sv/zadu_sv_algo_param.h"
#include "readdata/reference/locus.h"

// Left-over records per contig, in PointMtMap order.
using CollectedRecords = std::map<std::string, std::vector<PointMtStruct*>>;
using RealignHits = std::map<std::string, std::vector<RealignHit>>;

// The live records none of whose two orientations matches a called breakpoint.
CollectedRecords collectLeftOverRecords(PointMtMap& records, const std::vector<PMUGroup>& groups,
                                        const std::vector<CalledBreakpoint>& called);

// Thresholds of the left-over records that go to the aligner.
struct LeftOverThresholds {
    unsigned minMutLen = 0, minReadSupport = 0, initMinMutLen = 0, initMinReadSupport = 0;
};

// One FASTQ entry "@name\nbases\n+\nbases\n" (the bases stand in for the qualities). Entries with
// no bases are not written: an aligner cannot place them. Returns whether it was written; a failed
// write throws std::runtime_error naming path.
bool writeFastqEntry(FILE* out, const std::string& path, const std::string& name, const std::string& bases);

// The RS entries of one contig's left-over records; hits is resized to the records and every entry
// written gets its mean MAPQ and reads. Returns the entries written.
unsigned writeRecordFastq(const std::vector<PointMtStruct*>& list, const std::string& contig,
                          const std::vector<PMUGroup>& groups, const PointMtMap& records,
                          std::vector<RealignHit>& hits, FILE* out, const std::string& path,
                          const LeftOverThresholds& t);

// The whole FASTQ: IS, ID (L, R), DS, DD (L, R), then the RS entries per contig. Returns the
// entries written.
unsigned writeRealignFastq(const SynCallLists& lists, const CollectedRecords& collected,
                           const std::vector<PMUGroup>& groups, const PointMtMap& records, RealignHits& hits,
                           FILE* out, const std::string& path, const LeftOverThresholds& t);

// What the aligner's answer must hold: a primary record for every read sent, and every mapped
// record within a contig of the reference the aligner was given.
struct AlignerAnswerChecks {
    std::set<std::string> sent;                      // the read names of the FASTQ
    std::map<std::string, uint64_t> contigLengths;  // the reference's contigs
};
// The read names of a FASTQ file written by writeFastqEntry. Throws std::runtime_error naming the
// file when it cannot be read.
std::set<std::string> fastqReadNames(const std::string& path);
// Reads the aligner's SAM output and updates the lists and the RS hits. Header and unmapped lines
// are skipped; a tag that names no list prints a message and its line is skipped. A line that is
// no well-formed SAM record (fewer than 11 columns, FLAG, POS or MAPQ not a number in range, a
// malformed CIGAR, a CIGAR, SEQ and QUAL of different lengths, the last line without its line
// end), a read name of another shape or an index outside its list throws std::runtime_error
// naming the file and the line number. With checks, so does a mapped record on a contig the
// reference lacks or reaching past its end, a name never sent, and a read sent with no primary
// record.
void readAlignerOutput(const std::string& samPath, const CollectedRecords& collected, CoveragePileups* pileups,
                       RealignHits& hits, SynCallLists& lists, int maxSVSize,
                       const AlignerAnswerChecks* checks = nullptr);

// The realignment step of the stages: collect, write the FASTQ, run the aligner, read back and
// write the confirmed calls (the four lists, then the left-over records with a hit). stem names the
// FASTQ and SAM files ("<stem>_XXXXXX.fq", ".sam"), in the run's temporary directory.
struct RealignSettings {
    std::vector<std::string> alignerArgs;  // the aligner's words; the reference path is appended
    std::string referencePath;
    std::string stem;
    std::map<std::string, uint64_t> contigLengths;  // the contigs of the aligner's reference
    bool verbose = false;
    bool fusions = false;
    LeftOverThresholds thresholds;
};
void realignLeftOvers(SynCallContext& ctx, const RealignSettings& settings);

// The settings of the realignment from the parameter block and DetectSVs's arguments: the
// command's words, and the stem "<mapPath>" or, without one, "<tempdir>/<output's name>_map".
RealignSettings makeRealignSettings(const ZaduSVAlgoParam& p, const char* alignerCommand, const char* referencePath,
                                    const char* mapPath, const std::string& tempdir, const std::string& output,
                                    bool verbose, bool fusions, const std::vector<Contig>& contigs);
