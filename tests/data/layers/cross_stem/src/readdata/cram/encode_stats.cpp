// A part of the encode module: no header of its own, so its definitions belong to encode.h.
#include "readdata/cram/encode.h"

namespace cram {

int ctr_stats(const Container* c) { return c ? 1 : 0; }

}  // namespace cram
