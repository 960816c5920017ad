// The phasing of Vantor's small-variant calls, as the detector's site calling drives it: the
// hook behind VantorCaller::Hooks::makePhaser. Per region it chooses the haplotypes the reads
// support (selectHaplotypes, with prune_factor as the least support) and phases the region's
// records with a BuggyTNPhaser over them (tn_phaser.h).
//
// Wiring, in the detector's engine: hooks.makePhaser = vantorPhaserHook(param.region.pruneFactor).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "algo/zadu/RUzozo/vantor_calling.h"

// The phaser of one region call; records is the region's record list, which grows while the
// region's sites are walked and must outlive the phaser, as must call's haplotypes.
std::unique_ptr<VantorRegionPhaser> makeVantorRegionPhaser(const TnRegionCall& call, std::vector<VCFRecord>* records,
                                                           int pruneFactor);

// makeVantorRegionPhaser with the least haplotype support fixed, in the form the hook takes.
std::function<std::unique_ptr<VantorRegionPhaser>(const TnRegionCall&, std::vector<VCFRecord>*)> vantorPhaserHook(
    int pruneFactor);
