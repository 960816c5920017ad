// The read-group kernel in sixteen lanes for processors with AVX-512: see pairhmm_group_kernel.h.
// own translation unit
#define PHMM_TARGET __attribute__((target("avx512f,avx512vl")))
#define PHMM_GROUP_ISA ::pairhmm::ReadGroup::kAvx512
#define PHMM_GROUP_LANES 16
#include "algo/vcall/pairhmm_group_kernel.h"
