#include "readdata/cram/cram_record_arrays.h"

#include <utility>

#include "readdata/bam/bam_record.h"

namespace {

// More than the containers of one file in flight at once (at most 32 encodes and the one filling).
constexpr size_t kMaxArrays = 40;

void destroyAll(std::vector<bam1_t*>& copies) {
    for (bam1_t* b : copies) bam_destroy1(b);
    copies.clear();
}

}  // namespace

cram_record_arrays::~cram_record_arrays() {
    for (auto& a : arrays) destroyAll(a);
}

std::vector<bam1_t*> cram_record_arrays::take() {
    std::vector<bam1_t*> out;
    std::lock_guard<std::mutex> lock(m);
    if (!arrays.empty()) {
        out.swap(arrays.back());
        arrays.pop_back();
    }
    return out;
}

void cram_record_arrays::give(std::vector<bam1_t*>& copies) {
    std::vector<bam1_t*> mine;
    mine.swap(copies);
    if (mine.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m);
        if (arrays.size() < kMaxArrays) {
            arrays.push_back(std::move(mine));
            return;
        }
    }
    destroyAll(mine);
}
