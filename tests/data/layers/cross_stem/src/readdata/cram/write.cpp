// Planted: a .cpp without a header of its own that defines what encode.h declares.
#include "readdata/cram/encode.h"

namespace {

// Internal linkage: the same name as a declared function, but not the declared one.
int ctr_put(Container*, int) { return 0; }

}  // namespace

static int ctr_stats(const Container*) { return 0; }

namespace cram {

/* int ctr_put(Container* c, int record) { a comment, not a definition } */
const char* kName = "int ctr_put(Container* c) {";

int ctr_flush(Container* c) {
    if (c == nullptr) return -1;
    return 0;
}

int blk_size(const Container* c,
             int block) {
    return c ? block : 0;
}

int set_hook(int value) { return value; }

}  // namespace cram
