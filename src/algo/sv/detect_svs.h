// DetectSVs: the structural-variant stages after the first pass. Called once per run, on the
// caller's thread, with the two sorted first-pass files (soft-clip breakpoint records and
// discordant mate records). It derives its thresholds from the parameter block, loads the
// breakpoint records, runs the stages in a fixed order, appends every call as a text line to one
// unsorted file and finally sorts that file into the output VCF:
//   load (and, in synthetic mode, merge duplicates) -> [synthetic-mode INV/DEL/DUP calls] ->
//   k-mer breakend traversal (tasks on the pool) and BND pairing -> insertion pairing ->
//   read-pair clustering (pairend_mode) -> [realignment through an external aligner] -> sort.
// The realignment runs when an aligner command is given; it starts the aligner without a shell
// (sv_realign_aligner.h). Coverage pileups are path prefixes ("<dir>/sv_normal_pileup",
// "<dir>/sv_tumor_pileup"); a name without a directory is refused.
//
// The unsorted file is a new unique file beside the output, removed on every exit path; the output
// appears only when complete. Every failure is an exception. pairCountTrace, when given, receives
// the read-pair clustering's candidates and counts (a debug listing, sv_rp_trace.h).
#pragma once

#include <string>
#include <vector>

#include "algo/sv/zadu_sv_algo_param.h"

class FAHandle;
class PairCountTrace;
class ReadCache;
class thread_coop;
struct Contig;

// The SV type bits.
enum SvTypeBits : int { SV_DEL = 1, SV_INV = 2, SV_DUP = 4, SV_FUS = 8, SV_ALL = 15 };

// The enabled SV types of a comma-separated list ("DEL,-INV,FUS", "ALL,-DUP"; case-insensitive;
// a leading '-' removes a type). Empty: DEL, INV and DUP in synthetic mode, FUS otherwise. A token
// that names no type raises std::invalid_argument "unrecognized SV type: <TOKEN>".
int parseSvTypes(const std::string& text, int synMode);
// The largest SV size: the block's when given, else 1,000,000 in synthetic mode and 2^31 - 1.
int derivedMaxSVSize(const ZaduSVAlgoParam& p);
// The mean mapping quality a record must exceed: min_maq_sv when given, else 6 (-1 in synthetic
// mode).
float derivedMapqThreshold(const ZaduSVAlgoParam& p);
// The read support chosen from N, the records with at least 4 supporting reads.
int automaticMinReadSupport(unsigned long N);
// The block's sv_min_read_support when above -1000, else the automatic value.
int finalMinReadSupport(const ZaduSVAlgoParam& p, unsigned long N);
// The k-mer size: minMatchLen rounded up to a multiple of 4 below 21, else 20.
unsigned derivedKmerSize(int minMatchLen);

int DetectSVs(const std::string& name, thread_coop* coop, const char* dataPath, const char* matePath,
              const char* outputPath, const ZaduSVAlgoParam& params, const std::string* samples,
              const char* alignerCommand, const char* referencePath, const char* mapPath,
              const std::vector<std::string>& pileupNames, std::vector<Contig>& contigs, bool verbose,
              FAHandle* reference, const ReadCache* reads, int tumourIndex, const ZaduSVAlgoParam& firstPassParams,
              const std::string& tempdir, PairCountTrace* pairCountTrace = nullptr);
