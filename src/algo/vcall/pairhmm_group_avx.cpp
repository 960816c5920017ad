// The read-group kernel in eight lanes for processors with AVX: see pairhmm_group_kernel.h.
// own translation unit
#define PHMM_TARGET __attribute__((target("avx")))
#define PHMM_GROUP_ISA ::pairhmm::ReadGroup::kAvx
#define PHMM_GROUP_LANES 8
#include "algo/vcall/pairhmm_group_kernel.h"
