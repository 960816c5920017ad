// Making the pair-HMM parts by name: the PairHMM constructors (which pick the read model),
// PairHMM::createEngine (the scalar and vector engines) and the per-thread engine pair
// (initEngines, threadEngine, threadTwin). These are declared in PairHMM and defined in
// pairhmm_factory.cpp, which sits above the engines and models that derive from PairHMM's parts.
#pragma once

#include "algo/vcall/pairhmm.h"
