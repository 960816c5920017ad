#pragma once

struct Container;

namespace cram {

int ctr_put(Container* c, int record);
// Writes the container: the writer's function, declared here where the writer cannot be seen.
int ctr_flush(Container* c);
int blk_size(const Container* c,
             int block);
int ctr_stats(const Container* c);
int set_hook(int value) __attribute__((weak));

class Codec {
public:
    int reset();
    int size() const { return 0; }
};

}  // namespace cram
