/*
 * Passes positive records on to ctr_flush and answers 0 for the rest; the codec's reset changes no
 * state.
 */
#include "readdata/cram/encode.h"

namespace cram {

int ctr_put(Container* c, int record) {
    (void)c;
    // Record 5 returns ctr_flush(c), which is -1 for a null container; record 0 or -1 returns 0
    // without looking at c.
    return record > 0 ? ctr_flush(c) : 0;
}

int Codec::reset() { return 0; }

}  // namespace cram
