// Orbisect: the model-assisted germline haplotype caller.
//
// Orbisect runs on the haplotype-caller machinery of Weftcall (weftcall.h): the same engine walks
// each shard, tracks activity, assembles active regions on the pool, scores and realigns reads,
// calls and phases sites, writes gVCF blocks and the haplotype BAM. What is Orbisect's own is its
// option segment and the settings derived from it (a Weftcall::Flavour):
//   - the variant types to call (var_type, breakends included), automatic filtering of reads
//     whose mate lies on another contig unless breakends are called;
//   - read trimming (trim_soft_clip, trim_adaptor) off by default, and the clipping of error
//     tails behind long homopolymers (trim_str_errors, clipStrErrors in orbisect_str.h);
//   - a lower base-quality floor for assembly (min_base_qual_asm), separate from min_base_qual;
//   - phasing in every emit mode for diploid samples;
//   - the options a sealed model file (--model) may set: tuning values only, never a path,
//     merge mode, another model or a positional word.
#pragma once

#include <string>

#include "algo/vcall/weftcall.h"

// The base-quality likelihood rows of one ploidy that the activity and reference-confidence
// models read (built by buildRefconfTable).
using QualLikelihoodTable = RefconfTable;

class Orbisect : public Weftcall {
public:
    Orbisect(AlgoContext* ctx, int argc, char** argv);

    // "var_type": comma-separated snp, indel, bnd (any case), or "all" alone; the mask (1 snp,
    // 2 indel, 8 bnd), or -1 with *bad set to the word that is none of them.
    static int parseVarType(const char* text, std::string* bad);
    // The options a model file may set for Orbisect.
    static const std::set<std::string>& modelAllowList();

private:
    static const Flavour& orbisectFlavour();
};
