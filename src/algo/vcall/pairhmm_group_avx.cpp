// The read-group kernel for processors with AVX: see pairhmm_group_kernel.h.
// own translation unit
#define PHMM_TARGET __attribute__((target("avx")))
#define PHMM_GROUP_ISA ::pairhmm::ReadGroup::kAvx
#include "algo/vcall/pairhmm_group_kernel.h"
