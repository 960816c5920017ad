#pragma once
#include <vector>

#include "algo/algo.h"

class Sharder;

// The merge thread: takes finished shards in genome order and calls each algo's accumulate.
// Exceptions end the process with status 255 like the walkers'.
class Merger {
public:
    Merger(Sharder& sharder, std::vector<Algo*> algos);
    void operator()();
    void run();

private:
    Sharder& sharder;
    std::vector<Algo*> algos;
};
