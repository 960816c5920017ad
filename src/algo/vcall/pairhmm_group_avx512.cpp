// The read-group kernel for processors with AVX-512VL: see pairhmm_group_kernel.h.
// own translation unit
#define PHMM_TARGET __attribute__((target("avx512f,avx512vl")))
#define PHMM_GROUP_ISA ::pairhmm::ReadGroup::kAvx512
#include "algo/vcall/pairhmm_group_kernel.h"
