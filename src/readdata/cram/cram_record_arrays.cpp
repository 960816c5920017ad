#include "readdata/cram/cram_record_arrays.h"

#include <mutex>
#include <utility>

#include "readdata/bam/bam_record.h"

namespace {

// Arrays kept for later containers: about what the part files written at once have in flight with
// eight threads (each file has up to one encode per thread and the container filling); an array
// holds a container's records, some megabytes.
constexpr size_t kMaxArrays = 48;

void destroyAll(std::vector<bam1_t*>& copies) {
    for (bam1_t* b : copies) bam_destroy1(b);
    copies.clear();
}

struct Kept {
    std::mutex m;
    std::vector<std::vector<bam1_t*>> arrays;
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: threads may give arrays back during exit
    return *k;
}

}  // namespace

cram_record_arrays::~cram_record_arrays() = default;

std::vector<bam1_t*> cram_record_arrays::take() {
    std::vector<bam1_t*> out;
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.m);
    if (!k.arrays.empty()) {
        out.swap(k.arrays.back());
        k.arrays.pop_back();
    }
    return out;
}

void cram_record_arrays::give(std::vector<bam1_t*>& copies) {
    std::vector<bam1_t*> mine;
    mine.swap(copies);
    if (mine.empty()) return;
    {
        Kept& k = kept();
        std::lock_guard<std::mutex> lock(k.m);
        if (k.arrays.size() < kMaxArrays) {
            k.arrays.push_back(std::move(mine));
            return;
        }
    }
    destroyAll(mine);
}
